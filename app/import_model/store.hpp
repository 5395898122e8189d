// The staging folder `.pending-import` of a library: one folder per candidate
// (its candidate.json, staged images, intermediate artifacts) and the source
// snapshots of the imports. No state in memory: every file is written
// atomically, so readers see each one whole, and every listing reads the
// folder afresh. One lock file, the inbox's, orders the listings after or
// before the showing of a whole import.
//
// Every id is checked (only a–z, 0–9 and "-") before any file is touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/base/os/io_error.hpp"
#include "app/base/runtime.hpp"
#include "app/import_model/candidate.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagingDir = ".pending-import";
inline constexpr std::string_view kSnapshotsDir = ".snapshots";
// A candidate's record in its folder: what makes the folder a candidate.
inline constexpr std::string_view kCandidateFile = "candidate.json";

struct StoreError {
  enum class Kind : std::uint8_t {
    InvalidId,            // subject: the id
    CreateDir,            // subject: the folder
    Serialize,            // cause only
    Write,                // subject: the file
    Read,                 // subject: the file
    Parse,                // subject: the file
    ReadDir,              // subject: the folder
    Remove,               // subject: the folder
    InvalidName,          // the media name check failed ("E-MEDIA-INVALID-NAME")
    CreateAssetDir,       // subject: the folder
    WriteAsset,           // subject: the file
    InvalidArtifactPath,  // subject: the relative path
    CreateArtifactDir,    // subject: the folder
    WriteArtifact,        // subject: the file
    InvalidSnapshotName,  // subject: the file name
    CreateSnapshotDir,    // subject: the folder
    WriteSnapshot,        // subject: the file
  };
  Kind kind = Kind::InvalidId;
  std::string subject;
  std::string cause;  // the operating-system, serialiser or parser error

  // The Chinese text, e.g. "写 <path> 失败：<cause>".
  std::string message() const;
};

// E-CMD-IO with the message as detail.
AppError to_app_error(StoreError e);

template <class T = void>
using StoreResult = Result<T, StoreError>;

// The words of a failure to reach `rel` below the root: a link where the way
// goes on is refused rather than followed, and said so before the system's
// words ("Not a directory" says nothing of a link).
std::string cause_beneath(const fs::path& root, const fs::path& rel, const os::IoError& e);

// The inbox's lock file, `.index/inbox.lock`. The showing of an import (and
// the taking back of one a kill cut short) holds it alone, a listing shares
// it: a listing in any process sees all of an import or nothing of it.
inline constexpr std::string_view kInboxLock = "inbox.lock";
inline constexpr std::chrono::milliseconds kInboxWait{10'000};
// The inbox's lock, alone or shared, waited for at most `wait`; none when it
// cannot be had then (the holder is stuck) or the library cannot be locked
// (a read-only disk, where nothing is shown either), and the caller goes on
// without it.
std::optional<os::FileLock> hold_inbox(const fs::path& root, bool alone, std::chrono::milliseconds wait = kInboxWait);

// Not empty, and only ASCII a–z, 0–9 and "-".
bool is_valid_id(std::string_view id);
StoreResult<> validate_id(std::string_view id);

// <root>/.pending-import/<item_id>/candidate.json (no check).
fs::path candidate_path(const fs::path& root, std::string_view item_id);

// Writes candidate.json (indented), creating the folders; replaces an
// existing file whole. A record with a float that is not finite is refused
// as a serialisation failure: it could be written but never read back.
StoreResult<> save_candidate(const fs::path& root, const CandidateQuestion& candidate);
StoreResult<CandidateQuestion> load_candidate(const fs::path& root, std::string_view item_id);

// Candidates with status "pending" or "failed", oldest created_at first and
// equal times by item id (ids are issued in order: one import's candidates
// keep the order of their source). Unreadable or broken candidates are
// passed over with a warning, and so are those of an import that has not
// been shown whole (one a kill cut short, until the sweep takes it back);
// only failing to list the folder fails, and a link in place of the staging
// folder is such a failure (its candidates could never be approved). Read
// under the inbox's shared lock; with a pool the files are read side by side
// on it.
StoreResult<std::vector<CandidateQuestion>> list_inbox_candidates(const fs::path& root,
                                                                  runtime::Runtime* pool = nullptr);
// The same, reduced to status "pending".
StoreResult<std::vector<CandidateQuestion>> list_candidates(const fs::path& root, runtime::Runtime* pool = nullptr);

// Deletes the candidate folder with everything in it; no symbolic link is
// followed on the way (a link is removed as itself). A missing folder is success.
StoreResult<> remove_candidate(const fs::path& root, std::string_view item_id);

// <candidate>/assets/<name>; the path written.
StoreResult<fs::path> stage_candidate_asset(const fs::path& root, std::string_view item_id,
                                            std::string_view logical_name, std::string_view bytes);
// <candidate>/<name> or <candidate>/<dir>/<name>; the path written.
StoreResult<fs::path> stage_candidate_artifact(const fs::path& root, std::string_view item_id,
                                               std::string_view relative_path, std::string_view bytes);
// The same two into the folder of the candidate `item_id` inside `within`,
// a folder below the root where an import keeps its candidates until it
// shows them (HiddenStaging).
StoreResult<fs::path> stage_candidate_asset_within(const fs::path& root, const fs::path& within,
                                                   std::string_view item_id, std::string_view logical_name,
                                                   std::string_view bytes);
StoreResult<fs::path> stage_candidate_artifact_within(const fs::path& root, const fs::path& within,
                                                      std::string_view item_id, std::string_view relative_path,
                                                      std::string_view bytes);

// Writes a picture of a candidate (item id, logical name, bytes) where its
// import keeps the candidate's files until the candidate itself is saved.
using PictureWriter =
    std::function<StoreResult<>(std::string_view item_id, std::string_view logical_name, std::string_view bytes)>;
// Into the candidate's folder of the staging folder, for a candidate saved on
// its own (stage_candidate_asset).
PictureWriter pictures_in_staging_folder(const fs::path& root);
// Takes back the imports a killed run left hidden (sweep_cut_stagings, with
// which it is defined), then removes the candidate folders a crash left
// without candidate.json: only folders with a valid id, unchanged for more
// than a day before `now` and, when the process start is known, not touched
// since then (an import of this process may still be writing them). Reports
// only through the log. With a pool the folders are looked at side by side.
void sweep_orphan_staging_dirs(const fs::path& root, std::chrono::system_clock::time_point now,
                               std::optional<std::chrono::system_clock::time_point> process_start,
                               runtime::Runtime* pool = nullptr);

// <root>/.pending-import/.snapshots/<snapshot_id>/<file_name>; the path written.
StoreResult<fs::path> save_snapshot(const fs::path& root, std::string_view snapshot_id, std::string_view file_name,
                                    std::string_view bytes);

}  // namespace lorvix::import::store
