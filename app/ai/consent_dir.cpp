// Where the consent files live, set once at start-up. Apart from the files'
// code, so that a program that only sets the folder links nothing else.
#include "app/ai/consent.hpp"

#include <mutex>
#include <optional>

#include "app/base/set_once.hpp"

namespace lorvix::ai::consent {

namespace {

SetOnce<fs::path> g_dir;
std::mutex g_override_mu;                            // guards g_override
std::optional<std::optional<fs::path>> g_override;  // tests only

}  // namespace

void set_dir(fs::path dir) { g_dir.set(std::move(dir)); }

Result<fs::path, CodedError> dir() {
  {
    std::lock_guard lock(g_override_mu);
    if (g_override) {
      if (*g_override) return **g_override;
      return fail(CodedError::plain("AI 同意目录未初始化"));
    }
  }
  if (const auto* d = g_dir.get()) return *d;
  return fail(CodedError::plain("AI 同意目录未初始化"));
}

namespace testing {

ScopedDir::ScopedDir(std::optional<fs::path> d) {
  std::lock_guard lock(g_override_mu);
  g_override = std::move(d);
}

ScopedDir::~ScopedDir() {
  std::lock_guard lock(g_override_mu);
  g_override.reset();
}

}  // namespace testing

}  // namespace lorvix::ai::consent
