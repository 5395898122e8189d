#include "app/import_model/hidden_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/base/bounded_parallel_map.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::store {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import::store";
constexpr std::string_view kIdsFile = "ids";
constexpr std::string_view kLockSuffix = ".lock";
// Runs of a batch side by side: enough flushes in flight to fill the
// device's queue. Each run writes a few files before it flushes them, so
// that their flushes share the device's commits, and holds two descriptors
// for each of them meanwhile.
constexpr std::size_t kRuns = 8;
constexpr std::size_t kChunk = 16;
// The longest list a sweep reads: the ids of the largest sheet a workbook may hold.
constexpr std::uint64_t kMaxIdsBytes = 64ull << 20;

fs::path staging_dir(const fs::path& root) { return root / kStagingDir; }

StoreError error(StoreError::Kind kind, const fs::path& subject, const os::IoError& cause) {
  return StoreError{kind, subject.string(), cause.message};
}

os::FileLock::Options lock_options() { return {.mode = 0600, .follow_links = false}; }

// The candidates of one run, written, flushed, placed and their folders synced.
StoreResult<> stage_run(const os::UniqueFd& dir, const fs::path& dir_path, std::span<const CandidateQuestion> run) {
  for (std::size_t start = 0; start < run.size(); start += kChunk) {
    const auto chunk = run.subspan(start, std::min(kChunk, run.size() - start));
    std::vector<os::AtomicFile> files;
    files.reserve(chunk.size());
    for (const CandidateQuestion& c : chunk) {
      const fs::path folder = dir_path / c.item_id;
      auto made = os::make_dir_at(dir, c.item_id, 0755);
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
                             os::FileLock lock)
    : root_(std::move(root)),
      name_(std::move(name)),
      staging_fd_(std::move(staging)),
      dir_fd_(std::move(dir)),
      lock_(std::move(lock)) {}

StoreResult<HiddenStaging> HiddenStaging::open(const fs::path& root, std::span<const std::string> ids) {
  for (const std::string& id : ids) TRY(validate_id(id));
  const fs::path staging = staging_dir(root);
  auto made = os::make_dir_beneath(root, fs::path(kStagingDir), 0755);
  if (!made) return fail(error(StoreError::Kind::CreateDir, staging, made.error()));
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
  HiddenStaging hidden(root, name, std::move(made->fd), std::move(*folder), std::move(*lock));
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
  return hidden;
}

HiddenStaging::~HiddenStaging() {
  if (!done_ && staging_fd_) withdraw();
}

StoreResult<> HiddenStaging::stage(std::span<const CandidateQuestion> batch, runtime::Runtime* pool) {
  for (const CandidateQuestion& c : batch) {
    TRY(validate_id(c.item_id));
    if (auto field = first_non_finite(c))
      return fail(StoreError{StoreError::Kind::Serialize, {}, fmt::format("`{}` 不是有限数，写出后无法读回", *field)});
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

StoreResult<> HiddenStaging::publish() {
  const fs::path staging = staging_dir(root_);
  const fs::path dir = staging / name_;
  moved_.reserve(staged_.size());
  for (const std::string& id : staged_) {
    if (auto moved = os::move_new_at(dir_fd_, id, staging_fd_, id, dir / id); !moved)
      return fail(error(StoreError::Kind::Write, staging / id, moved.error()));
    moved_.push_back(id);
  }
  os::sync_dir(dir_fd_, dir);
  os::sync_dir(staging_fd_, staging);
  // Without the list no sweep takes them back: the import is whole.
  if (::unlinkat(dir_fd_.get(), std::string(kIdsFile).c_str(), 0) != 0)
    return fail(error(StoreError::Kind::Remove, dir / kIdsFile, os::IoError::from_errno(errno)));
  os::sync_dir(dir_fd_, dir);
  done_ = true;
  if (auto gone = os::remove_tree_at(staging_fd_, name_); !gone)
    log::warn(kLogTarget, "[import publish] 删除隐藏暂存目录失败：" + gone.error().message, {{"dir_path", dir.string()}});
  (void)::unlinkat(staging_fd_.get(), (name_ + std::string(kLockSuffix)).c_str(), 0);
  return {};
}

void HiddenStaging::withdraw() {
  const fs::path staging = staging_dir(root_);
  for (const std::string& id : moved_)
    if (auto gone = os::remove_tree_at(staging_fd_, id); !gone)
      log::warn(kLogTarget, "[import publish] 撤回已移入的候选失败：" + gone.error().message, {{"item_id", id}});
  if (auto gone = os::remove_tree_at(staging_fd_, name_); !gone)
    log::warn(kLogTarget, "[import publish] 删除隐藏暂存目录失败：" + gone.error().message,
              {{"dir_path", (staging / name_).string()}});
  (void)::unlinkat(staging_fd_.get(), (name_ + std::string(kLockSuffix)).c_str(), 0);
}

std::size_t sweep_cut_stagings(const fs::path& root) {
  auto entries = os::list_dir(staging_dir(root));
  if (!entries) return 0;  // no staging folder, nothing left behind
  return sweep_cut_stagings(root, *entries);
}

std::size_t sweep_cut_stagings(const fs::path& root, std::span<const os::DirEntry> entries) {
  const fs::path staging = staging_dir(root);
  auto opened = os::open_dir_beneath(root, fs::path(kStagingDir));
  if (!opened) return 0;
  const os::UniqueFd& at = *opened;
  std::size_t taken = 0, candidates = 0;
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
      auto list = os::open_regular_beneath(at, fs::path(folder) / kIdsFile);
      if (list && list->size <= kMaxIdsBytes) {
        auto text = os::read_regular_file(list->fd);
        for (std::size_t pos = 0; text && pos < text->size();) {
          std::size_t end = text->find('\n', pos);
          if (end == std::string::npos) end = text->size();
          const std::string_view id = std::string_view(*text).substr(pos, end - pos);
          pos = end + 1;
          struct stat shown {};
          if (!is_valid_id(id) || ::fstatat(at.get(), std::string(id).c_str(), &shown, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
          if (auto gone = os::remove_tree_at(at, id); gone) {
            ++candidates;
          } else {
            log::warn(kLogTarget, "[sweep_cut_stagings] 撤回中断导入的候选失败：" + gone.error().message,
                      {{"item_id", std::string(id)}});
          }
        }
      } else if (list) {
        log::warn(kLogTarget, "[sweep_cut_stagings] 中断导入的 id 清单过大，只删隐藏目录",
                  {{"dir_path", (staging / folder).string()}});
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
