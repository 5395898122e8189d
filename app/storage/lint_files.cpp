// Existence, folder and listing questions of the lint, answered from disk.
#include "app/storage/lint_files.hpp"

#include <system_error>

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

}  // namespace lorvix::lint_files
