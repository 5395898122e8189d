// A large import staged out of the inbox's sight and shown whole at its end.
// Its candidates are written batch by batch into a folder of their own in the
// staging folder (a dot name, which no listing reads), beside the list of
// all their ids, and only when every batch is there are they moved into the
// staging folder. A lock held for the whole run tells a sweep that the run is
// live. A run killed on the way leaves that folder behind; the sweep then
// takes back whatever of its list had been moved already and removes the
// rest, so the inbox holds all of an import or none of it, and a retry stages
// every row once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/base/os/file.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/base/runtime.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/store.hpp"

namespace lorvix::import::store {

inline constexpr std::string_view kHiddenPrefix = ".publishing-";

class HiddenStaging {
 public:
  // The hidden folder for an import of candidates with these ids (every one
  // it will stage), the list of them made durable in it before anything else.
  static StoreResult<HiddenStaging> open(const fs::path& root, std::span<const std::string> ids);

  HiddenStaging(HiddenStaging&&) noexcept = default;
  HiddenStaging& operator=(HiddenStaging&&) = delete;
  HiddenStaging(const HiddenStaging&) = delete;
  HiddenStaging& operator=(const HiddenStaging&) = delete;
  // Not published: everything staged goes, and nothing was ever shown.
  ~HiddenStaging();

  // One batch as a unit, side by side on `pool`: its files written first,
  // then flushed and placed, each candidate's folder synced, and the hidden
  // folder synced once for the batch.
  StoreResult<> stage(std::span<const CandidateQuestion> batch, runtime::Runtime* pool);
  // Every staged candidate moved into the staging folder, both folders synced
  // once; then the list goes (from then on no sweep takes them back) and the
  // hidden folder with it. A failure takes back what was moved.
  StoreResult<> publish();
  std::size_t staged() const { return staged_.size(); }

 private:
  HiddenStaging(fs::path root, std::string name, os::UniqueFd staging, os::UniqueFd dir, os::FileLock lock);
  void withdraw();

  fs::path root_;
  std::string name_;         // of the hidden folder; its lock file adds ".lock"
  os::UniqueFd staging_fd_;  // the staging folder
  os::UniqueFd dir_fd_;      // the hidden folder
  std::optional<os::FileLock> lock_;
  std::vector<std::string> staged_;  // ids, in the hidden folder
  std::vector<std::string> moved_;   // ids moved out by an unfinished publish
  bool done_ = false;
};

// Takes back the imports that a killed run left hidden (their lock free): the
// candidates their lists name leave the staging folder, then the hidden
// folders go. Reports through the log; the number of imports taken back.
std::size_t sweep_cut_stagings(const fs::path& root);
// The same from `entries`, the staging folder's listing that a caller has
// read already.
std::size_t sweep_cut_stagings(const fs::path& root, std::span<const os::DirEntry> entries);

}  // namespace lorvix::import::store
