// The process-wide AI consent directory.
#include "app/ai/consent.hpp"

#include "app/base/set_once.hpp"

namespace lorvix::ai::consent {
namespace {
SetOnce<std::filesystem::path> g_dir;
}  // namespace

void set_dir(std::filesystem::path dir) { g_dir.set(std::move(dir)); }

Result<std::filesystem::path> dir() {
  if (const auto* d = g_dir.get()) return *d;
  return fail("AI 同意目录未初始化");
}

}  // namespace lorvix::ai::consent
