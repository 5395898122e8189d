// The walk over a library's folders for its question sources.
#include "app/storage/library_walk.hpp"

#include <algorithm>
#include <system_error>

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

// The walk with the entry's type already known from its directory listing,
// which saves two metadata reads per question folder.
void collect_typed(const fs::path& path, fs::file_type type, std::vector<fs::path>& out, int depth) {
  if (depth > kMaxDepth || type == fs::file_type::symlink || type == fs::file_type::not_found) return;
  std::string name = utf8::to_valid_lossy(path.filename().native());
  if (type == fs::file_type::directory) {
    if (name.empty() || name == "." || name == "..") name = utf8::to_valid_lossy(folder_name(path));
    if ((!name.empty() && name.front() == '.') || name == "node_modules" || name == "target") return;
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(path, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
      std::error_code tec;
      fs::file_type t = entry.is_symlink(tec) ? fs::file_type::symlink : fs::file_type::none;
      if (t == fs::file_type::none) t = entry.is_directory(tec) ? fs::file_type::directory : fs::file_type::regular;
      if (tec) continue;  // cannot be inspected: left out
      collect_typed(entry.path(), t, out, depth + 1);
    }
    return;
  }
  if (name.starts_with('_')) return;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "lrq") == 0)
    out.push_back(path);
}

}  // namespace

void collect_lrq_inner(const fs::path& path, std::vector<fs::path>& out, int depth) {
  std::error_code ec;
  // The folder the caller names is followed when it is a link (a library kept
  // elsewhere and linked in); links met inside the walk are not.
  auto status = depth == 0 ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec) return;
  collect_typed(path, status.type(), out, depth);
}

}  // namespace lorvix::library_walk
