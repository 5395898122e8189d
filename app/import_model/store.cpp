/*
 * Turns item ids and file names into places under the library's staging folder, and writes, reads,
 * lists and deletes candidates there. The functions that store a record, image, artifact or
 * snapshot check their names first and then meet in write_beneath, which opens the folder and
 * commits the file. A single load reports what went wrong, while a listing skips a candidate it
 * cannot read and carries on. Listings share the inbox lock through hold_inbox, which can also
 * take it alone. Failures travel as StoreError, a kind with subject and cause, until message()
 * turns them into text.
 */
#include "app/import_model/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "app/base/bounded_parallel_map.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/import_model/hidden_staging.hpp"
#include "app/logging/log.hpp"
#include "app/storage/media_ingest.hpp"

namespace lorvix::import::store {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import::store";
// Runs of a listing on the pool: enough to keep its workers busy.
constexpr std::size_t kListingRuns = 16;

fs::path staging_dir(const fs::path& root) { return root / kStagingDir; }

StoreError error(StoreError::Kind kind, const fs::path& subject, std::string cause) {
  return StoreError{kind, subject.string(), std::move(cause)};
}

// Writes `name` into the folder `rel` below the library root, making the
// folders it lacks. No link below the root is followed on the way: a link
// put in place of the staging folder, a candidate's or a snapshot's folder
// fails the write instead of taking it elsewhere.
StoreResult<fs::path> write_beneath(const fs::path& root, const fs::path& rel, std::string_view name,
                                    std::string_view bytes, StoreError::Kind dir_kind, StoreError::Kind file_kind) {
  // The joined path serves the messages and the return value; the file is created with the
  // descriptor that make_dir_beneath hands back.
  const fs::path dir = root / rel;
  auto made = os::make_dir_beneath(root, rel, 0755);
  if (!made) return fail(error(dir_kind, dir, cause_beneath(root, rel, made.error())));
  // The lambda gives TRY a scope of its own, so a failure to create, write or commit lands in one
  // result and is reported under file_kind with the file's path.
  auto written = [&]() -> os::IoResult<> {
    os::AtomicFile file = TRY(os::AtomicFile::create_in(made->fd, dir, name));
    TRY(file.write(bytes));
    // Commit comes last: a failed write has already returned by here, so a half-written file never
    // takes the name.
    return file.commit();
  }();
  if (!written) return fail(error(file_kind, dir / name, written.error().message));
  return dir / name;
}

// The media check's own message becomes the cause, because message() shows only the cause for
// InvalidName and leaves the subject out.
StoreResult<> validate_name(std::string_view name) {
  if (auto valid = media_ingest::validate_logical_name(name); !valid)
    return fail(StoreError{StoreError::Kind::InvalidName, std::string(name), valid.error().message()});
  return {};
}

// The staging folder's entries by their bare names; a link in its place
// fails (ELOOP or ENOTDIR) instead of listing the folder it leads to.
os::IoResult<std::vector<os::DirEntry>> list_staging_folder(const fs::path& root) {
  const os::UniqueFd staging = TRY(os::open_dir_beneath(root, fs::path(kStagingDir)));
  return os::list_dir(staging);
}

// Equal times (one import staging many in a second) keep the order their ids
// were issued in, which is the order of their source.
bool created_before(const CandidateQuestion& a, const CandidateQuestion& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  // Records equal in both fields compare false either way, as the sort requires.
  return a.item_id < b.item_id;
}

// candidate.json of one listed folder; a warning and nothing when it cannot be had.
std::optional<CandidateQuestion> read_listed(const fs::path& dir) {
  const fs::path file = dir / kCandidateFile;
  auto bytes = os::read_regular_file(file);
  if (!bytes) {
    // A folder without its record ends here too, for instance one whose images were staged before
    // save_candidate ran, so this warning need not mean damage.
    log::warn(kLogTarget, "[list_inbox_candidates] 读失败，跳过：" + bytes.error().message,
              {{"file_path", file.string()}});
    return std::nullopt;
  }
  auto candidate = read_candidate(*bytes);
  if (!candidate) {
    log::warn(kLogTarget, "[list_inbox_candidates] 解析失败，跳过：" + candidate.error().text(),
              {{"file_path", file.string()}});
    return std::nullopt;
  }
  return std::move(*candidate);
}

}  // namespace

std::string cause_beneath(const fs::path& root, const fs::path& rel, const os::IoError& e) {
  // A link on the way shows up as one of these two codes; for others, such as a missing file, the
  // system's words are enough.
  if (e.code != std::errc::not_a_directory && e.code != std::errc::too_many_symbolic_link_levels) return e.message;
  fs::path at = root;
  for (const fs::path& part : rel) {
    at /= part;
    struct stat st {};
    // lstat looks at the part itself, not at what it leads to. Going down from the root, the parts
    // before it were found to be real folders, so the first link is the one named: with a1 a link
    // in .pending-import/a1/candidate.json, the walk passes .pending-import and stops at a1.
    if (::lstat(at.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return fmt::format("{} 是符号链接，暂存区不跟随链接{}", at.string(), e.parenthesized());
    // A plain file in the way is what "not a directory" already says, so the walk ends and the
    // original message stands.
    if (!S_ISDIR(st.st_mode)) break;
  }
  return e.message;
}

std::string StoreError::message() const {
  // A new Kind needs a case here; without one it falls through to the bare cause below, without
  // its subject.
  switch (kind) {
    case Kind::InvalidId: return "非法 id（仅允许小写字母/数字/连字符）：" + subject;
    case Kind::CreateDir: return fmt::format("建暂存目录 {} 失败：{}", subject, cause);
    case Kind::Serialize: return "序列化候选题目失败：" + cause;
    case Kind::Write: return fmt::format("写 {} 失败：{}", subject, cause);
    case Kind::Read: return fmt::format("读 {} 失败：{}", subject, cause);
    case Kind::Parse: return fmt::format("解析 {} 失败：{}", subject, cause);
    case Kind::ReadDir: return fmt::format("读暂存目录 {} 失败：{}", subject, cause);
    case Kind::Remove: return fmt::format("删 {} 失败：{}", subject, cause);
    case Kind::InvalidName: return cause;
    case Kind::CreateAssetDir: return fmt::format("建候选图片暂存目录 {} 失败：{}", subject, cause);
    case Kind::WriteAsset: return fmt::format("写候选图片 {} 失败：{}", subject, cause);
    case Kind::InvalidArtifactPath: return "非法中间产物路径（最多一层子目录）：" + subject;
    case Kind::CreateArtifactDir: return fmt::format("建中间产物暂存目录 {} 失败：{}", subject, cause);
    case Kind::WriteArtifact: return fmt::format("写中间产物 {} 失败：{}", subject, cause);
    case Kind::InvalidSnapshotName: return "非法文件名（不允许路径分隔符或 ..）：" + subject;
    case Kind::CreateSnapshotDir: return fmt::format("建快照目录 {} 失败：{}", subject, cause);
    case Kind::WriteSnapshot: return fmt::format("写快照 {} 失败：{}", subject, cause);
  }
  return cause;
}

AppError to_app_error(StoreError e) { return AppError::io(e.message()); }

bool is_valid_id(std::string_view id) {
  // With no dot or slash allowed, an id is always a single path component: it cannot be "..", nor
  // collide with .snapshots. An empty id is refused because it would name the staging folder
  // itself.
  return !id.empty() && std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

StoreResult<> validate_id(std::string_view id) {
  if (!is_valid_id(id)) return fail(StoreError{StoreError::Kind::InvalidId, std::string(id), {}});
  return {};
}

fs::path candidate_path(const fs::path& root, std::string_view item_id) {
  // The id must have been checked by the caller: joining an absolute path with / would drop the
  // root altogether.
  return staging_dir(root) / item_id / kCandidateFile;
}

StoreResult<> save_candidate(const fs::path& root, const CandidateQuestion& candidate) {
  TRY(validate_id(candidate.item_id));
  // Refused before anything is written, so a record saved earlier stays as it was.
  if (auto field = first_non_finite(candidate))
    return fail(StoreError{StoreError::Kind::Serialize, {}, fmt::format("`{}` 不是有限数，写出后无法读回", *field)});
  TRY(write_beneath(root, fs::path(kStagingDir) / candidate.item_id, kCandidateFile,
                    write_candidate(candidate, JsonLayout::Indented), StoreError::Kind::CreateDir,
                    StoreError::Kind::Write));
  return {};
}

StoreResult<CandidateQuestion> load_candidate(const fs::path& root, std::string_view item_id) {
  TRY(validate_id(item_id));
  // The full path is only for messages; the file is opened by rel, beneath the root.
  const fs::path path = candidate_path(root, item_id);
  const fs::path rel = fs::path(kStagingDir) / item_id / kCandidateFile;
  // Opening and reading share one result, so both failures are reported as Read and both pass
  // through cause_beneath.
  auto bytes = [&]() -> os::IoResult<std::string> {
    const os::UniqueFd fd = TRY(os::open_regular_beneath(root, rel));
    return os::read_text(fd);
  }();
  if (!bytes) return fail(error(StoreError::Kind::Read, path, cause_beneath(root, rel, bytes.error())));
  auto candidate = read_candidate(*bytes);
  if (!candidate) return fail(error(StoreError::Kind::Parse, path, candidate.error().text()));
  return std::move(*candidate);
}

std::optional<os::FileLock> hold_inbox(const fs::path& root, bool alone, std::chrono::milliseconds wait) {
  const fs::path path = root / ".index" / kInboxLock;
  constexpr os::FileLock::Options kOptions{.mode = 0644, .follow_links = false};
  auto lock = os::FileLock::open(path, kOptions);
  // A library whose index was never made: the showing makes its folder.
  if (!lock && alone && lock.error().code == std::errc::no_such_file_or_directory &&
      os::make_dir_beneath(root, fs::path(".index"), 0755))
    lock = os::FileLock::open(path, kOptions);
  // A listing comes here at once when .index is missing, since only a caller asking for the lock
  // alone makes that folder.
  if (!lock) {
    // A missing index and a read-only disk are ordinary states of a library, so they give no lock
    // without a warning; other causes are logged.
    if (lock.error().code != std::errc::no_such_file_or_directory && lock.error().code != std::errc::read_only_file_system)
      log::warn(kLogTarget, "[inbox lock] 打开收件箱锁失败：" + lock.error().message, {{"file_path", path.string()}});
    return std::nullopt;
  }
  auto taken = alone ? lock->lock_within(wait) : lock->lock_shared_within(wait);
  // Two ways to fail: an error from the lock call, or a wait that ran out, which is a success
  // holding false. The test must look at the result before its value.
  if (!taken || !*taken) {
    log::warn(kLogTarget, taken ? "[inbox lock] 等收件箱锁超时，不加锁继续" : "[inbox lock] 取收件箱锁失败：" + taken.error().message,
              {{"file_path", path.string()}});
    return std::nullopt;
  }
  return std::move(*lock);
}

StoreResult<std::vector<CandidateQuestion>> list_inbox_candidates(const fs::path& root, runtime::Runtime* pool) {
  const fs::path dir = staging_dir(root);
  // Taken before the folder is listed and kept in a named variable to the end of the function, so
  // the entries, the unshown runs and the records all come from the same side of an import's
  // showing.
  const auto shared = hold_inbox(root, false);
  auto entries = list_staging_folder(root);
  if (!entries) {
    // A library that has never staged anything has no such folder, which counts as an empty inbox
    // and not as a failure.
    if (entries.error().code == std::errc::no_such_file_or_directory) return std::vector<CandidateQuestion>{};
    return fail(error(StoreError::Kind::ReadDir, dir, cause_beneath(root, kStagingDir, entries.error())));
  }
  const std::set<std::string> unshown = unshown_runs(root, *entries);
  std::vector<fs::path> dirs;
  for (const os::DirEntry& entry : *entries) {
    // The id check also keeps .snapshots and other dotted names out of the listing.
    if (!is_valid_id(entry.path.native())) continue;
    const fs::path path = dir / entry.path;
    if (entry.type != fs::file_type::directory) {
      std::error_code ec;
      // is_directory follows links, unlike the listed type; if the check itself fails it returns
      // false and the entry is skipped.
      if (!fs::is_directory(path, ec)) continue;  // a link to a folder counts
    }
    dirs.push_back(path);
  }
  // A large inbox is read and parsed in a few runs of folders side by side.
  std::vector<std::optional<CandidateQuestion>> read(dirs.size());
  const std::size_t runs = std::min<std::size_t>(kListingRuns, dirs.size());
  concurrency::run_in_batches(pool, runs, runs, [&](std::size_t run) {
    // Each run ends where the next begins, so every slot is written by one run only and needs no
    // lock. With 40 folders and 16 runs, run 0 takes 0 to 1, run 1 takes 2 to 4 and run 15 takes
    // 37 to 39.
    for (std::size_t i = run * dirs.size() / runs; i < (run + 1) * dirs.size() / runs; ++i) read[i] = read_listed(dirs[i]);
  });
  // Sorted by position, so that the records themselves move only once.
  std::vector<std::size_t> order;
  order.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i)
    if (read[i] && (read[i]->status == "pending" || read[i]->status == "failed") &&
        !(read[i]->import_run && unshown.contains(*read[i]->import_run)))
      order.push_back(i);
  // Only filled slots were put into order, so dereferencing is valid here; the sort must finish
  // before the loop below moves the records out.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return created_before(*read[a], *read[b]); });
  std::vector<CandidateQuestion> kept;
  kept.reserve(order.size());
  for (std::size_t i : order) kept.push_back(std::move(*read[i]));
  return kept;
}

StoreResult<std::vector<CandidateQuestion>> list_candidates(const fs::path& root, runtime::Runtime* pool) {
  auto all = TRY(list_inbox_candidates(root, pool));
  // erase_if keeps the order of what remains, so the result needs no second sort.
  std::erase_if(all, [](const CandidateQuestion& c) { return c.status != "pending"; });
  return all;
}

StoreResult<> remove_candidate(const fs::path& root, std::string_view item_id) {
  TRY(validate_id(item_id));
  const fs::path staging = staging_dir(root);
  const fs::path dir = staging / item_id;
  // This handle is the anchor for the calls below: they resolve the name against the folder opened
  // here, even if its path is changed meanwhile. With O_NOFOLLOW a link in its place fails to
  // open.
  os::UniqueFd parent(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return {};
    return fail(error(StoreError::Kind::Remove, dir, cause_beneath(root, kStagingDir, os::IoError::from_errno(errno))));
  }
  const std::string name(item_id);
  // The record first: from then on the candidate is out of the inbox even if
  // the rest is cut short, and what is left is an orphan for the sweep.
  os::UniqueFd folder(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // If the folder does not open, being absent or a link, there is no record to take out and the
  // name is left to remove_tree_at. A record already gone is fine, as with an orphan; any other
  // failure returns before the rest of the folder is touched.
  if (folder && ::unlinkat(folder.get(), std::string(kCandidateFile).c_str(), 0) != 0 && errno != ENOENT)
    return fail(error(StoreError::Kind::Remove, dir, os::IoError::from_errno(errno).message));
  if (auto removed = os::remove_tree_at(parent, name); !removed)
    return fail(error(StoreError::Kind::Remove, dir, removed.error().message));
  return {};
}

StoreResult<fs::path> stage_candidate_asset(const fs::path& root, std::string_view item_id,
                                            std::string_view logical_name, std::string_view bytes) {
  return stage_candidate_asset_within(root, kStagingDir, item_id, logical_name, bytes);
}

StoreResult<fs::path> stage_candidate_artifact(const fs::path& root, std::string_view item_id,
                                               std::string_view relative_path, std::string_view bytes) {
  return stage_candidate_artifact_within(root, kStagingDir, item_id, relative_path, bytes);
}

PictureWriter pictures_in_staging_folder(const fs::path& root) {
  // The root is captured by value because the writer may outlive the reference passed in.
  return [root](std::string_view item_id, std::string_view name, std::string_view bytes) -> StoreResult<> {
    TRY(stage_candidate_asset(root, item_id, name, bytes));
    return {};
  };
}

StoreResult<fs::path> stage_candidate_asset_within(const fs::path& root, const fs::path& within,
                                                   std::string_view item_id, std::string_view logical_name,
                                                   std::string_view bytes) {
  TRY(validate_id(item_id));
  TRY(validate_name(logical_name));
  return write_beneath(root, within / item_id / "assets", logical_name, bytes, StoreError::Kind::CreateAssetDir,
                       StoreError::Kind::WriteAsset);
}

StoreResult<fs::path> stage_candidate_artifact_within(const fs::path& root, const fs::path& within,
                                                      std::string_view item_id, std::string_view relative_path,
                                                      std::string_view bytes) {
  TRY(validate_id(item_id));
  std::vector<std::string_view> pieces;
  // Splits at each slash and always yields at least one piece: "ocr/page.json" gives "ocr" and
  // "page.json", "a//b" gives "a", "" and "b", and an empty path gives one empty piece.
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative_path.find('/', start);
    pieces.push_back(relative_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Shape is judged before names, so a leading, trailing or doubled slash, or a second level of
  // folders, is reported as a bad path rather than a bad name.
  if (pieces.size() > 2 || std::ranges::any_of(pieces, [](std::string_view p) { return p.empty(); }))
    return fail(StoreError{StoreError::Kind::InvalidArtifactPath, std::string(relative_path), {}});
  // The subfolder's name must pass the same check as the file's, since both become path
  // components.
  for (std::string_view piece : pieces) TRY(validate_name(piece));
  fs::path dir = within / item_id;
  if (pieces.size() == 2) dir /= pieces.front();
  return write_beneath(root, dir, pieces.back(), bytes, StoreError::Kind::CreateArtifactDir,
                       StoreError::Kind::WriteArtifact);
}

StoreResult<fs::path> save_snapshot(const fs::path& root, std::string_view snapshot_id, std::string_view file_name,
                                    std::string_view bytes) {
  TRY(validate_id(snapshot_id));
  // Snapshots have this check of their own instead of validate_name. Two dots in a row are refused
  // anywhere, so "notes..pdf" fails as well.
  if (file_name.empty() || file_name.find_first_of("/\\") != std::string_view::npos ||
      file_name.find("..") != std::string_view::npos)
    return fail(StoreError{StoreError::Kind::InvalidSnapshotName, std::string(file_name), {}});
  // As .snapshots is not a valid id, no candidate's folder can share its place, and a snapshot id
  // may equal an item id without the two meeting.
  return write_beneath(root, fs::path(kStagingDir) / kSnapshotsDir / snapshot_id, file_name, bytes,
                       StoreError::Kind::CreateSnapshotDir, StoreError::Kind::WriteSnapshot);
}

}  // namespace lorvix::import::store
