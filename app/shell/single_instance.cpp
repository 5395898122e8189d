/*
 * Lets one copy of the application run per directory: a file lock decides who is first, and a Unix
 * socket beside it carries the arguments and working folder of later launches to that copy.
 * acquire() takes the lock and returns an Instance that listens on its own thread, or, when the
 * lock is held, sends the launch over and returns HandedOver. The message is a tag followed by
 * length-prefixed texts; the sender closes its writing side to end it and waits for a one-byte
 * answer. The lock must be held before the socket path is touched, since its holder may remove
 * what lies there.
 */
#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "app/base/os/xdg.hpp"

namespace lorvix::shell::single_instance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "LVX1";
// The limit of 1,048,576 bytes applies both while reading and in decode.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr char kAck = 'k';
// How long a later launch waits for the first copy's socket and answer.
constexpr auto kHandOverWait = std::chrono::seconds(5);
constexpr int kReadTimeoutMs = 2000;

// Reads errno when called, so it must come directly after the failed call, before anything that
// could change errno.
Error errno_error(std::string_view what) { return Error{fmt::format("{}：{}", what, std::strerror(errno))}; }
Error io_error(std::string_view what, const os::IoError& e) {
  return Error{fmt::format("{}：{}", what, std::strerror(e.code.value()))};
}

// The lowest byte goes first, whatever the machine: 258 is written as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended into the
  // higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  // The length comes from the sender, so it is compared with what is left before anything is
  // copied.
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Creates the folder 0700, or checks that an existing one is ours and private.
Result<void, Error> private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("创建单实例目录失败"));
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the folder is refused. The mode
  // test wants no rights for group or others: 0700 passes, 0755 leaves 055 and fails.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error("读取单实例目录失败"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(Error{fmt::format("单实例目录不是本用户的私有目录：{}", dir.string())});
  return {};
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never written, so the path stays terminated.
  // acquire() has already refused a path too long to fit.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process. A short send is normal, and the loop carries on with the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its writing side, within the cap and the time-out.
std::optional<std::string> read_message(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time-out covers one wait for data, not the whole message, and it starts afresh after
    // each piece.
    int r = ::poll(&p, 1, kReadTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// Only a failed connect is tried again, every 20 ms until the deadline. Once connected, a failure
// to send or a missing answer ends the attempt, so the launch is not delivered twice.
Result<HandedOver, Error> hand_over(const fs::path& socket_path, const Launch& self) {
  const std::string message = encode(self);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_error("创建套接字失败"));
    sockaddr_un addr = socket_address(socket_path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Shutting down the writing side after this marks the end of the message for read_message,
      // while the socket can still receive the answer.
      if (!write_all(fd.get(), message)) return fail(errno_error("发送启动参数失败"));
      ::shutdown(fd.get(), SHUT_WR);
      pollfd p{fd.get(), POLLIN, 0};
      char ack = 0;
      if (::poll(&p, 1, kReadTimeoutMs) == 1 && ::recv(fd.get(), &ack, 1, 0) == 1 && ack == kAck) return HandedOver{};
      return fail(Error{"正在运行的实例没有确认启动参数"});
    }
    // The first copy holds the lock but may not be listening yet.
    if (std::chrono::steady_clock::now() >= deadline) return fail(errno_error("连接正在运行的实例失败"));
    ::usleep(20'000);
  }
}

}  // namespace

// The arguments {"a"} and the folder "/" take 18 bytes: 4 for the tag, 4 for the count, 4 + 1 for
// the argument and 4 + 1 for the folder.
std::string encode(const Launch& launch) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.argv.size()));
  for (const auto& a : launch.argv) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

std::optional<Launch> decode(std::string_view in) {
  if (in.size() > kMaxMessage || !in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  std::uint32_t count = 0;
  // A text needs at least its 4 length bytes, so 12 bytes left can hold 3 texts at most. A larger
  // count is refused before resize would allocate memory for it.
  if (!get_u32(in, count) || count > in.size() / 4) return std::nullopt;
  Launch l;
  l.argv.resize(count);
  for (auto& a : l.argv)
    if (!get_text(in, a)) return std::nullopt;
  // Left-over bytes make the message invalid as well, so a decoded launch has used up its input
  // exactly.
  if (!get_text(in, l.cwd) || !in.empty()) return std::nullopt;
  return l;
}

// The temporary folder is shared between users, so the user id in the name keeps their directories
// apart.
fs::path default_dir(std::string_view identifier) {
  if (auto run = os::xdg::runtime_dir()) return *run / identifier;
  return fs::temp_directory_path() / fmt::format("{}-{}", identifier, ::getuid());
}

Instance::Instance(os::FileLock lock, os::UniqueFd listener, fs::path socket_path, Callback callback)
    : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)),
      callback_(std::move(callback)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
  // The thread starts last because listen_loop uses the members set above.
  thread_ = std::thread([this] { listen_loop(); });
}

// Wakes the listener through the pipe and waits for it, so the callback is not running afterwards.
// Destroying the Instance from within the callback would make the thread join itself. The socket
// file goes while lock_ is still held, so a successor's new socket is not removed.
Instance::~Instance() {
  if (wake_write_) {
    char c = 0;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
}

void Instance::listen_loop() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int r = ::poll(p, wake_read_ ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    // If the pipe is not polled, its revents keep the 0 they were initialised with, so only a poll
    // error ends the loop here.
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    os::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // Only the same user may hand a launch over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    auto bytes = read_message(conn.get());
    if (!bytes) continue;
    auto launch = decode(*bytes);
    if (!launch) continue;
    // The answer confirms that the launch was understood, not that the callback has finished; a
    // slow callback thus cannot make the sender time out. The callback runs on this thread, and
    // the next connection waits until it returns.
    write_all(conn.get(), std::string_view(&kAck, 1));
    callback_(std::move(*launch));
  }
}

Result<std::variant<std::unique_ptr<Instance>, HandedOver>, Error> acquire(const fs::path& dir, const Launch& self,
                                                                           Callback callback) {
  TRY(private_dir(dir));
  const fs::path lock_path = dir / "instance.lock";
  const fs::path socket_path = dir / "instance.sock";
  // Equality is refused too, since the path needs one more byte for its terminating zero.
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(Error{fmt::format("单实例套接字路径过长：{}", socket_path.string())});
  auto lock = os::FileLock::open(lock_path, {.mode = 0600, .follow_links = false});
  if (!lock) return fail(io_error("打开单实例锁文件失败", lock.error()));
  auto taken = lock->try_lock();
  if (!taken) return fail(io_error("锁定单实例锁文件失败", taken.error()));
  // The lock being held elsewhere is not an error: it means that a first copy is running, and the
  // launch goes to it.
  if (!*taken) return TRY(hand_over(socket_path, self));
  // A socket left by a copy that was killed is stale once the lock is ours.
  ::unlink(socket_path.c_str());
  os::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(errno_error("创建套接字失败"));
  sockaddr_un addr = socket_address(socket_path);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(errno_error("绑定单实例套接字失败"));
  if (::listen(listener.get(), 16) != 0) return fail(errno_error("监听单实例套接字失败"));
  return std::make_unique<Instance>(std::move(*lock), std::move(listener), socket_path, std::move(callback));
}

}  // namespace lorvix::shell::single_instance
