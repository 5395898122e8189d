/*
 * Takes the lock file of a build directory so that one process at a time renders into it.
 * acquire_exam_lock opens the file, takes the operating system's lock and then still reads what
 * the previous holder left, since a file not marked version 2 may belong to a render that does not
 * hold that lock. Once that is settled it replaces the content with its own version and pid. The
 * order matters: the text may be rewritten only after both the lock and the old content allow it.
 */
#include "app/exam/render_lock.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::exam::render {

namespace {

constexpr std::string_view kLogTarget = "lorvix::exam::render";

// Trimmed, an optional leading "+", then decimal digits that fit 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  text = utf8::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // from_chars stops at the first character that is not a digit, so the end is compared too: "12x"
  // gives nothing, and neither does 4294967296, which overflows 32 bits.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Finds the first line that starts with `key` and has a readable number; a line with an unreadable
// one is passed over. In "version=2\npid=41\n" the search for "pid=" skips line one, goes on at
// offset 10 and returns 41.
std::optional<std::uint32_t> first_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    if (line.starts_with(key)) {
      if (auto v = parse_u32(line.substr(key.size()))) return v;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string_view state_word(ProcessState state) { return state == ProcessState::Alive ? "alive" : "unknown"; }

// Who holds the lock, from the snapshot taken before trying it.
std::string holder(const std::optional<LockMetadata>& snapshot) {
  if (!snapshot || !snapshot->pid) return "pid=unknown, unknown";
  const std::uint32_t pid = *snapshot->pid;
  const ProcessState state = process_state(pid);
  // The lock is held, yet the pid in the file is not running, so the number cannot be naming the
  // holder and the message marks it as stale.
  if (state == ProcessState::Gone) return fmt::format("pid={}, stale-snapshot", pid);
  return fmt::format("pid={}, {}", pid, state_word(state));
}

}  // namespace

os::IoResult<LockMetadata> read_lock_metadata(int fd) {
  std::string bytes;
  char buf[4096];
  off_t offset = 0;
  while (true) {
    // pread takes its own offset, so the function can be called repeatedly on one descriptor and
    // starts at the beginning each time.
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os::IoError::from_errno(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  if (!utf8::is_valid(bytes)) return fail(os::IoError::invalid_data("stream did not contain valid UTF-8"));
  // The length lets the caller tell an empty file from one with text but no pid.
  return LockMetadata{first_value(bytes, "version="), first_value(bytes, "pid="), bytes.size()};
}

ProcessState process_state(std::uint32_t pid) {
  const auto signed_pid = static_cast<std::int32_t>(pid);
  // kill treats 0 and negative numbers as process groups, not single processes. Values above
  // 2147483647 turn negative in the cast and end here as well.
  if (signed_pid <= 0) return ProcessState::Gone;
  // Signal 0 delivers nothing and just checks that the process exists. EPERM below also means that
  // it exists, but belongs to someone else.
  if (::kill(signed_pid, 0) == 0) return ProcessState::Alive;
  if (errno == ESRCH) return ProcessState::Gone;
  if (errno == EPERM) return ProcessState::Alive;
  return ProcessState::Undetermined;
}

Result<ExamLock, CodedError> acquire_exam_lock(const fs::path& output_dir) {
  const fs::path lock_path = output_dir / kLockFileName;
  const std::string lp = lock_path.string();
  const std::string dir = output_dir.string();

  auto lock = os::FileLock::open(lock_path, {.mode = 0666, .follow_links = false});
  if (!lock)
    return fail(CodedError::bracket("E-CMD-IO", fmt::format("打开锁文件 {} 失败: {}", lp, lock.error().message)));
  const int fd = lock->fd();

  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(CodedError::bracket("E-CMD-IO", fmt::format("检查锁文件 {} 失败: {}", lp, os::errno_text(errno))));
  // With a second name for the same file, the truncation below would also wipe what is seen under
  // that name. fstat looks at the opened file itself, not at whatever the path names by now.
  if (st.st_nlink >= 2)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("锁文件 {} 不能是硬链接（link count={}）", lp, st.st_nlink)));

  std::optional<LockMetadata> snapshot;
  // A failed read is ignored here because the snapshot serves just the wording of the conflict
  // message.
  if (auto read = read_lock_metadata(fd)) snapshot = *read;

  auto taken = lock->try_lock();
  if (!taken)
    return fail(CodedError::bracket("E-CMD-IO", fmt::format("占用锁文件 {} 失败: {}", lp, taken.error().message)));
  // Two levels: an error means that the attempt itself failed, while a false value means that
  // someone else holds the lock.
  if (!*taken)
    return fail(CodedError::bracket(
        "E-CMD-CONFLICT", fmt::format("build dir {} 已被另一渲染占用(锁文件 {}, {})", dir, lp, holder(snapshot))));

  // Read again under the lock, as another holder may have rewritten the file since the snapshot.
  // Here a failure does stop the takeover, and the old content stays untouched.
  auto previous = read_lock_metadata(fd);
  if (!previous)
    return fail(CodedError::bracket("E-CMD-IO", fmt::format("已占用锁文件但读取旧元数据 {} 失败，已保守停止接管: {}",
                                                            lp, previous.error().message)));
  // A version 2 writer holds the lock while it works, so having the lock proves it has finished
  // and its pid needs no check. A missing version also enters this branch. There "pid=41" is
  // refused while 41 runs and taken over once it is gone, text without a pid is refused, and an
  // empty file, such as a new one, passes.
  if (previous->version != 2u) {
    if (previous->pid) {
      const std::uint32_t pid = *previous->pid;
      // This process's own number counts as gone; process_state would report it alive and the
      // leftover file would block the render.
      const ProcessState state = pid == static_cast<std::uint32_t>(::getpid()) ? ProcessState::Gone : process_state(pid);
      if (state != ProcessState::Gone)
        return fail(CodedError::bracket(
            "E-CMD-CONFLICT",
            fmt::format("build dir {} 可能被旧版渲染占用(锁文件 {}, legacy pid={}, {})。请退出所有 Lorvix "
                        "渲染进程后重试；仅在确认没有渲染运行时，才检查该路径的遗留锁元数据",
                        dir, lp, pid, state_word(state))));
      if (previous->length > 0)
        log::info(kLogTarget, "接管未持有 OS 锁的遗留渲染锁", {{"lock_path", lp}, {"previous_pid", pid}});
    } else if (previous->length > 0) {
      return fail(CodedError::bracket(
          "E-CMD-CONFLICT",
          fmt::format("build dir {} 存在无法判定持有者的旧版锁文件(锁文件 {}, legacy pid=unknown)。请退出所有 "
                      "Lorvix 渲染进程后重试",
                      dir, lp)));
    }
  }

  auto write_failed = [&](int err) {
    return fail(CodedError::bracket("E-CMD-IO", fmt::format("写锁文件 {} 失败: {}", lp, os::errno_text(err))));
  };
  // Emptied first so that a longer old text leaves no tail behind the new one. A process that
  // looks in before the write finds no pid and reports the holder as unknown.
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return write_failed(errno);
  }
  // ftruncate does not move the file position, and writing from a later one would put zero bytes
  // before the text.
  if (::lseek(fd, 0, SEEK_SET) < 0) return write_failed(errno);
  if (auto w = os::write_all(fd, fmt::format("version=2\npid={}\n", ::getpid())); !w)
    return fail(CodedError::bracket("E-CMD-IO", fmt::format("写锁文件 {} 失败: {}", lp, w.error().message)));
  // Ownership of the lock moves to the caller with the ExamLock.
  return ExamLock{std::move(*lock)};
}

}  // namespace lorvix::exam::render
