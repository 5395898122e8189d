// The walk that finds a library's question sources: depth-first in name
// order, at most kMaxDepth levels deep, without dot folders, node_modules or
// target, without links met on the way, and without names starting with "_".
// The scan indexes what it finds, snapshots archive it.
#pragma once

#include <filesystem>
#include <vector>

namespace lorvix::library_walk {

namespace fs = std::filesystem;

inline constexpr int kMaxDepth = 20;

// Appends the question sources below `path` in walk order (never fails).
void collect_lrq_inner(const fs::path& path, std::vector<fs::path>& out, int depth);

}  // namespace lorvix::library_walk
