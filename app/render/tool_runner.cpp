/*
 * Runs one external program under a time limit, collects what it writes, and extracts diagnostics
 * from that text. Two threads drain the child's output pipes while the calling thread waits for
 * its exit or the deadline. A third pipe carries no data: closing its write end tells both threads
 * to give up. After a normal exit the threads are joined before their strings are moved out. The
 * remaining functions only work on text: they shorten output, pick out TeX error lines, and
 * separate the lines about refused files.
 */
#include "app/render/tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/base/os/unique_fd.hpp"
#include "app/base/os/file.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::render {
namespace {

constexpr std::size_t kTailBytes = 1500;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

struct Pipe {
  os::UniqueFd read, write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of the child, and out of programs other threads
  // start meanwhile; the copies made by dup2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{os::UniqueFd(fds[0]), os::UniqueFd(fds[1])};
}

// Reads `fd` to its end, or until `stop` becomes readable: after a kill the
// output is dropped, so nothing that still holds the pipe may keep us here.
void drain(os::UniqueFd fd, int stop, std::string& out) {
  char buf[65536];
  pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the data, so a stop wins even while output is waiting. Closing the other end
    // raises a hang-up, which poll reports although only POLLIN was asked for.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The two reader threads of one run.
class Readers {
 public:
  Readers(os::UniqueFd out, os::UniqueFd err, os::UniqueFd stop_read, os::UniqueFd stop_write)
      : stop_read_(std::move(stop_read)), stop_write_(std::move(stop_write)) {
    // The threads hold references to out_ and err_ and the raw stop descriptor, so the object must
    // stay in place and outlive both; hence the deleted copies and the joining destructor.
    out_thread_ = std::thread(drain, std::move(out), stop_read_.get(), std::ref(out_));
    err_thread_ = std::thread(drain, std::move(err), stop_read_.get(), std::ref(err_));
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { stop_and_join(); }

  // Until both pipes reach their end.
  void join() {
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }
  void stop_and_join() {
    stop_write_.reset();  // wakes both readers
    join();
  }
  std::string& out() { return out_; }
  std::string& err() { return err_; }

 private:
  os::UniqueFd stop_read_, stop_write_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Blocked and ignored signals pass through exec, so without this a tool could inherit a setting
// made for the host, such as an ignored SIGPIPE.
class SpawnAttr {
 public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    // The child starts with no blocked and no ignored signals, whatever
    // this process has set up for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string ToolError::text() const {
  switch (kind) {
    case Kind::cannot_start: return fmt::format("无法启动 {}: {}", label, detail);
    case Kind::sandbox_unavailable: return std::string(kSandboxUnavailable) + detail;
    case Kind::failed: return detail;
  }
  return detail;
}

bool ProcessOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ProcessOutput::status_text() const {
  if (WIFEXITED(wait_status)) return fmt::format("退出码 {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("信号 {}", WTERMSIG(wait_status));
  return fmt::format("等待状态 {}", wait_status);
}

Result<ProcessOutput, ToolError> run_command_with_timeout(const sandbox::Command& command, std::string_view label,
                                                          const fs::path& message_dir, std::chrono::nanoseconds limit) {
  auto cannot_start = [&](int err) {
    return fail(ToolError{{}, ToolError::Kind::cannot_start, os::errno_text(err), std::string(label)});
  };
  auto out = make_pipe();
  auto err = make_pipe();
  auto stop = make_pipe();
  if (!out || !err || !stop) return cannot_start(errno);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
  if (!command.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd.c_str());
  SpawnAttr attr;

  std::vector<std::string> env_text;
  env_text.reserve(command.env.size());
  // All strings are built before pointers into them are taken, since a growing vector would move
  // them. The child sees only these variables, none from this process.
  for (const auto& [name, value] : command.env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, command.program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
      rc != 0) {
    return cannot_start(rc);
  }
  // The parent's write ends must go, or the readers would never see end of file and join would
  // wait forever.
  out->write.reset();
  err->write.reset();

  std::optional<Readers> readers;
  try {
    readers.emplace(std::move(out->read), std::move(err->read), std::move(stop->read), std::move(stop->write));
  } catch (const std::system_error& e) {
    kill_and_reap(pid);
    return fail(ToolError::failed(fmt::format("无法读取 {} 的输出：{}", label, e.what())));
  }

  // Woken the moment the child ends; without pidfds, polled every 10 ms.
  const os::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool timed_out = false;
  while (true) {
    // Asked before the clock is checked, so a child that has already ended counts as finished even
    // past the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_and_reap(pid);
      return fail(ToolError::failed(fmt::format("读取 {} 状态失败：{}", label, os::errno_text(e))));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      pid_t w;
      while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (w < 0) return fail(ToolError::failed(fmt::format("终止 {} 失败：{}", label, os::errno_text(errno))));
      timed_out = true;
      break;
    }
    if (exited) {
      // Rounded up so that 0.4 ms left does not become a zero wait. The lower bound of 1 covers a
      // deadline that passed since the check, as a negative value would make poll wait without
      // end; the upper bound keeps the value within int. With 150 s left the loop waits about 60,
      // 60 and 30 s.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{exited.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 60'000)));
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  // Returning destroys `readers`, which stops both threads at once instead of waiting for end of
  // output.
  if (timed_out) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return fail(ToolError::failed(fmt::format("{} 工具超时（超过 {} ms）; cwd={}", label, ms, message_dir.string())));
  }
  readers->join();
  return ProcessOutput{status, std::move(readers->out()), std::move(readers->err())};
}

std::string diag_tail(std::string_view bytes) {
  std::string text = utf8::to_valid_lossy(bytes);
  if (text.size() <= kTailBytes) return text;
  // The size is taken after the conversion, which can lengthen the text. With 1600 bytes the cut
  // starts at 100 and moves forward over continuation bytes (10xxxxxx), so the result may be
  // slightly under 1500 bytes.
  std::size_t start = text.size() - kTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

std::string diag_from_output(const ProcessOutput& output) {
  std::string err = diag_tail(output.stderr_bytes);
  if (!utf8::trim(err).empty()) return err;
  return diag_tail(output.stdout_bytes);
}

// The results are views into `text`, which must outlive them.
std::vector<std::string_view> tex_error_lines(std::string_view text, std::size_t max) {
  std::vector<std::string_view> out;
  lines::Splitter split(text);
  while (out.size() < max) {
    auto line = split.next();
    if (!line) break;
    const std::string_view l = lines::strip_cr(*line);
    if (l.starts_with('!')) out.push_back(l);
  }
  return out;
}

namespace {

constexpr std::string_view kRefusals[][2] = {{"Not reading from ", " (openin_any = "},
                                             {"Not writing to ", " (openout_any = "}};

// The file a refusal line names; none for another line.
std::optional<std::string_view> refused_file(std::string_view line) {
  for (const auto& [lead, tail] : kRefusals) {
    const auto at = line.find(lead);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = line.substr(at + lead.size());
    // Searched from the end, so a file name containing the same words is kept whole.
    const auto end = rest.rfind(tail);
    if (end != std::string_view::npos) return rest.substr(0, end);
  }
  return std::nullopt;
}

// The name as the document wrote it: a folder of \graphicspath joined with
// a doubled slash.
std::string without_doubled_slashes(std::string_view file) {
  std::string out;
  for (char c : file)
    if (c != '/' || !out.ends_with('/')) out += c;
  return out;
}

// The path without the extension of its last name, if it has one.
std::string_view without_extension(std::string_view file) {
  const auto dot = file.rfind('.');
  const auto slash = file.rfind('/');
  // A dot right after the slash begins a hidden name, not an extension: in "a/.bb" the slash is at
  // 1 and the dot at 2, below 3, so nothing is cut, while "a/x.bb" gives "a/x".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash + 2)) return file;
  return file.substr(0, dot);
}

// Whether TeX tried `file` for the picture the document named `named`: it
// tries the name under every extension it knows after the name itself, and
// the name's own extension replaced (a bounding box ".bb").
bool tried_for(std::string_view file, std::string_view named) {
  const std::string_view stem = without_extension(file);
  // With "fig" named, "fig.pdf" matches by its stem; with "fig.png" named, "fig.bb" matches
  // because both stems are "fig". A file without an extension matches only an identical name.
  return file == named || (stem != file && (stem == named || stem == without_extension(named)));
}

}  // namespace

std::vector<std::string> refused_opens(std::string_view stderr_text) {
  std::vector<std::string> out;
  lines::Splitter split(stderr_text);
  while (auto line = split.next()) {
    auto refused = refused_file(lines::strip_cr(*line));
    if (!refused) continue;
    std::string file = without_doubled_slashes(*refused);
    const bool known = std::any_of(out.begin(), out.end(),
                                   [&](const std::string& named) { return tried_for(file, named); });
    // Only the first name of a group is stored and later ones are compared with it, so "img//a",
    // "img/a.pdf" and "img/a.png" give just "img/a".
    if (!known) out.push_back(std::move(file));
  }
  return out;
}

std::string without_refused_opens(std::string_view stderr_text) {
  std::string out;
  lines::Splitter split(stderr_text);
  while (auto line = split.next()) {
    if (refused_file(lines::strip_cr(*line))) continue;
    // The line is copied as it was split, so a carriage return stays; only the test above strips
    // it. The newline is added to each kept line, even a last one that had none.
    out += *line;
    out += '\n';
  }
  return out;
}

}  // namespace lorvix::render
