// The walk that finds a library's question sources: depth-first in name
// order, at most kMaxDepth levels deep, without dot folders, node_modules or
// target, without links met on the way, without names starting with "_", and
// regular files only (a FIFO or a device named like a source would block its
// reader). The scan indexes what it finds, snapshots archive it, the lint
// checks it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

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

}  // namespace lorvix::library_walk
