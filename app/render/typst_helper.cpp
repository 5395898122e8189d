/*
 * Compiles Typst documents in long-lived Node processes and turns their replies into an Output or
 * a Failure. run takes an idle Helper from the Pool, or has the pool's spawner thread fork one,
 * then exchange sends the framed request and collects the framed reply over three pipes. A helper
 * that answered in full goes back to the idle list; one that timed out or broke the protocol is
 * killed and reaped. While a request runs, its helper belongs to that call alone, and the pool
 * keeps just the pid. The idle and busy lists share one mutex, and the spawn queue has its own.
 */
#include "app/render/typst_helper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/unique_fd.hpp"
#include "app/base/resource_dirs.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::typst_helper {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "lorvix::typst_helper";
// 2 GiB, set in the child as both the soft and the hard limit.
constexpr rlim_t kAddressSpaceLimit = rlim_t{2} << 30;
// 512 MiB, checked against a reply frame's announced length before its body is awaited.
constexpr std::uint32_t kMaxFrame = 512u << 20;
constexpr std::size_t kStderrKept = 16 << 10;

using Fd = os::UniqueFd;

std::string errno_text(int err) { return std::strerror(err); }

// One helper process and the parent's ends of its three pipes.
struct Helper {
  // -1 once the process has been reaped, which makes a second kill_and_reap harmless and keeps a
  // reused pid from being signalled.
  pid_t pid = -1;
  Fd in, out, err;
  // Also decides how a death is reported: before this is set it counts as Unavailable, afterwards
  // as Aborted.
  bool ready = false;          // the helper announced itself after loading the engine
  std::string stderr_line;     // the unfinished line of its stderr
  std::string stderr_recent;   // the last of what it wrote there, for failure messages

  // Kills and reaps the process; returns how it ended.
  std::string kill_and_reap() {
    // kill with pid -1 would signal every process we may signal, and with 0 our whole process
    // group, so neither may get past here.
    if (pid <= 0) return {};
    ::kill(pid, SIGKILL);
    return reap();
  }
  std::string reap() {
    int status = 0;
    pid_t r;
    do {
      // Blocks until the process ends. Without WUNTRACED a stop is not reported, so the status is
      // either a signal or an exit code.
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid = -1;
    if (r < 0) return "未知状态";
    if (WIFSIGNALED(status)) return fmt::format("信号 {}", WTERMSIG(status));
    return fmt::format("退出码 {}", WEXITSTATUS(status));
  }
  ~Helper() { kill_and_reap(); }
};

void take_stderr(Helper& h, std::string_view chunk) {
  h.stderr_recent.append(chunk);
  // Keeps the newest 16,384 bytes: with 16,484 held, the first 100 go.
  if (h.stderr_recent.size() > kStderrKept) h.stderr_recent.erase(0, h.stderr_recent.size() - kStderrKept);
  h.stderr_line.append(chunk);
  std::size_t nl;
  // One chunk may finish several lines or none; what follows the last newline waits for the next
  // chunk.
  while ((nl = h.stderr_line.find('\n')) != std::string::npos) {
    std::string line = h.stderr_line.substr(0, nl);
    h.stderr_line.erase(0, nl + 1);
    if (!line.empty())
      log::warn(kLogTarget, fmt::format("[typst_helper] 辅助进程 {} 输出：{}", h.pid, utf8::to_valid_lossy(line)));
  }
  // A helper that writes without newlines would otherwise grow this buffer without end. The text
  // dropped here is not logged, but stderr_recent still holds its tail.
  if (h.stderr_line.size() > kStderrKept) h.stderr_line.clear();
}

// Reads what a helper that has ended left on stderr.
void drain_stderr(Helper& h) {
  // The pipe is non-blocking, so the loop ends at end of file and also when a surviving descendant
  // holds the write end open with nothing left to read.
  char buf[4096];
  ssize_t r;
  while ((r = ::read(h.err.get(), buf, sizeof buf)) > 0) take_stderr(h, std::string_view(buf, std::size_t(r)));
}

// The helpers' proxies point at a local port that is bound but never
// listened on, so a package download is refused at once and never leaves
// the machine.
class DeadPort {
 public:
  DeadPort() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, which asks the kernel for a free one; getsockname then tells which it
    // chose. If any step fails, the fallback port is kept.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s.get() >= 0 && ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
      socket_ = std::move(s);
    }
  }
  // Port 9 (discard) is the fallback: nothing listens there on a workstation.
  int port() const { return port_; }

 private:
  // Keeps the port bound as long as the pool exists, so that no other program takes it over and
  // starts listening there.
  Fd socket_;
  int port_ = 9;
};

// Shared by the caller in start and the spawner thread; the promise carries the helper or the
// failure back.
struct SpawnJob {
  Location location;
  std::promise<Result<std::unique_ptr<Helper>, Failure>> result;
};

Failure unavailable(std::string message) { return Failure{Failure::Kind::Unavailable, {}, std::move(message), {}}; }

// Runs in the spawner thread (see Pool): the parent-death signal belongs to
// the thread that forks, so that thread must live as long as the process.
Result<std::unique_ptr<Helper>, Failure> spawn(const Location& loc, int dead_port) {
  fs::path script = loc.worker_dir / "worker.mjs";
  // The error-code overloads do not throw, and a missing file just gives false. Checking here
  // yields a message naming the file, whereas a failed execve in the child would show as a bare
  // exit code 127.
  std::error_code ec;
  if (!fs::is_regular_file(loc.node, ec))
    return fail(unavailable(fmt::format("找不到 Node 可执行文件 {}", loc.node.string())));
  if (!fs::is_regular_file(script, ec))
    return fail(unavailable(fmt::format("找不到 Typst 辅助程序 {}", script.string())));
  if (!fs::is_regular_file(loc.faketime, ec))
    return fail(unavailable(fmt::format("找不到 libfaketime {}", loc.faketime.string())));

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  const std::string proxy = fmt::format("http://127.0.0.1:{}", dead_port);
  // The complete environment of the child: execve gets this list alone, so nothing is inherited
  // from the parent's variables.
  std::vector<std::string> env_strings = {
      "HOME=/proc/lorvix-typst-home",
      "XDG_CACHE_HOME=/proc/lorvix-typst-home/cache",
      "XDG_DATA_HOME=/proc/lorvix-typst-home/data",
      "TYPST_PACKAGE_PATH=/proc/lorvix-typst-home/packages",
      "TYPST_PACKAGE_CACHE_PATH=/proc/lorvix-typst-home/package-cache",
      "http_proxy=" + proxy,
      "https_proxy=" + proxy,
      "HTTP_PROXY=" + proxy,
      "HTTPS_PROXY=" + proxy,
      "ALL_PROXY=" + proxy,
      "all_proxy=" + proxy,
      // glibc's per-thread arenas would reserve most of the address-space
      // limit before the fonts are mapped.
      "MALLOC_ARENA_MAX=2",
      "LANG=C.UTF-8",
      "TZ=UTC",
      "LD_PRELOAD=" + loc.faketime.string(),
      "FAKETIME=2026-01-01 12:00:00",
      "DONT_FAKE_MONOTONIC=1",
      "FAKETIME_DONT_FAKE_MONOTONIC=1",
  };
  // These pointers lead into env_strings, which must not change or go away before execve.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string node = loc.node.string();
  std::string script_s = script.string();
  std::vector<char*> argv{node.data(), script_s.data(), nullptr};

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of programs started by other threads, where a stray write
  // end would hide the helper's end of file. The dup2 copies in the child do not carry the flag.
  // Each pair is wrapped at once, so an early return closes it.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(unavailable("创建管道失败：" + errno_text(errno)));
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(unavailable("创建管道失败：" + errno_text(errno)));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(unavailable("创建管道失败：" + errno_text(errno)));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  // Taken before the fork so that the child can compare it with its own view of its parent.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(unavailable("启动 Typst 辅助进程失败：" + errno_text(errno)));
  if (pid == 0) {
    ::dup2(in_r.get(), 0);
    ::dup2(out_w.get(), 1);
    ::dup2(err_w.get(), 2);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    rlimit as{kAddressSpaceLimit, kAddressSpaceLimit};
    ::setrlimit(RLIMIT_AS, &as);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after prctl. If the parent died between fork and
    // prctl, getppid has already changed and the child must leave by itself.
    if (::getppid() != parent) ::_exit(127);
    if (::chdir("/") != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Only the parent's ends move into the Helper. The child's three ends close here on return; a
  // kept write end of stdout would stop the parent from ever seeing end of file.
  auto h = std::make_unique<Helper>();
  h->pid = pid;
  h->in = std::move(in_w);
  h->out = std::move(out_r);
  h->err = std::move(err_r);
  // exchange serves all three pipes from one thread, so no read or write may block. The child's
  // ends are separate open files and stay blocking.
  for (int fd : {h->in.get(), h->out.get(), h->err.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return h;
}

// The process-wide helpers and the thread that starts them.
class Pool {
 public:
  Pool() : spawner_([this] { spawn_loop(); }) {}
  // Jobs already queued are still served before the spawner leaves. After the join the members go,
  // and each idle Helper kills and reaps its process in its destructor.
  ~Pool() {
    {
      std::lock_guard lock(spawn_mutex_);
      stopping_ = true;
    }
    spawn_cv_.notify_all();
    // Must come before the members are destroyed, since the thread uses the queue and the port,
    // and destroying a joinable thread ends the program.
    spawner_.join();
  }

  std::unique_ptr<Helper> take_idle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    // Last in, first out: the helper used most recently is taken first.
    auto h = std::move(idle_.back());
    idle_.pop_back();
    return h;
  }

  void give_back(std::unique_ptr<Helper> h) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(h));
  }

  // Queues a job and blocks until the spawner has answered it. The new pid is noted as busy here,
  // while a helper taken from the idle list is noted by run.
  Result<std::unique_ptr<Helper>, Failure> start(const Location& loc) {
    auto job = std::make_shared<SpawnJob>();
    job->location = loc;
    auto future = job->result.get_future();
    {
      std::lock_guard lock(spawn_mutex_);
      // Tested under the lock that guards the queue, so no job can slip in after the loop has seen
      // the stop and left.
      if (stopping_) return fail(unavailable("进程正在退出"));
      jobs_.push_back(job);
    }
    spawn_cv_.notify_one();
    // No lock is held while waiting, so other threads can still take and return helpers.
    auto r = future.get();
    if (r) {
      std::lock_guard lock(mutex_);
      busy_pids_.push_back((*r)->pid);
    }
    return r;
  }

  void forget_busy(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(busy_pids_, pid);
  }
  void note_busy(pid_t pid) {
    std::lock_guard lock(mutex_);
    busy_pids_.push_back(pid);
  }

  // A snapshot: a listed process may end at any time after the lock is released.
  std::vector<pid_t> pids() {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> out = busy_pids_;
    for (auto& h : idle_) out.push_back(h->pid);
    return out;
  }

 private:
  void spawn_loop() {
    for (;;) {
      std::shared_ptr<SpawnJob> job;
      {
        std::unique_lock lock(spawn_mutex_);
        spawn_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Reached with an empty queue only when stopping. With jobs left the loop goes on, so
        // their callers do not wait for an answer that never comes.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Done outside the lock, so callers can queue more jobs while a process is being started.
      job->result.set_value(spawn(job->location, dead_port_.port()));
    }
  }

  DeadPort dead_port_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Helper>> idle_;  // guarded by mutex_
  std::vector<pid_t> busy_pids_;               // guarded by mutex_

  std::mutex spawn_mutex_;
  std::condition_variable spawn_cv_;
  std::deque<std::shared_ptr<SpawnJob>> jobs_;  // guarded by spawn_mutex_
  bool stopping_ = false;                       // guarded by spawn_mutex_
  std::thread spawner_;                         // last: starts after the rest is built
};

// Built on first use, which also starts the spawner thread, and destroyed at process exit.
Pool& pool() {
  static Pool p;
  return p;
}

// Eof means the helper closed its output or a pipe failed; Broken means a bad frame, bad JSON or a
// failed poll.
enum class Io : std::uint8_t { Message, Eof, TimedOut, Broken };

// One message: a JSON frame and the raw frames it announces ("attachments").
struct IoResult {
  Io kind;
  json header;
  std::vector<std::string> attachments;
  // Filled for Broken only; for Eof the helper's exit status is the explanation.
  std::string detail;
};

// Reads a big-endian length and needs at least 4 bytes. The casts through uint8_t stop bytes from
// 0x80 up being sign-extended. Example: 00 00 01 02 gives 1 * 256 + 2 = 258.
std::uint32_t frame_length(std::string_view at) {
  return (std::uint32_t(std::uint8_t(at[0])) << 24) | (std::uint32_t(std::uint8_t(at[1])) << 16) |
         (std::uint32_t(std::uint8_t(at[2])) << 8) | std::uint32_t(std::uint8_t(at[3]));
}

// The mirror of frame_length: a 258-byte body gets the prefix 00 00 01 02. The body must be
// shorter than 4 GiB, because the length has 32 bits.
void append_frame(std::string& out, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += body;
}

// Blocks SIGPIPE on this thread while it talks to a helper that may have
// died: the write then fails with EPIPE instead of ending the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before is someone else's and must still be there afterwards.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE raised by our own writes has to be consumed before the old mask returns, or it
    // would be delivered then and could end the process. The zero timeout makes sigtimedwait
    // return at once.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

// Writes `request` and reads one message, serving stderr meanwhile, until
// the deadline. The ready message a new helper sends first is consumed here.
IoResult exchange(Helper& h, std::string_view request, Clock::time_point deadline) {
  // Request, reply and stderr are served in one loop. If the request were written to the end
  // first, a helper blocked on a full output pipe would stop reading, and both sides would wait
  // for each other.
  SigpipeBlock no_sigpipe;
  std::size_t written = 0;
  std::string in;
  std::size_t consumed = 0;  // bytes of `in` already taken as frames
  std::optional<json> header;
  std::size_t wanted = 0;
  std::vector<std::string> attachments;
  std::string buf(1 << 16, '\0');
  for (;;) {
    // Takes every complete frame already buffered before the deadline is checked, so a reply that
    // has fully arrived is returned even when time has just run out.
    while (in.size() - consumed >= 4) {
      std::uint32_t len = frame_length(std::string_view(in).substr(consumed));
      if (len > kMaxFrame) return {Io::Broken, {}, {}, fmt::format("回复帧过大（{} 字节）", len)};
      // A frame announcing 10 bytes needs 14 with its prefix; with 13 buffered, nothing is
      // consumed and the loop reads on.
      if (in.size() - consumed < 4 + std::size_t(len)) break;
      std::string_view body = std::string_view(in).substr(consumed + 4, len);
      consumed += 4 + std::size_t(len);
      if (header) {
        attachments.emplace_back(body);
      } else {
        // With exceptions off, malformed text parses to a discarded value, which is not an object,
        // so the next check catches both cases.
        json j = json::parse(body, nullptr, false);
        if (!j.is_object()) return {Io::Broken, {}, {}, "回复不是 JSON 对象"};
        // The first object from a new helper is taken as its announcement whatever it contains;
        // the real reply starts with the next frame.
        if (!h.ready) {
          h.ready = true;
          continue;
        }
        wanted = j.value("attachments", std::size_t{0});
        header = std::move(j);
      }
      // Tested after each frame, so a header announcing no attachments completes the message by
      // itself, and one announcing 1 does so after the following frame.
      if (header && attachments.size() == wanted) return {Io::Message, std::move(*header), std::move(attachments), {}};
    }
    // Erasing shifts the remaining bytes, so it waits until more than 1 MiB has been consumed
    // instead of running after each small frame.
    if (consumed > (1u << 20)) {
      in.erase(0, consumed);
      consumed = 0;
    }
    auto now = Clock::now();
    if (now >= deadline) return {Io::TimedOut, {}, {}, {}};
    // The cast rounds down, so 0.4 ms left would become 0 and make poll spin until the deadline;
    // adding 1 makes it wait instead.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[3] = {{h.out.get(), POLLIN, 0}, {h.err.get(), POLLIN, 0}, {-1, POLLOUT, 0}};
    // poll skips an entry whose fd is -1. Once the request is out, the input pipe must not be
    // watched, since it would report writable on every round.
    if (written < request.size()) fds[2].fd = h.in.get();
    // The cap keeps the value within int; after a minute without events the loop simply computes
    // the remaining time again.
    int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Io::Broken, {}, {}, "poll: " + errno_text(errno)};
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t r = ::read(h.err.get(), buf.data(), buf.size());
      if (r > 0) take_stderr(h, std::string_view(buf.data(), std::size_t(r)));
    }
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      // A write may take only part of the request, and the rest follows in later rounds. If the
      // helper has closed its input, this fails with EPIPE and ends as Eof.
      ssize_t w = ::write(h.in.get(), request.data() + written, request.size() - written);
      if (w > 0) written += std::size_t(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) return {Io::Eof, {}, {}, {}};
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Read straight into the buffer's tail: replies carry whole PDFs.
      const std::size_t old = in.size();
      // Grows by 256 KiB, then shrinks to what was read. A failed read counts as 0 bytes and
      // restores the old size.
      in.resize(old + (1 << 18));
      ssize_t r = ::read(h.out.get(), in.data() + old, 1 << 18);
      in.resize(old + std::size_t(std::max<ssize_t>(r, 0)));
      // A complete reply would already have been returned at the top of the loop, so an end here
      // means that the message is missing or cut short.
      if (r == 0) return {Io::Eof, {}, {}, {}};
      if (r < 0 && errno != EAGAIN && errno != EINTR) return {Io::Eof, {}, {}, {}};
    }
  }
}

std::vector<Diagnostic> diagnostics_of(const json& list) {
  std::vector<Diagnostic> out;
  // A missing list arrives as null or an empty array; both give no diagnostics.
  if (!list.is_array()) return out;
  for (const auto& d : list) {
    Diagnostic diag;
    diag.severity = d.value("severity", "");
    diag.path = d.value("path", "");
    diag.message = d.value("message", "");
    if (auto r = d.find("range"); r != d.end() && r->is_object()) {
      auto at = [&](const char* end, const char* key) { return r->at(end).value(key, 0u); };
      diag.range = Range{at("start", "line"), at("start", "character"), at("end", "line"), at("end", "character")};
    }
    out.push_back(std::move(diag));
  }
  return out;
}

// Accepts exactly 32 lowercase hex digits, 4 bits each, which fill the 128 bits without overflow.
// Each digit shifts the value left by 4: "1f" adds 1, then makes 1 * 16 + 15 = 31. Uppercase is
// refused.
std::optional<PageHash> parse_hash(const json& j) {
  if (!j.is_string()) return std::nullopt;
  const std::string& s = j.get_ref<const std::string&>();
  if (s.size() != 32) return std::nullopt;
  PageHash v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | PageHash(d);
  }
  return v;
}

// Sorts the reply into a result or a kind of failure. It needs io writable because the PDF bytes
// are moved out of it instead of copied.
Result<Output, Failure> read_reply(IoResult& io) {
  const json& reply = io.header;
  Output out;
  out.warnings = diagnostics_of(reply.value("warnings", json::array()));
  // A reply without "ok" counts as a failure, and one without a stage as a compile failure.
  if (!reply.value("ok", false)) {
    std::string stage = reply.value("stage", "compile");
    // A panic comes before the stage: even at the export stage it is Aborted, not ExportFailed.
    if (reply.contains("panic"))
      return fail(Failure{Failure::Kind::Aborted, stage, reply.value("panic", ""), {}});
    if (stage == "export") return fail(Failure{Failure::Kind::ExportFailed, stage, reply.value("message", ""), {}});
    if (stage == "compile")
      return fail(Failure{Failure::Kind::CompileErrors, stage, {}, diagnostics_of(reply.value("diagnostics", json()))});
    return fail(Failure{Failure::Kind::Aborted, stage, reply.value("message", ""), {}});
  }
  out.page_count = reply.value("pageCount", std::size_t{0});
  if (auto it = reply.find("pageHashes"); it != reply.end() && it->is_array()) {
    // All or nothing: if the third of 5 hashes is bad, the loop stops with 2, the sizes differ and
    // page_hashes stays empty. A partial list would not match the pages.
    std::vector<PageHash> hashes;
    for (const auto& h : *it) {
      auto v = parse_hash(h);
      if (!v) break;
      hashes.push_back(*v);
    }
    if (hashes.size() == it->size()) out.page_hashes = std::move(hashes);
  }
  if (reply.contains("pdfBytes")) {
    // The header's byte count has to agree with the single attached frame, so a short or missing
    // PDF is reported instead of returned.
    if (io.attachments.size() != 1 || io.attachments[0].size() != reply.value("pdfBytes", std::size_t{0}))
      return fail(Failure{Failure::Kind::ExportFailed, "export", "辅助进程返回的 PDF 不完整", {}});
    out.pdf = std::move(io.attachments[0]);
  }
  return out;
}

// The request message: its JSON frame, then each file's bytes as a frame.
std::string request_message(const Request& r) {
  json sources = json::array();
  for (const auto& [path, text] : r.sources) sources.push_back({{"path", path}, {"text", text}});
  json files = json::array();
  // The JSON names just the size of each file. The bytes follow as raw frames in the same order,
  // which is what ties a frame to its path.
  for (const auto& [path, bytes] : r.files) files.push_back({{"path", path}, {"bytes", bytes.size()}});
  json j{{"op", "compile"},
         {"fonts", {{"key", r.fonts.key}, {"paths", r.fonts.dirs}}},
         {"liveFonts", r.live_font_keys},
         {"main", r.main_path},
         {"sources", std::move(sources)},
         {"files", std::move(files)},
         {"pdf", r.want_pdf},
         {"pageHashes", r.want_page_hashes},
         {"creationTimestamp", r.creation_timestamp}};
  std::string out;
  // The replace handler substitutes invalid UTF-8 in the strings, where the default would throw.
  append_frame(out, j.dump(-1, ' ', false, json::error_handler_t::replace));
  for (const auto& [path, bytes] : r.files) append_frame(out, bytes);
  return out;
}

}  // namespace

Location default_location() {
  return Location{resource_dirs::node_binary(), resource_dirs::typst_worker_dir(), fs::path(LORVIX_FAKETIME_LIB)};
}

// The location matters only when a new helper has to be started; an idle one keeps the place it
// was started from. A failure while starting is returned as it is, with nothing to clean up.
Result<Output, Failure> run(const Request& request, Clock::time_point deadline, const Location& location) {
  Pool& p = pool();
  std::unique_ptr<Helper> h = p.take_idle();
  if (h) {
    p.note_busy(h->pid);
  } else {
    auto started = p.start(location);
    if (!started) return fail(std::move(started).error());
    h = std::move(*started);
  }
  const pid_t pid = h->pid;
  IoResult io = exchange(*h, request_message(request), deadline);
  // Done before the helper is reaped or returned, so the busy list does not keep the pid of a
  // finished process, nor name one that is also idle.
  p.forget_busy(pid);
  switch (io.kind) {
    case Io::Message: {
      // A failed compile is still a complete answer, so the helper goes back to the pool whether
      // out holds a result or a failure.
      auto out = read_reply(io);
      p.give_back(std::move(h));
      if (out) {
        for (const auto& w : out->warnings) {
          if (w.message.find("unknown font family") != std::string::npos)
            log::warn(kLogTarget, fmt::format("[typst_helper] 字体缺失：{}", w.message));
        }
      }
      return out;
    }
    case Io::TimedOut:
      // It cannot be reused: its late reply would still come through the pipe and be taken for the
      // answer to the next request.
      h->kill_and_reap();
      return fail(Failure{Failure::Kind::TimedOut, "compile", "超出时间预算，辅助进程已终止", {}});
    case Io::Eof:
    case Io::Broken: {
      bool was_ready = h->ready;
      // For a helper that had already exited, the kill has no effect and the text shows its own
      // exit code; one that merely closed its output shows signal 9.
      std::string how = h->kill_and_reap();
      // Comes after the reaping, when the process can write nothing more and its last words are
      // waiting in the pipe.
      drain_stderr(*h);
      // The end of what it said is enough to tell why (a stack trace is long).
      std::string_view said = utf8::trim(h->stderr_recent);
      if (said.size() > 2000) said = said.substr(said.size() - 2000);
      // The cut at 2000 bytes may split a character, so the repair has to follow it.
      std::string tail = utf8::to_valid_lossy(said);
      std::string why = io.detail.empty() ? how : io.detail + "，" + how;
      if (!tail.empty()) why += "：" + tail;
      if (!was_ready) return fail(unavailable(fmt::format("Typst 辅助进程无法启动（{}）", why)));
      return fail(Failure{Failure::Kind::Aborted, "compile", fmt::format("Typst 辅助进程异常退出（{}）", why), {}});
    }
  }
  return fail(unavailable("unreachable"));
}

std::vector<pid_t> live_helper_pids() { return pool().pids(); }

}  // namespace lorvix::typst_helper
