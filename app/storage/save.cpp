// Safe writes and question backups. Every file is written through a fresh
// temporary file beside its target so that a crash leaves the old file or the
// complete new one, never a partial one.
#include "app/storage/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "app/cloud_sync/clock.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/logging/log.hpp"
#include "core/base/debug_text.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::save {

IoError IoError::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

IoError IoError::from_code(std::error_code ec) {
  return IoError{ec, fmt::format("{} (os error {})", ec.message(), ec.value())};
}

IoError IoError::invalid_input(std::string message) {
  return IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
  return IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::move(message)};
}

namespace {

std::atomic<std::uint64_t> TMP_SEQ{0};

std::mutex hook_mutex;
std::function<void(const fs::path&)> before_rename_hook;  // guarded by hook_mutex

void run_before_rename_hook(const fs::path& tmp) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = before_rename_hook;
  }
  if (hook) hook(tmp);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int reset() {
    int rc = 0;
    if (fd >= 0) rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

IoResult<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) return fail(IoError::from_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads to end of file, handing each chunk to `sink`; interrupted reads are repeated.
template <class Sink>
IoResult<> read_chunks(int fd, Sink&& sink) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) return {};
    TRY(sink(std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

// The strongest flush Linux offers for one file.
IoResult<> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

fs::path parent_or_current(const fs::path& target) { return target.parent_path(); }

// Makes a rename or link in the target's directory durable; a failure is not reported.
void sync_parent_dir(const fs::path& target) {
  fs::path dir = parent_or_current(target);
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd >= 0) (void)sync_fd(dfd.fd);
}

std::string tmp_stem_of(const fs::path& target) {
  const fs::path name = target.filename();
  const std::string n = name.native();
  if (n.empty() || n == "." || n == "..") return "lr";
  std::string stem = name.stem().native();
  if (stem.empty() || !utf8::is_valid(stem)) return "lr";
  return stem;
}

fs::path tmp_path_for(const fs::path& target) {
  return unique_tmp(parent_or_current(target), tmp_stem_of(target));
}

int open_new(const fs::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes `bytes` into a file just created on `raw_fd`, flushes it when asked
// and closes it; on any failure the file is removed again.
IoResult<> fill_new_file(int raw_fd, const fs::path& path, std::string_view bytes, bool flush) {
  Fd fd(raw_fd);
  auto done = write_all(fd.fd, bytes);
  if (done && flush) done = sync_fd(fd.fd);
  if (done && fd.reset() != 0) done = fail(IoError::from_errno(errno));
  if (!done) {
    fd.reset();
    remove_quietly(path);
  }
  return done;
}


bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entries of a backup directory; `missing` tells a directory that does not exist.
IoResult<std::vector<fs::path>> list_backup_entries(const fs::path& dir, bool* missing) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      *missing = true;
      return out;
    }
    return fail(IoError::from_code(ec));
  }
  *missing = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an unreadable entry ends nothing more than itself; the rest is skipped
    out.push_back(it->path());
  }
  return out;
}

// A backup's bytes: true when they read and are not valid UTF-8.
bool is_corrupt_backup(const fs::path& p) {
  auto bytes = read_file(p);
  return bytes && !utf8::is_valid(*bytes);
}

}  // namespace

namespace test_hooks {
void set_before_rename(std::function<void(const fs::path& tmp)> hook) {
  std::lock_guard lock(hook_mutex);
  before_rename_hook = std::move(hook);
}
}  // namespace test_hooks

fs::path unique_tmp(const fs::path& dir, std::string_view name) {
  const std::uint64_t seq = TMP_SEQ.fetch_add(1, std::memory_order_relaxed);
  return dir / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), seq);
}

IoResult<fs::path> write_tmp_synced(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = tmp_path_for(target);
  const int fd = open_new(tmp);
  if (fd < 0) {
    IoError err = IoError::from_errno(errno);
    remove_quietly(tmp);
    return fail(std::move(err));
  }
  TRY(fill_new_file(fd, tmp, bytes, true));
  return tmp;
}

IoResult<> rename_synced(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(IoError::from_errno(errno));
  sync_parent_dir(target);
  return {};
}

IoResult<> atomic_write(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = TRY(write_tmp_synced(target, bytes));
  run_before_rename_hook(tmp);
  auto renamed = rename_synced(tmp, target);
  if (!renamed) remove_quietly(tmp);
  return renamed;
}

IoResult<> atomic_create(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = TRY(write_tmp_synced(target, bytes));
  run_before_rename_hook(tmp);
  // A rename that refuses to replace needs no hard links, which FAT and exFAT
  // drives lack; a hard link serves where the file system refuses the flag.
  int err = 0;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      err = ::link(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    remove_quietly(tmp);
  }
  if (err != 0) return fail(IoError::from_errno(err));
  sync_parent_dir(target);
  return {};
}

IoResult<std::uint64_t> probe_regular_file(const fs::path& path) {
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  while (raw < 0 && errno == EINTR);
  Fd fd(raw);
  if (fd.fd < 0) return fail(IoError::from_errno(errno));
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(IoError::invalid_input("不是普通文件"));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<> atomic_copy(const fs::path& source, const fs::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(IoError::from_errno(errno));
  const fs::path tmp = tmp_path_for(target);
  Fd out(open_new(tmp));
  if (out.fd < 0) {
    IoError err = IoError::from_errno(errno);
    remove_quietly(tmp);
    return fail(std::move(err));
  }
  auto cleanup_fail = [&](IoError err) -> IoResult<> {
    out.reset();
    remove_quietly(tmp);
    return fail(std::move(err));
  };
  auto copied = read_chunks(in.fd, [&](std::string_view chunk) { return write_all(out.fd, chunk); });
  if (!copied) return cleanup_fail(std::move(copied).error());
  if (auto s = sync_fd(out.fd); !s) return cleanup_fail(std::move(s).error());
  if (out.reset() != 0) return cleanup_fail(IoError::from_errno(errno));
  in.reset();
  auto renamed = rename_synced(tmp, target);
  if (!renamed) remove_quietly(tmp);
  return renamed;
}

std::size_t sweep_stale_tmps(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // .<stem>.tmp-<pid>-<n>
    if (name.size() < 2 || name[0] != '.') continue;
    const auto mark = name.rfind(".tmp-");
    if (mark == std::string::npos || mark == 0) continue;
    const std::string_view rest = std::string_view(name).substr(mark + 5);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
    const std::string_view pid_text = rest.substr(0, dash);
    if (!is_digits(pid_text) || !is_digits(rest.substr(dash + 1)) || pid_text.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
    if (pid == ::getpid()) continue;
    if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;  // writer may still run
    std::error_code rm;
    if (it->is_regular_file(rm) && fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

IoResult<> validate_question_id(std::string_view id) {
  const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (ok) return {};
  return fail(IoError::invalid_input("非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：" +
                                     debug_text::quoted(id)));
}

IoResult<> validate_backup_timestamp(std::string_view ts) {
  if (ts.size() == 20 && is_digits(ts)) return {};
  return fail(IoError::invalid_input("非法备份时间戳（应为 20 位数字）：" + debug_text::quoted(ts)));
}

fs::path backup_dir(const fs::path& root, std::string_view qid) {
  return root / ".index" / "backup" / fs::path(std::string(qid));
}

fs::path backup_file(const fs::path& root, std::string_view qid, std::string_view ts) {
  return backup_dir(root, qid) / (std::string(ts) + ".lrq");
}

IoResult<std::optional<fs::path>> backup_question(const fs::path& root, std::string_view qid,
                                                  std::string_view previous) {
  TRY(validate_question_id(qid));
  if (previous.empty()) return std::optional<fs::path>{};
  const fs::path dir = backup_dir(root, qid);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(IoError::from_code(ec));
  // Never below the newest backup: after pruning frees an old name, a save in
  // the same second would otherwise take it and sort as the oldest, and the
  // next pruning would delete the newest history first.
  std::uint64_t secs = cloud_sync::now_secs();
  // increment(ec): a listing that fails half-way must not throw out of a save.
  for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() != 24 || !name.ends_with(".lrq")) continue;
    std::string_view ts = std::string_view(name).substr(0, 20);
    if (!validate_backup_timestamp(ts)) continue;
    std::uint64_t taken = 0;
    auto [end, parsed] = std::from_chars(ts.data(), ts.data() + ts.size(), taken);
    if (parsed == std::errc() && taken < UINT64_MAX) secs = std::max(secs, taken + 1);
  }
  fs::path file;
  int raw = -1;
  for (;; ++secs) {
    file = dir / fmt::format("{:020}.lrq", secs);
    raw = open_new(file);
    if (raw >= 0) break;
    if (errno != EEXIST) return fail(IoError::from_errno(errno));
  }
  TRY(fill_new_file(raw, file, previous, false));  // backups go without a device flush
  TRY(prune_question_backups(root, qid));
  return std::optional<fs::path>{file};
}

IoResult<> prune_question_backups(const fs::path& root, std::string_view qid) {
  TRY(validate_question_id(qid));
  bool missing = false;
  const auto entries = TRY(list_backup_entries(backup_dir(root, qid), &missing));
  if (missing) return {};

  struct Candidate {
    bool good;
    fs::path path;
  };
  std::vector<fs::path> paths;
  for (const auto& p : entries) {
    const std::string name = p.filename().native();
    if (!utf8::is_valid(name) || name.size() < 4 || !name.ends_with(".lrq")) continue;
    if (!validate_backup_timestamp(std::string_view(name).substr(0, name.size() - 4))) continue;
    paths.push_back(p);
  }
  if (paths.size() <= kBackupsKept) return {};

  std::vector<Candidate> left;
  for (const auto& p : paths) {
    if (!is_corrupt_backup(p)) {
      left.push_back({true, p});
      continue;
    }
    const std::string name = p.filename().native();
    auto moved = quarantine_backup(root, qid, std::string_view(name).substr(0, 20));
    if (moved) continue;
    log::warn("lorvix::save", "[prune_question_backups] quarantine 失败：" + moved.error().message);
    left.push_back({false, p});
  }
  if (left.size() <= kBackupsKept) return {};
  std::sort(left.begin(), left.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.good, a.path) < std::tie(b.good, b.path);
  });
  for (std::size_t i = 0; i + kBackupsKept < left.size(); ++i) remove_quietly(left[i].path);
  return {};
}

IoResult<fs::path> quarantine_backup(const fs::path& root, std::string_view qid, std::string_view ts) {
  TRY(validate_question_id(qid));
  TRY(validate_backup_timestamp(ts));
  const fs::path dir = root / ".index" / "corrupt" / fs::path(std::string(qid));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(IoError::from_code(ec));
  const fs::path to = dir / (std::string(ts) + ".lrq");
  if (::rename(backup_file(root, qid, ts).c_str(), to.c_str()) != 0)
    return fail(IoError::from_errno(errno));
  return to;
}

IoResult<std::vector<std::string>> list_question_revisions(const fs::path& root, std::string_view qid) {
  TRY(validate_question_id(qid));
  bool missing = false;
  const auto entries = TRY(list_backup_entries(backup_dir(root, qid), &missing));
  std::vector<std::string> out;
  for (const auto& p : entries) {
    const std::string name = p.filename().native();
    if (name.size() != 24 || !name.ends_with(".lrq") || !is_digits(std::string_view(name).substr(0, 20)))
      continue;
    if (is_corrupt_backup(p)) continue;
    out.push_back(name.substr(0, 20));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

IoResult<WriteIfUnchangedOutcome> write_if_unchanged(const fs::path& target, std::string_view bytes,
                                                     std::string_view expected_hash) {
  const fs::path tmp = TRY(write_tmp_synced(target, bytes));
  auto current = read_text(target);
  if (!current) {
    remove_quietly(tmp);
    return fail(std::move(current).error());
  }
  std::string found = cloud_sync::hash::source_hash(*current);
  if (found != expected_hash) {
    remove_quietly(tmp);
    return WriteIfUnchangedOutcome{.written = false, .found_hash = std::move(found)};
  }
  if (auto r = rename_synced(tmp, target); !r) {
    remove_quietly(tmp);
    return fail(std::move(r).error());
  }
  return WriteIfUnchangedOutcome{.written = true};
}

IoResult<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail(IoError::from_errno(errno));
  std::string out;
  TRY(read_chunks(fd.fd, [&](std::string_view chunk) -> IoResult<> {
    out.append(chunk);
    return {};
  }));
  return out;
}

IoResult<std::string> read_text(const fs::path& path) {
  std::string bytes = TRY(read_file(path));
  if (!utf8::is_valid(bytes)) return fail(IoError::invalid_data("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace lorvix::save
