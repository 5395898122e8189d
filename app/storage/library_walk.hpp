// The walk that finds a library's question sources: depth-first in name
// order, at most kMaxDepth levels deep, without dot folders, node_modules or
// target, without links met on the way, without names starting with "_", and
// regular files only (a FIFO or a device named like a source would block its
// reader). The scan indexes what it finds, snapshots archive it, the lint
// checks it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// What a folder's listing gave the walk, in walk order: the sources it
// holds and the folders it goes on into (none that its rules pass over).
struct WalkEntry {
  std::string name;  // as the system lists it
  bool folder = false;
  bool operator==(const WalkEntry&) const = default;
};
// A folder's listing as the walk saw it under the folder's stamp.
struct FolderRecord {
  os::DirStamp stamp;
  std::vector<WalkEntry> entries;
  bool operator==(const FolderRecord&) const = default;
};
// By the folder's path below the walk's start ("" for the start itself),
// its names joined by "/" as the system lists them.
using FolderRecords = std::unordered_map<std::string, FolderRecord>;

struct RecordedWalk {
  std::vector<std::string> sources;  // below the start, in walk order
  std::vector<fs::path> temporaries;  // as Walk::temporaries
  // Folders listed this time whose listing the next walk may take as it
  // stands: their stamp is settled and they held no temporary file.
  FolderRecords listed;
  std::vector<std::string> visited;  // every folder the walk went into
  std::size_t taken = 0;              // folders whose record stood for their listing
};

// The walk of the folder `root` by walk's rules (the start's link
// followed), where a folder whose stamp is that of its record in `known`
// is not listed again: its record's entries stand for its listing. A file
// changed in place leaves its folder's stamp alone, so the caller still
// checks each source; a folder is gone into whatever its record says.
// `started_sec`: the root's file system's time as the walk starts
// (os::FileClock), which a listing's stamp must be settled against.
void walk_recorded(const fs::path& root, const FolderRecords& known, std::int64_t started_sec, RecordedWalk& out);

}  // namespace lorvix::library_walk
