// Copies a library tree in the old layout (sources anywhere, pictures in a
// flat assets/<id>/ folder) into a folder in the current layout
// (items/<qid>.q/source.lrq with its assets). Reads only the old tree and
// writes only below the target; symbolic links are never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/library_error.hpp"
#include "core/base/result.hpp"

namespace lorvix::migrate_library {

struct MigratedQuestion {
  std::string id;  // the new id, naming items/<id>.q
  std::optional<std::string> subject;
};

struct MigrationReport {
  std::vector<MigratedQuestion> migrated;  // processing order
  std::vector<std::string> preserved;      // ids already in the current layout, copied unchanged
  std::vector<std::string> warnings;       // in the order met
  std::uint64_t flat_assets_copied = 0;
};

// Deepest folder level below the old root that is searched for sources.
inline constexpr int kMaxDepth = 20;

// The report, or the first error; the caller removes a partial target.
library::LibResult<MigrationReport> migrate_library(const std::filesystem::path& old_root, const std::filesystem::path& target);

// Appends the sources below `folder` as paths relative to `old_root`, in
// listing order.
library::LibResult<> collect_lrq(const std::filesystem::path& old_root, const std::filesystem::path& folder, int depth,
                         std::vector<std::filesystem::path>& out, std::vector<std::string>& warnings);

// Copies a folder tree (files with their permissions); links become warnings.
library::LibResult<> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                                const std::filesystem::path& old_root, std::vector<std::string>& warnings);

// "name.lrq" with a non-empty stem, not starting with "_".
bool is_source_name(const std::string& name);
// Folders the source walks skip by name.
bool is_skipped_dir_name(const std::string& name);

}  // namespace lorvix::migrate_library
