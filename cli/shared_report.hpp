// Shared-media reports of the lint runner: the integrity of stubs against the
// shared store, and a dry-run list of large media still kept per question.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lorvix::shared_check {

// An asset that belongs in the shared store.
struct MigrationCandidate {
  std::string question_id;
  std::string logical_name;
  std::filesystem::path current;
  std::uint64_t size = 0;
};

// Large audio (10 MiB or more) and every video under `<root>/items/*.q/assets`.
std::vector<MigrationCandidate> scan_migration_candidates(const std::filesystem::path& root);

}  // namespace lorvix::shared_check

namespace lorvix::cli {

// Runs the reports for each root; 1 when a root is not a directory or the
// integrity check found anything.
int run_shared_reports(const std::vector<std::string>& roots, bool json, bool check_shared, bool migrate_media);

}  // namespace lorvix::cli
