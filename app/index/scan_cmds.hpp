// The full scan of a library: the walk for question sources, the fragment
// rule, indexing, tombstones and pruning, folder membership, folders derived
// from chapters on the first scan and the scan report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/runtime.hpp"
#include "app/index/index.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library_walk.hpp"
#include "core/base/result.hpp"

namespace lorvix::scan_cmds {

namespace fs = std::filesystem;

using library_walk::kMaxDepth;

struct SkipReport {
  std::vector<std::string> invalid_utf8_files;  // sorted by bytes
  std::uint64_t skipped = 0;
  std::uint64_t duplicate_id = 0;
};

struct ScanReport {
  std::uint64_t count = 0;
  SkipReport skips;
};
void to_json(nlohmann::ordered_json& j, const ScanReport& report);

struct ScanResult {
  index::Index index;
  SkipReport report;
};

// Appends the question sources below `path` in walk order (never fails).
using library_walk::collect_lrq_inner;
void split_fragments(std::string_view text, std::vector<std::string>& out);
bool is_verified_library_root(const fs::path& path);
// The root a scan of `path` indexes: the path when it is a directory, else its parent.
fs::path library_root_of(const fs::path& path);

// How far a scan has got: of the `total` sources its walk found, `done`
// are taken in (read and indexed, or kept by their unchanged stamps).
struct ScanProgress {
  std::size_t done = 0;
  std::size_t total = 0;
};

struct ScanOptions {
  // Side work (the stamps, the index's rows read beside the walk) goes to
  // its bounded map; without one the scan does it all on its own thread.
  runtime::Runtime* pool = nullptr;
  // Told once the walk is done (done 0), then now and then while sources are
  // taken in, and once at their end (done == total). Runs on the scan's thread.
  std::function<void(const ScanProgress&)> progress;
  // The database file to fill, the library's own index by default (a
  // rebuild fills one beside it).
  std::optional<fs::path> database;
};

Result<ScanResult, index::Error> build_index(const fs::path& path, const ScanOptions& options = {});

// Brings the rows of the library files `rel_paths` in line with what they
// hold now, as a scan would: a readable source is indexed, the rows of one
// that is gone (or no longer UTF-8) go, tombstoned instead when it is in
// `keep_tombstoned`. A failure of one file is logged and the others go on.
void refresh_files(index::Index& idx, const std::vector<std::string>& rel_paths,
                   const std::unordered_set<std::string>& keep_tombstoned);
// Mirrors folders.json into the folder memberships of `idx` (deriving the
// tree from the chapters when the library has none), as a scan ends, within
// the tree's turn the caller holds.
void mirror_folders(index::Index& idx, const fs::path& root, const folders::TreeTurn& held);
// Logs that the tree's turn could not be had, so the memberships wait for
// the next scan.
void log_no_tree_turn(const library::Error& e);

}  // namespace lorvix::scan_cmds
