// Existence, folder and listing questions of the lint, answered from disk.
#include "app/storage/lint_files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"

namespace lorvix::lint_files {

namespace {

class Disk final : public lint::Files {
 public:
  bool exists(const std::filesystem::path& path) const override {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }
  bool is_directory(const std::filesystem::path& path) const override {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  }
  std::vector<std::string> names(const std::filesystem::path& dir) const override {
    std::vector<std::string> out;
    auto entries = os::list_dir(dir);
    if (!entries) return out;
    for (const auto& e : *entries) out.push_back(e.path.filename().string());
    return out;
  }
};

}  // namespace

const lint::Files& on_disk() {
  static const Disk disk;
  return disk;
}

std::string blocking_errors(const std::filesystem::path& file, std::string_view text) {
  // Labelled by the absolute path so that the media checks look beside the
  // file, not under the working directory.
  lint::IdRegistry registry;
  auto outcome = lint::lint_with_flag(file.string(), text, registry, &on_disk(), false);
  std::string errors;
  for (const auto& f : outcome.findings) {
    if (f.severity != FindingSeverity::Error) continue;
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{} L{}: {}", f.code, f.line, f.message);
  }
  return errors;
}

}  // namespace lorvix::lint_files
