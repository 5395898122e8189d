// The walk that finds a library's question sources: depth-first in name
// order, at most kMaxDepth levels deep, without dot folders, node_modules or
// target, without links met on the way, without names starting with "_", and
// regular files only (a FIFO or a device named like a source would block its
// reader). The scan indexes what it finds, snapshots archive it, the lint
// checks it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/os/dir_stamp.hpp"

namespace lorvix::library_walk {

namespace fs = std::filesystem;

inline constexpr int kMaxDepth = 20;

// "x.lrq": an extension of exactly "lrq" after a dot that is not the first
// character, and no leading "_".
bool is_source_name(std::string_view name);

struct Walk {
  // Which regular files are sources, by name.
  std::function<bool(std::string_view name)> is_source = is_source_name;
  // Whether a start path that is a link is followed (a library kept elsewhere
  // and linked in); links below the start never are.
  bool follow_start_link = true;
  // When set, the safe writes' temporary files met on the way are appended,
  // so that a full scan can sweep them without listing the folders again.
  std::vector<fs::path>* temporaries = nullptr;
};

// Appends the sources below `path` (at `depth`, 0 for the start) in walk
// order; never fails.
void walk(const fs::path& path, std::vector<fs::path>& out, int depth, const Walk& how);

// The question sources below `path` in walk order (never fails).
void collect_lrq_inner(const fs::path& path, std::vector<fs::path>& out, int depth);

// Whether the path `a` comes before `b` in walk order: name by name, each
// in byte order, a folder before what it holds (as if "/" came before every
// other byte). Paths are names joined by "/".
bool walk_less(std::string_view a, std::string_view b);

// A folder's listing as the walk saw it under the folder's stamp: the
// sources it holds and the folders it goes on into (none that its rules
// pass over), in walk order. `entries` is kept as the index stores it: each
// entry its kind ('d' a folder, 's' a source) and its name as the system
// lists it, ended by "/".
struct FolderRecord {
  std::string path;  // below the walk's start ("" the start itself), names joined by "/"
  os::DirStamp stamp;
  std::string entries;
  bool operator==(const FolderRecord&) const = default;
};
// Whether `entries` is in the stored form (no empty name, every entry ended).
bool well_formed_entries(std::string_view entries);
// Calls fn(kind, name) for each entry of well-formed `entries`, in order.
template <class Fn>
void for_each_entry(std::string_view entries, Fn fn) {
  for (std::size_t at = 0; at < entries.size();) {
    const std::size_t end = entries.find('/', at);
    fn(entries[at], entries.substr(at + 1, end - at - 1));
    at = end + 1;
  }
}
// Records in walk order of their paths, each path once: a walk meets its
// folders in that order and looks each up a step from the last.
using FolderRecords = std::vector<FolderRecord>;

// Puts `items` in walk order of their paths (`path_of`), in about one pass
// when they are nearly there already, as rows read off a table in byte
// order or in the order a walk wrote them are: the items that keep the
// order stay, the few others are sorted and merged back in.
template <class T, class PathOf>
void sort_for_walk(std::vector<T>& items, PathOf path_of) {
  auto less = [&](const T& a, const T& b) { return walk_less(path_of(a), path_of(b)); };
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<T> kept, rest;
  kept.reserve(items.size());
  for (auto& item : items) (kept.empty() || !less(item, kept.back()) ? kept : rest).push_back(std::move(item));
  std::sort(rest.begin(), rest.end(), less);
  items.clear();
  std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
             std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()), std::back_inserter(items),
             less);
}
inline void sort_for_walk(FolderRecords& records) {
  sort_for_walk(records, [](const FolderRecord& r) -> std::string_view { return r.path; });
}

// The sources the records list, taken record after record (not walk
// order): where each record's first one falls among them, and their count
// at the end (one value more than there are records).
std::vector<std::size_t> recorded_source_offsets(const FolderRecords& known);

struct RecordedWalk {
  std::vector<std::string> sources;  // below the start, in walk order
  std::vector<fs::path> temporaries;  // as Walk::temporaries
  // Folders listed this time whose listing the next walk may take as it
  // stands, in walk order: their stamp is settled and they held no
  // temporary file.
  FolderRecords listed;
  // For each of the records the walk started from, whether it went into
  // that folder; those it did not are gone.
  std::vector<bool> reached;
  std::size_t taken = 0;  // folders whose record stood for their listing
  // For each source, its place among the sources the records list
  // (recorded_source_offsets) when its folder's record stood for the
  // listing, else kListed: what was read of it ahead of the walk holds.
  std::vector<std::size_t> recorded;
  static constexpr std::size_t kListed = static_cast<std::size_t>(-1);
};

// The walk of the folder `root` by walk's rules (the start's link
// followed), where a folder whose stamp is that of its record in `known`
// is not listed again: its record's entries stand for its listing. A file
// changed in place leaves its folder's stamp alone, so the caller still
// checks each source; a folder is gone into whatever its record says.
// `started_sec`: the root's file system's time as the walk starts
// (os::FileClock), which a listing's stamp must be settled against.
// `ahead`, when given, holds a stamp for each record read just before the
// walk (side by side, by the caller's threads), none where it could not be
// read: the walk compares those instead of reading each folder's again.
void walk_recorded(const fs::path& root, const FolderRecords& known, std::int64_t started_sec, RecordedWalk& out,
                   std::span<const std::optional<os::DirStamp>> ahead = {});

}  // namespace lorvix::library_walk
