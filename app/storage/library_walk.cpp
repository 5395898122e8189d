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

// Folders the walk does not go into, by name.
bool skipped_folder(std::string_view raw_name) {
  const std::string name = utf8::to_valid_lossy(raw_name);
  return (!name.empty() && name.front() == '.') || name == "node_modules" || name == "target";
}

// Entries of one folder in walk order: by name, which is the order of their
// paths, compared without splitting the paths into components again.
void sort_by_name(std::vector<os::DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const os::DirEntry& a, const os::DirEntry& b) { return a.path.native() < b.path.native(); });
}

// The walk with the entry's own type already known from its folder's
// listing, so no entry costs a metadata read of its own.
void walk_typed(const fs::path& path, fs::file_type type, std::vector<fs::path>& out, int depth, const Walk& how) {
  if (depth > kMaxDepth) return;
  if (type == fs::file_type::directory) {
    if (skipped_folder(folder_name(path))) return;
    auto entries = os::list_dir(path);
    if (!entries) return;
    sort_by_name(*entries);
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

namespace {

struct Recorded {
  const fs::path& root;
  const os::UniqueFd& base;  // the root, open
  const FolderRecords& known;
  std::int64_t started_sec;
  RecordedWalk& out;

  // The folder `rel` at `depth`, whose name the walk's rules let in; so do
  // the names of the folders a listing records.
  void folder(const std::string& rel, int depth) {
    out.visited.push_back(rel);
    if (depth + 1 > kMaxDepth) return;  // nothing in it is deep enough to be walked
    std::vector<WalkEntry> fresh;
    const std::vector<WalkEntry>* entries = nullptr;
    if (auto it = known.find(rel); it != known.end()) {
      if (auto stamp = os::dir_stamp_at(base, rel); stamp && *stamp == it->second.stamp) {
        entries = &it->second.entries;
        ++out.taken;
      }
    }
    if (!entries) {
      auto listing = os::list_dir_stamped(base, rel);
      if (!listing) return;
      sort_by_name(listing->entries);
      bool temporaries = false;
      for (auto& entry : listing->entries) {
        std::string name = std::move(entry.path).native();
        if (entry.type == fs::file_type::directory) {
          if (!skipped_folder(name)) fresh.push_back({std::move(name), true});
        } else if (entry.type == fs::file_type::regular) {
          if (os::tmp_writer(name)) {
            out.temporaries.push_back(root / joined(rel, name));
            temporaries = true;
          }
          if (is_source_name(utf8::to_valid_lossy(name))) fresh.push_back({std::move(name), false});
        }
      }
      if (!temporaries && os::settled(listing->stamp, started_sec)) out.listed.emplace(rel, FolderRecord{listing->stamp, fresh});
      entries = &fresh;
    }
    for (const auto& entry : *entries) {
      if (entry.folder) folder(joined(rel, entry.name), depth + 1);
      else out.sources.push_back(joined(rel, entry.name));
    }
  }

  static std::string joined(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
  }
};

}  // namespace

void walk_recorded(const fs::path& root, const FolderRecords& known, std::int64_t started_sec, RecordedWalk& out) {
  if (skipped_folder(folder_name(root))) return;
  auto base = os::open_dir_beneath(root, "");
  if (!base) return;
  Recorded walk{.root = root, .base = *base, .known = known, .started_sec = started_sec, .out = out};
  walk.folder("", 0);
}

}  // namespace lorvix::library_walk
