// The fatal-signal path of crash capture (SEGV, BUS, ILL, FPE, ABRT). A dying
// process cannot send, so the handler only writes the pending report, using
// async-signal-safe calls and static buffers alone, and then re-raises the
// signal with its default action, whatever handler holds the signal by then.
// It runs on an alternate stack so that a stack overflow can still be reported.
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/panic/panic.hpp"

namespace lorvix::panic::detail {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;

// Written once by install_signal_handlers before the handlers exist, then
// only read by the handler.
char g_pending_path[4096];
char g_release[512];
bool g_backtrace = false;
std::atomic<bool> g_ready{false};
std::atomic<bool> g_reported{false};

alignas(16) char g_alt_stack[256 * 1024];

// Scratch space of the handler; only one thread gets to use it (g_reported).
char g_out[96 * 1024];
char g_symbols[48 * 1024];
char g_line[4096];

struct Writer {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;

  void raw(const char* s, std::size_t n) {
    if (n > cap - len) n = cap - len;
    std::memcpy(buf + len, s, n);
    len += n;
  }
  void raw(const char* s) { raw(s, std::strlen(s)); }
  void quoted(const char* s, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    raw("\"", 1);
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        const char esc[2] = {'\\', static_cast<char>(c)};
        raw(esc, 2);
      } else if (c < 0x20) {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        raw(esc, 6);
      } else {
        raw(reinterpret_cast<const char*>(&c), 1);
      }
    }
    raw("\"", 1);
  }
  void number(unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) raw(&digits[--n], 1);
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void add_line(Writer& w, bool& first, const char* text, std::size_t n) {
  // Blank lines are dropped, as in every report.
  bool blank = true;
  for (std::size_t i = 0; i < n && blank; ++i)
    blank = text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\f' || text[i] == '\v';
  if (blank) return;
  if (n > sizeof g_line / 2) n = sizeof g_line / 2;
  std::memcpy(g_line, text, n);
  n = redact_paths_in_place(g_line, n, sizeof g_line);
  if (!first) w.raw(",", 1);
  first = false;
  w.quoted(g_line, n);
}

void write_backtrace(Writer& w) {
  bool first = true;
  if (!g_backtrace) {
    add_line(w, first, "disabled backtrace", 18);
    return;
  }
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::backtrace_symbols_fd(frames, n, fds[1]);  // one line per frame
  ::close(fds[1]);
  std::size_t got = 0;
  for (;;) {
    ssize_t r = ::read(fds[0], g_symbols + got, sizeof g_symbols - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fds[0]);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= got; ++i) {
    if (i == got || g_symbols[i] == '\n') {
      add_line(w, first, g_symbols + start, i - start);
      start = i + 1;
    }
  }
}

void write_report(int sig) {
  Writer w{g_out, sizeof g_out};
  w.raw("{\"message\":\"fatal signal ");
  w.raw(signal_name(sig));
  w.raw("\",\"location\":null,\"backtraceLines\":[");
  write_backtrace(w);
  w.raw("],\"appVersion\":");
  w.quoted(g_release, std::strlen(g_release));
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long ms = ts.tv_sec < 0 ? 0 : static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  w.raw(",\"timestampMs\":");
  w.number(static_cast<unsigned long long>(ms));
  w.raw("}");
  const int fd = ::open(g_pending_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t off = 0;
  while (off < w.len) {
    ssize_t r = ::write(fd, g_out + off, w.len - off);
    if (r <= 0) break;
    off += static_cast<std::size_t>(r);
  }
  ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  const bool declined = consent_byte().load(std::memory_order_acquire) ==
                        static_cast<std::uint8_t>(CrashConsent::Declined);
  if (g_ready.load(std::memory_order_acquire) && !declined && !g_reported.exchange(true)) write_report(sig);
  errno = saved_errno;
  // Another library's handler may have been installed over ours and may be
  // the one calling us (JavaScriptCore chains to the handler it replaced); a
  // signal raised back to it would only come here again, forever. So the
  // default action is put back whoever holds the signal now, the signal is
  // let through, and the process ends by it; should it still be alive, it
  // leaves with the status a death by that signal reports to a shell.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void mark_fatal_reported() { g_reported.store(true); }

void install_signal_handlers(const std::filesystem::path& pending_file, std::string_view release, bool backtrace) {
  const std::string path = pending_file.string();
  if (path.size() >= sizeof g_pending_path || release.size() >= sizeof g_release) return;
  std::memcpy(g_pending_path, path.c_str(), path.size() + 1);
  std::memcpy(g_release, release.data(), release.size());
  g_release[release.size()] = '\0';
  g_backtrace = backtrace;
  if (backtrace) {
    // The first call loads the unwinder, which allocates: not in the handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
  }
  g_ready.store(true, std::memory_order_release);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  (void)::sigaltstack(&alt, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) (void)::sigaction(sig, &sa, nullptr);
}

std::size_t redact_paths_in_place(char* buf, std::size_t len, std::size_t cap) {
  static constexpr const char* kPrefixes[] = {"/Users/", "C:\\Users\\", "/home/", "\\home\\"};
  static constexpr char kReplacement[] = "[REDACTED]";
  constexpr std::size_t kReplacementLen = sizeof kReplacement - 1;
  auto is_end = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ','; };
  for (const char* prefix : kPrefixes) {
    const std::size_t plen = std::strlen(prefix);
    std::size_t from = 0;
    for (;;) {
      std::size_t at = from;
      while (at + plen <= len && std::memcmp(buf + at, prefix, plen) != 0) ++at;
      if (at + plen > len) break;
      std::size_t end = at + plen;
      while (end < len && !is_end(buf[end])) ++end;
      // The tail moves to just after the replacement; what does not fit is cut.
      std::size_t tail = len - end;
      if (at + kReplacementLen + tail > cap) tail = cap > at + kReplacementLen ? cap - at - kReplacementLen : 0;
      if (at + kReplacementLen > cap) return at;
      std::memmove(buf + at + kReplacementLen, buf + end, tail);
      std::memcpy(buf + at, kReplacement, kReplacementLen);
      len = at + kReplacementLen + tail;
      // The replacement holds none of the prefixes; searching on after it
      // finds the same occurrences as searching from the start again.
      from = at + kReplacementLen;
    }
  }
  return len;
}

}  // namespace lorvix::panic::detail
