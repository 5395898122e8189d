#include "app/import_model/hidden_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <fmt/format.h>

#include "app/base/bounded_parallel_map.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/import_model/events.hpp"
#include "app/logging/log.hpp"
#include "core/base/sha256.hpp"
#include "core/dedup.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::store {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import::store";
constexpr std::string_view kIdsFile = "ids";
constexpr std::string_view kLockSuffix = ".lock";
// In the hidden folder: the waiting candidates a showing run set aside.
constexpr std::string_view kSetAsideDir = ".replaced";
// Runs of a batch side by side: enough flushes in flight to fill the
// device's queue. Each run writes a few files before it flushes them, so
// that their flushes share the device's commits, and holds two descriptors
// for each of them meanwhile.
constexpr std::size_t kRuns = 8;
constexpr std::size_t kChunk = 16;
// Runs of a read of the staging folder's candidates side by side: enough to
// keep a pool busy.
constexpr std::size_t kReadRuns = 16;
// The longest list a sweep reads: the ids of the largest sheet a workbook may hold.
constexpr std::uint64_t kMaxIdsBytes = 64ull << 20;

fs::path staging_dir(const fs::path& root) { return root / kStagingDir; }

StoreError error(StoreError::Kind kind, const fs::path& subject, const os::IoError& cause) {
  return StoreError{kind, subject.string(), cause.message};
}

os::FileLock::Options lock_options() { return {.mode = 0600, .follow_links = false}; }

// What two stagings of one question of one source share: the source, the
// place in it (for a scan also its page and its question there) and the body,
// whatever ids their META blocks were given.
std::string copy_digest(std::string_view source_hash, const CandidateQuestion& c) {
  std::string key(source_hash);
  key.push_back('\0');
  key += c.source_ref;
  key.push_back('\0');
  if (c.ocr) key += fmt::format("{}:{}", c.ocr->page_index, c.ocr->question_index);
  key.push_back('\0');
  key += dedup::body_content_hash(c.tex);
  return sha256::hex(key);
}

// The last bytes of the record of the candidate folder `id` of the open
// staging folder, read without following a link: the run and the copy digest
// are the record's last keys, so that a large inbox of large candidates costs
// a short read each. A quotation mark inside a text is written escaped, so a
// key found there is the record's own.
std::optional<std::string> record_tail(const os::UniqueFd& staging, std::string_view id) {
  constexpr std::size_t kTail = 512;
  auto file = os::open_regular_beneath(staging, fs::path(id) / kCandidateFile);
  if (!file) return std::nullopt;
  const std::uint64_t from = file->size > kTail ? file->size - kTail : 0;
  if (::lseek(file->fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
  auto tail = os::read_at_most(file->fd, kTail);
  if (!tail) return std::nullopt;
  return std::move(*tail);
}

// The text the record gives `key` ("key": "value"), from its tail.
std::optional<std::string_view> recorded(std::string_view tail, std::string_view key) {
  const std::string quoted = fmt::format("\"{}\": \"", key);
  const std::size_t at = tail.rfind(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + quoted.size();
  const std::size_t end = tail.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return tail.substr(from, end - from);
}

// The candidate's folder in the hidden folder: made by the first of its
// files, picture or record, and opened again by the others.
os::IoResult<os::UniqueFd> candidate_folder(const os::UniqueFd& dir, std::string_view id) {
  auto made = os::make_dir_at(dir, id, 0755);
  if (made || !made.error().is_already_exists()) return made;
  return os::open_dir_at(dir, id);
}

// The candidates of one run, written, flushed, placed and their folders synced.
StoreResult<> stage_run(const os::UniqueFd& dir, const fs::path& dir_path, std::span<const CandidateQuestion> run) {
  for (std::size_t start = 0; start < run.size(); start += kChunk) {
    const auto chunk = run.subspan(start, std::min(kChunk, run.size() - start));
    std::vector<os::AtomicFile> files;
    files.reserve(chunk.size());
    for (const CandidateQuestion& c : chunk) {
      const fs::path folder = dir_path / c.item_id;
      auto made = candidate_folder(dir, c.item_id);
      if (!made) return fail(error(StoreError::Kind::CreateDir, folder, made.error()));
      auto written = [&]() -> os::IoResult<os::AtomicFile> {
        os::AtomicFile file = TRY(os::AtomicFile::create_in(*made, folder, kCandidateFile));
        TRY(file.write(write_candidate(c, JsonLayout::Indented)));
        return file;
      }();
      if (!written) return fail(error(StoreError::Kind::Write, folder / kCandidateFile, written.error()));
      files.push_back(std::move(*written));
    }
    for (os::AtomicFile& file : files)
      if (auto placed = file.place(); !placed) return fail(error(StoreError::Kind::Write, file.target(), placed.error()));
    files.clear();
    for (const CandidateQuestion& c : chunk) {
      auto folder = os::open_dir_at(dir, c.item_id);
      if (!folder) return fail(error(StoreError::Kind::CreateDir, dir_path / c.item_id, folder.error()));
      os::sync_dir(*folder, dir_path / c.item_id);
    }
  }
  return {};
}

}  // namespace

HiddenStaging::HiddenStaging(fs::path root, std::string name, os::UniqueFd staging, os::UniqueFd dir,
                             os::FileLock lock, Options options)
    : root_(std::move(root)),
      name_(std::move(name)),
      run_(name_.substr(kHiddenPrefix.size())),
      staging_fd_(std::move(staging)),
      dir_fd_(std::move(dir)),
      lock_(std::move(lock)),
      options_(std::move(options)) {}

StoreResult<HiddenStaging> HiddenStaging::open(const fs::path& root, std::span<const std::string> ids,
                                               Options options) {
  for (const std::string& id : ids) TRY(validate_id(id));
  for (const std::string& id : options.replaces) TRY(validate_id(id));
  const fs::path staging = staging_dir(root);
  auto made = os::make_dir_beneath(root, fs::path(kStagingDir), 0755);
  if (!made) return fail(StoreError{StoreError::Kind::CreateDir, staging.string(),
                                    cause_beneath(root, kStagingDir, made.error())});
  const std::string name = std::string(kHiddenPrefix) + ulid::issue(false);
  const fs::path dir = staging / name;
  // The lock before the folder: a sweep never meets the folder unlocked
  // while its run lives.
  const fs::path lock_path = staging / (name + std::string(kLockSuffix));
  auto lock = [&]() -> os::IoResult<os::FileLock> {
    os::FileLock held = TRY(os::FileLock::open(lock_path, lock_options()));
    if (!TRY(held.try_lock())) return fail(os::IoError::already_exists());
    return held;
  }();
  if (!lock) return fail(error(StoreError::Kind::Write, lock_path, lock.error()));
  auto folder = os::make_dir_at(made->fd, name, 0700);
  if (!folder) {
    (void)::unlinkat(made->fd.get(), lock_path.filename().c_str(), 0);
    return fail(error(StoreError::Kind::CreateDir, dir, folder.error()));
  }
  runtime::Runtime* pool = options.pool;
  HiddenStaging hidden(root, name, std::move(made->fd), std::move(*folder), std::move(*lock), std::move(options));
  os::sync_dir(hidden.staging_fd_, staging);
  std::string list;
  list.reserve(ids.size() * 27);
  for (const std::string& id : ids) list.append(id).push_back('\n');
  auto listed = [&]() -> os::IoResult<> {
    os::AtomicFile file = TRY(os::AtomicFile::create_in(hidden.dir_fd_, dir, kIdsFile));
    TRY(file.write(list));
    return file.commit();
  }();
  if (!listed) return fail(error(StoreError::Kind::Write, dir / kIdsFile, listed.error()));
  if (hidden.options_.source_hash && hidden.options_.source_hash->empty()) hidden.options_.source_hash.reset();
  if (hidden.options_.source_hash) {
    std::vector<std::string> own(ids.begin(), ids.end());
    own.insert(own.end(), hidden.options_.replaces.begin(), hidden.options_.replaces.end());
    hidden.read_waiting_copies(own, pool);
  }
  return hidden;
}

HiddenStaging::~HiddenStaging() {
  if (!done_ && staging_fd_) withdraw();
}

void HiddenStaging::read_waiting_copies(std::span<const std::string> own, runtime::Runtime* pool) {
  auto entries = os::list_dir(staging_fd_);
  if (!entries) {
    log::warn(kLogTarget, "[import stage] 读暂存目录失败，不标记重复暂存：" + entries.error().message);
    return;
  }
  // A candidate of one of the run's own ids, or one it replaces, is what it
  // takes the place of, not a copy (a page group staged again under its
  // stable ids, the pieces of a re-split).
  const std::unordered_set<std::string_view> replaced(own.begin(), own.end());
  std::vector<std::string> ids;
  for (const os::DirEntry& entry : *entries)
    if (is_valid_id(entry.path.native()) && !replaced.contains(entry.path.native())) ids.push_back(entry.path.native());
  const std::size_t n = ids.size();
  const std::size_t runs = std::min(kReadRuns, n);
  std::vector<std::vector<std::pair<std::string, std::size_t>>> found(runs);  // digest, position in ids
  concurrency::run_in_batches(pool, runs, runs, [&](std::size_t run) {
    for (std::size_t i = run * n / runs; i < (run + 1) * n / runs; ++i)
      if (auto tail = record_tail(staging_fd_, ids[i]))
        if (auto digest = recorded(*tail, "copy_digest")) found[run].emplace_back(std::string(*digest), i);
  });
  for (auto& share : found)
    for (auto& [digest, i] : share) {
      std::string& first = waiting_[std::move(digest)];
      // The earliest of several copies: ids are issued in order.
      if (first.empty() || ids[i] < first) first = ids[i];
    }
}

void HiddenStaging::mark_if_copy(CandidateQuestion& c) const {
  if (c.dup_hint) return;  // a duplicate already
  if (const auto it = waiting_.find(*c.copy_digest); it != waiting_.end())
    c.dup_hint = DupHint{.qid = it->second, .similarity = 1.0};
}

StoreResult<> HiddenStaging::stage_asset(std::string_view item_id, std::string_view logical_name,
                                         std::string_view bytes) {
  TRY(stage_candidate_asset_within(root_, fs::path(kStagingDir) / name_, item_id, logical_name, bytes));
  return {};
}

StoreResult<> HiddenStaging::stage_artifact(std::string_view item_id, std::string_view relative_path,
                                            std::string_view bytes) {
  TRY(stage_candidate_artifact_within(root_, fs::path(kStagingDir) / name_, item_id, relative_path, bytes));
  return {};
}

PictureWriter HiddenStaging::pictures() {
  return [this](std::string_view item_id, std::string_view name, std::string_view bytes) {
    return stage_asset(item_id, name, bytes);
  };
}

StoreResult<> HiddenStaging::stage(std::span<CandidateQuestion> batch, runtime::Runtime* pool) {
  for (CandidateQuestion& c : batch) {
    TRY(validate_id(c.item_id));
    if (auto field = first_non_finite(c))
      return fail(StoreError{StoreError::Kind::Serialize, {}, fmt::format("`{}` 不是有限数，写出后无法读回", *field)});
    c.import_run = run_;
    if (options_.source_hash) {
      c.copy_digest = copy_digest(*options_.source_hash, c);
      mark_if_copy(c);
    }
  }
  const fs::path dir = staging_dir(root_) / name_;
  const std::size_t n = batch.size();
  const std::size_t runs = std::min(pool ? kRuns : 1, n);
  std::vector<std::optional<StoreError>> failed(runs);
  concurrency::run_in_batches(pool, runs, runs, [&](std::size_t run) {
    const std::size_t from = run * n / runs, to = (run + 1) * n / runs;
    if (auto staged = stage_run(dir_fd_, dir, batch.subspan(from, to - from)); !staged)
      failed[run] = std::move(staged).error();
  });
  for (auto& f : failed)
    if (f) return fail(std::move(*f));
  os::sync_dir(dir_fd_, dir);
  for (const CandidateQuestion& c : batch) staged_.push_back(c.item_id);
  return {};
}

namespace {

// Brings back into the open staging folder `at` the candidates the run of
// `folder` set aside, where none of their ids is there; how many came back.
std::size_t bring_back(const os::UniqueFd& at, const fs::path& staging, std::string_view folder) {
  auto aside = os::open_dir_beneath(at, fs::path(folder) / kSetAsideDir);
  if (!aside) return 0;
  auto entries = os::list_dir(*aside);
  if (!entries) return 0;
  std::size_t back = 0;
  for (const os::DirEntry& entry : *entries) {
    const std::string id = entry.path.native();
    if (!is_valid_id(id)) continue;
    if (auto moved = os::move_new_at(*aside, id, at, id, staging / folder / kSetAsideDir / id); moved) {
      ++back;
    } else {
      log::warn(kLogTarget, "[import publish] 放回被替换的候选失败：" + moved.error().message, {{"item_id", id}});
    }
  }
  return back;
}

}  // namespace

StoreResult<> HiddenStaging::publish() {
  const fs::path staging = staging_dir(root_);
  const fs::path dir = staging / name_;
  const auto alone = hold_inbox(root_, true);
  auto taken_back = [&](StoreError e) {
    take_back();
    return fail(std::move(e));
  };
  // The ones it takes the place of go into its folder first: until the list
  // goes, a sweep brings them back.
  if (!options_.replaces.empty()) {
    auto aside = os::make_dir_at(dir_fd_, kSetAsideDir, 0700);
    if (!aside) return taken_back(error(StoreError::Kind::CreateDir, dir / kSetAsideDir, aside.error()));
    for (const std::string& id : options_.replaces) {
      auto moved = os::move_new_at(staging_fd_, id, *aside, id, staging / id);
      if (!moved && moved.error().code == std::errc::no_such_file_or_directory) continue;
      if (!moved) return taken_back(error(StoreError::Kind::Remove, staging / id, moved.error()));
      set_aside_.push_back(id);
    }
    os::sync_dir(*aside, dir / kSetAsideDir);
  }
  moved_.reserve(staged_.size());
  for (const std::string& id : staged_) {
    if (auto moved = os::move_new_at(dir_fd_, id, staging_fd_, id, dir / id); !moved)
      return taken_back(error(StoreError::Kind::Write, staging / id, moved.error()));
    moved_.push_back(id);
  }
  os::sync_dir(dir_fd_, dir);
  os::sync_dir(staging_fd_, staging);
  // Without the list no sweep takes them back: the import is whole.
  if (::unlinkat(dir_fd_.get(), std::string(kIdsFile).c_str(), 0) != 0)
    return taken_back(error(StoreError::Kind::Remove, dir / kIdsFile, os::IoError::from_errno(errno)));
  os::sync_dir(dir_fd_, dir);
  done_ = true;
  if (auto gone = os::remove_tree_at(staging_fd_, name_); !gone)
    log::warn(kLogTarget, "[import publish] 删除隐藏暂存目录失败：" + gone.error().message, {{"dir_path", dir.string()}});
  (void)::unlinkat(staging_fd_.get(), (name_ + std::string(kLockSuffix)).c_str(), 0);
  return {};
}

void HiddenStaging::take_back() {
  const fs::path staging = staging_dir(root_);
  for (const std::string& id : moved_)
    if (auto gone = os::remove_tree_at(staging_fd_, id); !gone)
      log::warn(kLogTarget, "[import publish] 撤回已移入的候选失败：" + gone.error().message, {{"item_id", id}});
  if (!set_aside_.empty()) bring_back(staging_fd_, staging, name_);
  if (!moved_.empty() || !set_aside_.empty()) os::sync_dir(staging_fd_, staging);
  moved_.clear();
  set_aside_.clear();
}

void HiddenStaging::withdraw() {
  const fs::path staging = staging_dir(root_);
  if (!moved_.empty() || !set_aside_.empty()) {
    const auto alone = hold_inbox(root_, true);
    take_back();
  }
  // Without its list the folder is no import cut short that a sweep would
  // report, only one to remove; that goes off the caller's thread when it
  // can, since a stopped import of thousands of candidates would otherwise
  // wait seconds for it. The lock goes with it, so that no sweep meets it
  // half removed.
  (void)::unlinkat(dir_fd_.get(), std::string(kIdsFile).c_str(), 0);
  struct Leftover {
    os::UniqueFd staging;
    std::string name;
    std::optional<os::FileLock> lock;
    fs::path shown;
  };
  auto left = std::make_shared<Leftover>(
      Leftover{std::move(staging_fd_), name_, std::move(lock_), staging / name_});
  auto remove = [left] {
    if (auto gone = os::remove_tree_at(left->staging, left->name); !gone)
      log::warn(kLogTarget, "[import publish] 删除隐藏暂存目录失败：" + gone.error().message,
                {{"dir_path", left->shown.string()}});
    (void)::unlinkat(left->staging.get(), (left->name + std::string(kLockSuffix)).c_str(), 0);
  };
  if (options_.pool == nullptr || !options_.pool->submit(remove)) remove();
}

std::vector<std::string> ids_of(std::span<const CandidateQuestion> candidates) {
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const CandidateQuestion& c : candidates) ids.push_back(c.item_id);
  return ids;
}

StoreResult<> stage_all(const fs::path& root, std::span<CandidateQuestion> candidates,
                        HiddenStaging::Options options) {
  runtime::Runtime* pool = options.pool;
  HiddenStaging run = TRY(HiddenStaging::open(root, ids_of(candidates), std::move(options)));
  TRY(run.stage(candidates, pool));
  return run.publish();
}

// Declared with the store's other operations; here beside the sweep of cut
// imports, which it runs first.
void sweep_orphan_staging_dirs(const fs::path& root, std::chrono::system_clock::time_point now,
                               std::optional<std::chrono::system_clock::time_point> process_start,
                               runtime::Runtime* pool) {
  using std::chrono::nanoseconds;
  constexpr std::string_view kTag = "[sweep_orphan_staging_dirs] ";
  const fs::path staging = staging_dir(root);
  auto opened = os::open_dir_beneath(root, fs::path(kStagingDir));
  auto entries = opened ? os::list_dir(*opened) : os::IoResult<std::vector<os::DirEntry>>(fail(opened.error()));
  if (!entries) {
    if (entries.error().code == std::errc::no_such_file_or_directory) return;
    log::warn(kLogTarget,
              fmt::format("{}读暂存目录失败，跳过本轮清扫：{}", kTag, cause_beneath(root, kStagingDir, entries.error())),
              {{"dir_path", staging.string()}});
    return;
  }
  // What it takes back is gone by the time its entry is looked at below.
  sweep_cut_stagings(root, *entries);
  const os::UniqueFd& parent = *opened;
  const auto now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::atomic<std::uint64_t> removed = 0;
  // One folder's verdict; a large staging folder is looked through in a few
  // runs side by side.
  auto sweep_one = [&](const os::DirEntry& entry) {
    const std::string name = entry.path.string();
    if (!is_valid_id(name)) return;
    // A live candidate is the common case: one look at its record, named
    // from the open folder, settles it.
    struct stat live {};
    if (::fstatat(parent.get(), (name + "/" + std::string(kCandidateFile)).c_str(), &live, 0) == 0) return;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime_ns > now_ns) return;
    if (now_ns - mtime_ns <= std::int64_t{86'400} * 1'000'000'000) return;
    if (process_start &&
        mtime_ns >= std::chrono::duration_cast<nanoseconds>(process_start->time_since_epoch()).count())
      return;
    if (auto gone = os::remove_tree_at(parent, name); !gone) {
      log::warn(kLogTarget, fmt::format("{}删除孤儿暂存目录失败：{}", kTag, gone.error().message),
                {{"dir_path", (staging / name).string()}});
      return;
    }
    ++removed;
  };
  const std::size_t n = entries->size();
  const std::size_t runs = std::min<std::size_t>(kReadRuns, n);
  concurrency::run_in_batches(pool, runs, runs, [&](std::size_t run) {
    for (std::size_t i = run * n / runs; i < (run + 1) * n / runs; ++i) sweep_one((*entries)[i]);
  });
  if (removed > 0)
    log::info(kLogTarget, std::string(kTag) + "清理孤儿暂存目录（有 assets/ 无 candidate.json 的崩溃残留）",
              {{"count", removed.load()}});
}

namespace {

// The source type a candidate's record in the open staging folder gives.
std::string source_type_at(const os::UniqueFd& at, const fs::path& folder) {
  auto file = os::open_regular_beneath(at, folder / kCandidateFile);
  auto text = file ? os::read_regular_file(file->fd) : os::IoResult<std::string>(fail(file.error()));
  if (!text) return {};
  return std::string(recorded(*text, "source_type").value_or(""));
}

// What a killed run of the hidden `folder` (its list open as `list`) staged
// goes: the candidates of its list that it had shown and that still name it,
// and those still hidden, with its folder; what it had set aside comes back.
// How many went, and the source type of one of them.
std::size_t take_back_cut(const os::UniqueFd& at, const fs::path& staging, const std::string& folder,
                          const os::OpenedFile& list, std::string& source_type) {
  std::size_t withdrawn = 0;
  if (auto hidden = os::open_dir_beneath(at, fs::path(folder))) {
    if (auto entries = os::list_dir(*hidden)) {
      for (const os::DirEntry& entry : *entries) {
        const std::string id = entry.path.native();
        struct stat st {};
        if (!is_valid_id(id) ||
            ::fstatat(hidden->get(), (id + "/" + std::string(kCandidateFile)).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        if (source_type.empty()) source_type = source_type_at(at, fs::path(folder) / id);
        ++withdrawn;
      }
    }
  }
  // Only what this run moved out is its to take back: a candidate of the
  // same id from anywhere else (a list planted or left by another import)
  // does not name it.
  const std::string run = folder.substr(kHiddenPrefix.size());
  if (list.size <= kMaxIdsBytes) {
    auto text = os::read_regular_file(list.fd);
    for (std::size_t pos = 0; text && pos < text->size();) {
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      const std::string_view id = std::string_view(*text).substr(pos, end - pos);
      pos = end + 1;
      if (!is_valid_id(id)) continue;
      auto tail = record_tail(at, id);
      if (!tail || recorded(*tail, "import_run") != run) continue;
      if (source_type.empty()) source_type = source_type_at(at, fs::path(id));
      if (auto gone = os::remove_tree_at(at, id); gone) {
        ++withdrawn;
      } else {
        log::warn(kLogTarget, "[sweep_cut_stagings] 撤回中断导入的候选失败：" + gone.error().message,
                  {{"item_id", std::string(id)}});
      }
    }
  } else {
    log::warn(kLogTarget, "[sweep_cut_stagings] 中断导入的 id 清单过大，只删隐藏目录",
              {{"dir_path", (staging / folder).string()}});
  }
  bring_back(at, staging, folder);
  return withdrawn;
}

}  // namespace

std::set<std::string> unshown_runs(const fs::path& root, std::span<const os::DirEntry> entries) {
  std::set<std::string> runs;
  auto at = os::open_dir_beneath(root, fs::path(kStagingDir));
  if (!at) return runs;
  for (const os::DirEntry& entry : entries) {
    const std::string name = entry.path.filename().string();
    if (!name.starts_with(kHiddenPrefix) || name.ends_with(kLockSuffix)) continue;
    struct stat st {};
    if (::fstatat(at->get(), (name + "/" + std::string(kIdsFile)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      runs.insert(name.substr(kHiddenPrefix.size()));
  }
  return runs;
}

std::size_t sweep_cut_stagings(const fs::path& root) {
  auto entries = [&]() -> os::IoResult<std::vector<os::DirEntry>> {
    const os::UniqueFd staging = TRY(os::open_dir_beneath(root, fs::path(kStagingDir)));
    return os::list_dir(staging);
  }();
  if (!entries) return 0;  // no staging folder (or a link in its place), nothing left behind
  return sweep_cut_stagings(root, *entries);
}

std::size_t sweep_cut_stagings(const fs::path& root, std::span<const os::DirEntry> entries) {
  const fs::path staging = staging_dir(root);
  auto opened = os::open_dir_beneath(root, fs::path(kStagingDir));
  if (!opened) return 0;
  const os::UniqueFd& at = *opened;
  std::size_t taken = 0, candidates = 0;
  bool inbox_held = false;  // taken at the first cut import, for the rest of the sweep
  std::optional<os::FileLock> alone;
  for (const os::DirEntry& entry : entries) {
    const std::string name = entry.path.filename().string();
    if (!name.starts_with(kHiddenPrefix)) continue;
    const bool lock_file = name.ends_with(kLockSuffix);
    const std::string folder = lock_file ? name.substr(0, name.size() - kLockSuffix.size()) : name;
    struct stat st {};
    const bool folder_there = ::fstatat(at.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A lock file is looked at for itself only when its folder is gone.
    if (lock_file && folder_there) continue;
    if (!lock_file && (!folder_there || !S_ISDIR(st.st_mode))) continue;
    auto lock = [&]() -> os::IoResult<std::optional<os::FileLock>> {
      os::FileLock held = TRY(os::FileLock::open(staging / (folder + std::string(kLockSuffix)), lock_options()));
      if (!TRY(held.try_lock())) return std::optional<os::FileLock>{};
      return std::optional<os::FileLock>(std::move(held));
    }();
    if (!lock) {
      log::warn(kLogTarget, "[sweep_cut_stagings] 读导入锁失败，跳过：" + lock.error().message,
                {{"dir_path", (staging / folder).string()}});
      continue;
    }
    if (!*lock) continue;  // its run is still writing
    if (!lock_file) {
      // Not shown whole while its list is there: the inbox gets back what it
      // held before, and the history says so.
      if (auto list = os::open_regular_beneath(at, fs::path(folder) / kIdsFile)) {
        if (!inbox_held) {
          alone = hold_inbox(root, true);
          inbox_held = true;
        }
        std::string source_type;
        const std::size_t withdrawn = take_back_cut(at, staging, folder, *list, source_type);
        candidates += withdrawn;
        emit_import_event(root, "import.failed", source_type.empty() ? "unknown" : source_type, 0,
                          fmt::format("上次导入未完成，已撤回 {} 条", withdrawn));
      }
      if (auto gone = os::remove_tree_at(at, folder); !gone) {
        log::warn(kLogTarget, "[sweep_cut_stagings] 删除中断导入的隐藏目录失败：" + gone.error().message,
                  {{"dir_path", (staging / folder).string()}});
        continue;
      }
      ++taken;
    }
    (void)::unlinkat(at.get(), (folder + std::string(kLockSuffix)).c_str(), 0);
  }
  if (taken > 0) {
    os::sync_dir(at, staging);
    log::info(kLogTarget, "[sweep_cut_stagings] 撤回被中断的导入（未完成的导入不留在收件箱）",
              {{"count", taken}, {"candidates", candidates}});
  }
  return taken;
}

}  // namespace lorvix::import::store
