// Conflict copies left by file-sync services (question sources, question
// folders, assets), their canonical paths, the check of library-relative
// paths from outside, the archive of resolved copies and the dismiss list of
// recoverable deletions.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/storage/library_error.hpp"
#include "core/base/result.hpp"

namespace lorvix::sync {

namespace fs = std::filesystem;

// Process-wide counter that keeps archive names of one millisecond apart.
extern std::atomic<std::uint64_t> ARCHIVE_SEQ;

struct Conflict {
  std::string id;
  std::string base_name;
  std::optional<std::string> canonical_rel;
  std::string copy_rel;
};
using DirConflict = Conflict;

struct AssetConflict {
  std::string id;
  std::optional<std::string> canonical_rel;
  std::string copy_rel;
  std::string file_name;
  std::optional<std::string> mine_abs;
  std::string theirs_abs;
  std::optional<std::uint64_t> mine_size;
  std::uint64_t theirs_size = 0;
};

struct Deletion {
  std::string id;
  std::string rel;
  std::string preview;
};

struct ConflictList {
  std::vector<Conflict> pairs;
  std::vector<Conflict> orphans;
  std::vector<AssetConflict> assets;
  std::vector<DirConflict> dirs;
};

void to_json(nlohmann::ordered_json& j, const Conflict& c);
void to_json(nlohmann::ordered_json& j, const AssetConflict& c);
void to_json(nlohmann::ordered_json& j, const Deletion& d);
void to_json(nlohmann::ordered_json& j, const ConflictList& l);

// The base name of a name that ends with a conflict note, else none.
std::optional<std::string> strip_conflict_suffix(std::string_view name);

// A file name cut at its last "." (not the first character): stem and extension.
struct StemExt {
  std::string_view stem;
  std::optional<std::string_view> ext;
};
StemExt split_name(std::string_view name);

// Library-relative text of `path` with "/" separators; a path outside the root stays whole.
std::string rel_of(const fs::path& root, const fs::path& path);
library::LibResult<fs::path> validate_lib_rel(const fs::path& root, std::string_view rel);

// The conflict copies below a library root, found in one walk that passes
// over dot folders, node_modules and target: question sources, media files
// and question folders, each list in the order the walk met them.
struct ConflictWalk {
  std::vector<fs::path> sources, assets, dirs;
};
ConflictWalk walk_conflicts(const fs::path& root);
bool walk_lrq(const fs::path& file);
bool is_asset_ext(const fs::path& file);

std::optional<std::string> canonical_rel_for(std::string_view copy_rel);
std::optional<std::string> asset_canonical_rel(std::string_view copy_rel);
std::string join_canonical(std::string_view copy_rel, std::string_view name);

library::LibResult<> archive_copy(const fs::path& root, std::string_view rel);

fs::path dismiss_list_path(const fs::path& root);
library::LibResult<std::unordered_set<std::string>> read_dismiss_list(const fs::path& root);

}  // namespace lorvix::sync
