// The one way an import stages its candidates: out of the inbox's sight and
// shown whole at its end. Its candidates, with the pictures and artifacts
// bound to them, are written batch by batch into a folder of their own in the
// staging folder (a dot name, which no listing reads), beside the list of all
// their ids, and only when every batch is there are their folders moved into
// the staging folder, under the inbox's lock: a listing in any process sees
// all of them or none. A run that takes the place of waiting candidates (a
// re-split, a page recognised again) keeps them until then, and the showing
// moves them aside into its folder first: taking the list away shows the new
// ones and drops the old in one step. A lock held for the whole run tells a
// sweep that the run is live; every candidate records the run that staged it.
// A run killed on the way leaves its folder and its list behind; a listing
// passes over what it had moved already, and the sweep takes that back,
// brings back what it had moved aside and removes the rest, with a line in
// the import history. So the inbox holds all of an import or none of it (for
// a replacing run, the old candidates or the new), and a retry stages every
// question once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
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
  struct Options {
    // The SHA-256 (hex) of the source the candidates are made from. Each of
    // them records a digest of it, its place in it (`source_ref`) and its
    // body, and one whose digest equals that of a candidate waiting in the
    // inbox is marked as a duplicate of it: the retry of an import that
    // finished unheard stages every question again, each marked. An empty
    // one counts as none.
    std::optional<std::string> source_hash;
    // The waiting candidates the run takes the place of: they leave the
    // inbox as its own are shown. One of them may have an id of the run's
    // (a page group staged again under its stable ids); any other waiting
    // candidate of such an id fails the publish.
    std::vector<std::string> replaces;
    runtime::Runtime* pool = nullptr;  // reads the waiting candidates side by side
  };

  // The hidden folder for an import of candidates with these ids (every one
  // it will stage), the list of them made durable in it before anything else.
  static StoreResult<HiddenStaging> open(const fs::path& root, std::span<const std::string> ids, Options options);
  static StoreResult<HiddenStaging> open(const fs::path& root, std::span<const std::string> ids) {
    return open(root, ids, Options{});
  }

  HiddenStaging(HiddenStaging&&) noexcept = default;
  HiddenStaging& operator=(HiddenStaging&&) = delete;
  HiddenStaging(const HiddenStaging&) = delete;
  HiddenStaging& operator=(const HiddenStaging&) = delete;
  // Not published: everything staged goes, and nothing was ever shown.
  ~HiddenStaging();

  // The run's id, which every candidate it stages records as `import_run`.
  const std::string& run() const { return run_; }

  // A picture or an artifact of a candidate of the run, written into the
  // candidate's folder in the hidden folder: it is shown with its candidate.
  StoreResult<> stage_asset(std::string_view item_id, std::string_view logical_name, std::string_view bytes);
  StoreResult<> stage_artifact(std::string_view item_id, std::string_view relative_path, std::string_view bytes);
  // stage_asset for the picture binding, for as long as the run stays where
  // it is (a moved run leaves the writer behind).
  PictureWriter pictures();

  // One batch as a unit, side by side on `pool`: each candidate given the
  // run, its copy digest and a duplicate hint when it is a copy of a waiting
  // one (changed in place, so that what the caller returns is what is stored);
  // its files written first, then flushed and placed, each candidate's
  // folder synced, and the hidden folder synced once for the batch.
  StoreResult<> stage(std::span<CandidateQuestion> batch, runtime::Runtime* pool);
  // Under the inbox's lock: the candidates it replaces moved aside into the
  // hidden folder, every staged one moved into the staging folder, the
  // folders synced once; then the list goes (from then on no sweep takes
  // them back) and the hidden folder with it, the replaced ones inside. A
  // failure takes back what was moved and brings back what was set aside.
  StoreResult<> publish();
  std::size_t staged() const { return staged_.size(); }

 private:
  HiddenStaging(fs::path root, std::string name, os::UniqueFd staging, os::UniqueFd dir, os::FileLock lock,
                Options options);
  void read_waiting_copies(std::span<const std::string> own, runtime::Runtime* pool);
  void mark_if_copy(CandidateQuestion& c) const;
  // What an unfinished publish moved, the new out and the replaced back, under
  // the inbox's lock its caller holds.
  void take_back();
  void withdraw();

  fs::path root_;
  std::string name_;         // of the hidden folder; its lock file adds ".lock"
  std::string run_;          // the name without its prefix
  os::UniqueFd staging_fd_;  // the staging folder
  os::UniqueFd dir_fd_;      // the hidden folder
  std::optional<os::FileLock> lock_;
  Options options_;
  // The earliest waiting candidate of each copy digest the inbox holds.
  std::unordered_map<std::string, std::string> waiting_;
  std::vector<std::string> staged_;     // ids, in the hidden folder
  std::vector<std::string> moved_;      // ids moved out by an unfinished publish
  std::vector<std::string> set_aside_;  // replaced ids it moved into the hidden folder
  bool done_ = false;
};

// The ids of the candidates, in order: what HiddenStaging::open takes.
std::vector<std::string> ids_of(std::span<const CandidateQuestion> candidates);

// The candidates of an import that brings no files beside them, staged in
// one run and shown at once, or none of them.
StoreResult<> stage_all(const fs::path& root, std::span<CandidateQuestion> candidates,
                        HiddenStaging::Options options);

// The runs of the listed staging folder not yet shown whole: those whose
// hidden folder still holds its list (a live one showing, a killed one).
std::set<std::string> unshown_runs(const fs::path& root, std::span<const os::DirEntry> entries);

// Takes back the imports that a killed run left hidden (their lock free), under
// the inbox's lock: the candidates their lists name that record the killed run
// leave the staging folder, the ones it had set aside come back, then the
// hidden folders go, each unshown import with the history line "上次导入未完成，
// 已撤回 N 条". Reports through the log; the number of imports taken back.
std::size_t sweep_cut_stagings(const fs::path& root);
// The same from `entries`, the staging folder's listing that a caller has
// read already.
std::size_t sweep_cut_stagings(const fs::path& root, std::span<const os::DirEntry> entries);

}  // namespace lorvix::import::store
