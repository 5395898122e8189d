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

bool walk_less(std::string_view a, std::string_view b) {
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at_b == b.end()) return false;  // b is a prefix of a, or equal
  if (at_a == a.end()) return true;
  // "/" ends a name: what follows a shorter name comes first.
  if (*at_a == '/' || *at_b == '/') return *at_a == '/';
  return static_cast<unsigned char>(*at_a) < static_cast<unsigned char>(*at_b);
}

bool well_formed_entries(std::string_view entries) {
  for (std::size_t at = 0; at < entries.size();) {
    const std::size_t end = entries.find('/', at);
    if (end == std::string_view::npos || end <= at + 1) return false;
    at = end + 1;
  }
  return true;
}

namespace {

struct Recorded {
  const fs::path& root;
  const os::UniqueFd& base;  // the root, open
  const FolderRecords& known;  // in walk order
  std::int64_t started_sec;
  std::span<const std::optional<os::DirStamp>> ahead;  // empty, or one per record
  RecordedWalk& out;
  std::vector<std::size_t> first_source;  // recorded_source_offsets(known)
  std::size_t next = 0;  // the first record in `known` the walk has not passed

  // The record of the folder `rel`, which the walk has just reached: folders
  // come in walk order, so it is the next record or one a few further on.
  const FolderRecord* record_of(std::string_view rel) {
    while (next < known.size() && walk_less(known[next].path, rel)) ++next;
    if (next == known.size() || known[next].path != rel) return nullptr;
    out.reached[next] = true;
    return &known[next];
  }

  // The folder `rel` at `depth`, whose name the walk's rules let in; so do
  // the names of the folders a listing records.
  void folder(const std::string& rel, int depth) {
    const FolderRecord* record = record_of(rel);
    if (depth + 1 > kMaxDepth) return;  // nothing in it is deep enough to be walked
    if (record) {
      const std::size_t at = static_cast<std::size_t>(record - known.data());
      std::optional<os::DirStamp> stamp;
      if (!ahead.empty()) stamp = ahead[at];
      else if (auto read = os::dir_stamp_at(base, rel)) stamp = *read;
      if (stamp && *stamp == record->stamp) {
        ++out.taken;
        return go_through(rel, record->entries, depth, first_source[at]);
      }
    }
    auto listing = os::list_dir_stamped(base, rel);
    if (!listing) return;
    sort_by_name(listing->entries);
    bool temporaries = false;
    std::string entries;
    for (const auto& entry : listing->entries) {
      const std::string& name = entry.path.native();
      if (entry.type == fs::file_type::directory) {
        if (!skipped_folder(name)) entries.append(1, 'd').append(name).append(1, '/');
      } else if (entry.type == fs::file_type::regular) {
        if (os::tmp_writer(name)) {
          out.temporaries.push_back(root / joined(rel, name));
          temporaries = true;
        }
        if (is_source_name(utf8::to_valid_lossy(name))) entries.append(1, 's').append(name).append(1, '/');
      }
    }
    if (!temporaries && os::settled(listing->stamp, started_sec))
      out.listed.push_back(FolderRecord{rel, listing->stamp, entries});
    go_through(rel, entries, depth, RecordedWalk::kListed);
  }

  // The entries of a listing in the stored form; `recorded`: the place of
  // its first source among the records' (kListed for a fresh listing).
  void go_through(const std::string& rel, std::string_view entries, int depth, std::size_t recorded) {
    for_each_entry(entries, [&](char kind, std::string_view name) {
      if (kind == 'd') return folder(joined(rel, name), depth + 1);
      out.sources.push_back(joined(rel, name));
      out.recorded.push_back(recorded);
      if (recorded != RecordedWalk::kListed) ++recorded;
    });
  }

  static std::string joined(const std::string& rel, std::string_view name) {
    if (rel.empty()) return std::string(name);
    std::string out;
    out.reserve(rel.size() + 1 + name.size());
    return out.append(rel).append(1, '/').append(name);
  }
};

}  // namespace

std::vector<std::size_t> recorded_source_offsets(const FolderRecords& known) {
  std::vector<std::size_t> first;
  first.reserve(known.size() + 1);
  std::size_t sources = 0;
  for (const auto& record : known) {
    first.push_back(sources);
    for_each_entry(record.entries, [&](char kind, std::string_view) { sources += kind == 's' ? 1 : 0; });
  }
  first.push_back(sources);
  return first;
}

void walk_recorded(const fs::path& root, const FolderRecords& known, std::int64_t started_sec, RecordedWalk& out,
                   std::span<const std::optional<os::DirStamp>> ahead) {
  out.reached.assign(known.size(), false);
  if (skipped_folder(folder_name(root))) return;
  auto base = os::open_dir_beneath(root, "");
  if (!base) return;
  Recorded walk{.root = root,
                .base = *base,
                .known = known,
                .started_sec = started_sec,
                .ahead = ahead.size() == known.size() ? ahead : std::span<const std::optional<os::DirStamp>>(),
                .out = out,
                .first_source = recorded_source_offsets(known)};
  // About as many as the records list, when they stand for their folders.
  out.sources.reserve(walk.first_source.back());
  out.recorded.reserve(walk.first_source.back());
  walk.folder("", 0);
}

}  // namespace lorvix::library_walk
