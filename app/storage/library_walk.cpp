// The walk over a library's folders for its question sources.
#include "app/storage/library_walk.hpp"

#include <algorithm>
#include <system_error>

#include "app/base/os/file.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::library_walk {

namespace {

// The name of a folder as its path spells it: a trailing separator or "."
// does not hide the last name ("lib/." is lib), and "." or ".." alone, or a
// path ending in "..", has none.
std::string folder_name(const fs::path& path) {
  std::string name;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    name = part == ".." || part == path.root_directory() ? std::string() : part.native();
  }
  return name;
}

// The walk with the entry's own type already known from its folder's
// listing, so no entry costs a metadata read of its own.
void walk_typed(const fs::path& path, fs::file_type type, std::vector<fs::path>& out, int depth, const Walk& how) {
  if (depth > kMaxDepth) return;
  if (type == fs::file_type::directory) {
    std::string name = utf8::to_valid_lossy(folder_name(path));
    if ((!name.empty() && name.front() == '.') || name == "node_modules" || name == "target") return;
    auto entries = os::list_dir(path);
    if (!entries) return;
    std::sort(entries->begin(), entries->end(),
              [](const os::DirEntry& a, const os::DirEntry& b) { return a.path < b.path; });
    for (const auto& entry : *entries) walk_typed(entry.path, entry.type, out, depth + 1, how);
    return;
  }
  // Links, FIFOs, sockets, devices and entries that cannot be inspected are
  // left out.
  if (type != fs::file_type::regular) return;
  const std::string raw = path.filename().native();
  if (how.temporaries && os::tmp_writer(raw)) how.temporaries->push_back(path);
  if (how.is_source(utf8::to_valid_lossy(raw))) out.push_back(path);
}

}  // namespace

bool is_source_name(std::string_view name) {
  if (name.starts_with('_')) return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "lrq";
}

void walk(const fs::path& path, std::vector<fs::path>& out, int depth, const Walk& how) {
  std::error_code ec;
  auto status = depth == 0 && how.follow_start_link ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec) return;
  walk_typed(path, status.type(), out, depth, how);
}

void collect_lrq_inner(const fs::path& path, std::vector<fs::path>& out, int depth) {
  walk(path, out, depth, Walk{});
}

}  // namespace lorvix::library_walk
