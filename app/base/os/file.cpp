// Reads through non-blocking opens, new files, the sweep of temporaries left
// by crashed writers, and folder listings with their errors.
#include "app/base/os/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace lorvix::os {

namespace {

// Opens, reads, writes, renames, lists and removes files and folders with plain system calls,
// handing failures back as IoError values. Paths below a folder are split into plain components
// and walked one descriptor at a time, so that no link is followed on the way, and what is opened
// for reading is checked to be a regular file by its descriptor. New content goes to a name made
// by unique_tmp, is flushed, and is then renamed over the target with the parent folder synced.
// That name carries the writer's pid and this process-wide counter, which the sweep reads back to
// tell whose leftovers may go.
std::atomic<std::uint64_t> tmp_seq{0};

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
    // A failure of the sink ends the reading and becomes the result.
    TRY(sink(std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

// For cleanup after an error that is already being reported: a second failure here must not hide
// the first.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// O_EXCL makes the check and the creation one step: an existing name, even a dangling link, fails
// with EEXIST and is never opened or truncated. On failure the descriptor is empty and errno tells
// why.
UniqueFd create_exclusive(const fs::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDefaultFileMode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::file_type type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_CHR: return fs::file_type::character;
    case DT_BLK: return fs::file_type::block;
    default: return fs::file_type::unknown;
  }
}

fs::file_type type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  if (S_ISCHR(mode)) return fs::file_type::character;
  if (S_ISBLK(mode)) return fs::file_type::block;
  return fs::file_type::unknown;
}

// An empty descriptor means failure, with the reason still in errno, so callers read errno before
// any other call.
UniqueFd open_at(int dir_fd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// The status of an opened file when it is a regular one; a folder fails
// with EISDIR, anything else with an invalid-input error.
IoResult<struct stat> regular_status(const UniqueFd& fd, const fs::path& path) {
  // An empty descriptor is a failed open whose errno still stands, which lets callers pass an
  // open's result straight in without testing it first.
  if (!fd) return fail(IoError::from_errno(errno));
  struct stat st {};
  // The check goes through the descriptor, not the path, so it speaks of the very file that will
  // be read, even if the name has since been given to another.
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(IoError::invalid_input(fmt::format("not a regular file: {}", path.string())));
  return st;
}

IoResult<OpenedFile> opened_regular(UniqueFd fd, const fs::path& path) {
  const struct stat st = TRY(regular_status(fd, path));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}
IoResult<UniqueFd> regular_or_fail(UniqueFd fd, const fs::path& path) { return TRY(opened_regular(std::move(fd), path)).fd; }

}  // namespace

IoResult<UniqueFd> open_regular(const fs::path& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting for one; the status check
  // then refuses the FIFO. A link in the path is followed here, unlike in the opens below a
  // folder.
  return regular_or_fail(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), path);
}

namespace {

// The components of a plain relative path ("." left out); none when it is
// absolute or climbs with "..".
std::optional<std::vector<std::string>> plain_parts(const fs::path& rel) {
  std::vector<std::string> parts;
  if (rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    // A trailing slash yields an empty component, so "items/./a.q/" gives "items" and "a.q". An
    // empty path gives an empty list, not nullopt: callers that need a file name test for that
    // themselves.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part.native());
  }
  return parts;
}

IoError not_plain(const fs::path& rel) {
  return IoError::invalid_input(fmt::format("not a plain relative path: {}", rel.string()));
}

// Each of `parts` as folders below the open folder `base` (borrowed), no
// link followed, the last one opened with `last` (O_PATH or O_RDONLY); no
// parts gives `base` again.
IoResult<UniqueFd> walk_from(int base, std::span<const std::string> parts, int last = O_PATH) {
  if (parts.empty()) {
    // Opening "." gives the caller a descriptor of its own in the wanted mode, while the borrowed
    // one stays open with its owner.
    UniqueFd again = open_at(base, ".", last | O_DIRECTORY | O_CLOEXEC);
    if (!again) return fail(IoError::from_errno(errno));
    return again;
  }
  UniqueFd at;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Only the last folder gets the caller's mode. For "items/a.q/assets" with O_RDONLY, "items"
    // and "a.q" are opened with O_PATH, which is enough to step through them, and "assets" can be
    // listed.
    const int how = i + 1 == parts.size() ? last : O_PATH;
    // O_NOFOLLOW guards just the last component of a path, which is why each component gets an
    // open of its own. Opening relative to the previous descriptor also keeps the walk in the
    // folders already reached if one is renamed meanwhile.
    UniqueFd next = open_at(at ? at.get() : base, parts[i].c_str(), how | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!next) return fail(IoError::from_errno(errno));
    // The move closes the folder above; `base` is never held in `at`, so it is never closed here.
    at = std::move(next);
  }
  return at;
}

// `dir` and then each of `parts` as folders, no link followed below `dir`.
IoResult<UniqueFd> walk_dirs(const fs::path& dir, std::span<const std::string> parts) {
  // No O_NOFOLLOW here: the starting folder is the caller's choice and may itself be reached
  // through a link.
  UniqueFd at = open_at(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!at) return fail(IoError::from_errno(errno));
  if (parts.empty()) return at;
  return walk_from(at.get(), parts);
}

}  // namespace

IoResult<UniqueFd> open_dir_beneath(const fs::path& dir, const fs::path& rel) {
  const auto parts = plain_parts(rel);
  if (!parts) return fail(not_plain(rel));
  return walk_dirs(dir, *parts);
}

IoResult<MadeDir> make_dir_beneath(const fs::path& dir, const fs::path& rel, mode_t mode) {
  const auto parts = plain_parts(rel);
  if (!parts) return fail(not_plain(rel));
  // The starting folder must exist already; only the components below it are made. With no
  // components the result is that folder, with `created` false.
  MadeDir made{TRY(walk_dirs(dir, {})), false};
  fs::path at = dir;
  for (const auto& part : *parts) {
    // Set anew for each component, so in the end it tells of the last one only: for "items/a.q"
    // with "items" new and "a.q" made meanwhile by another writer, it is false.
    made.created = ::mkdirat(made.fd.get(), part.c_str(), mode) == 0;
    // EEXIST does not say what is there. The open below decides: it takes a folder and refuses a
    // file or a link.
    if (!made.created && errno != EEXIST) return fail(IoError::from_errno(errno));
    // A file made durable in the new folder is lost in a crash unless the
    // folder's own entry is on the device too.
    if (made.created) sync_dir(made.fd, at);
    // Extended only after the sync, because the entry just made lies in the parent, and that is
    // the folder to flush and to show to the hook.
    at /= part;
    UniqueFd next = open_at(made.fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!next) return fail(IoError::from_errno(errno));
    made.fd = std::move(next);
  }
  return made;
}

namespace {

// Keeps the *_at calls to one entry directly inside the given folder: a slash or ".." would let
// the system walk elsewhere, and "." would name the folder itself.
IoResult<> check_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return fail(IoError::invalid_input(fmt::format("not a single path component: {}", name)));
  return {};
}

}  // namespace

IoResult<UniqueFd> open_dir_at(const UniqueFd& dir, std::string_view name) {
  TRY(check_component(name));
  UniqueFd fd = open_at(dir.get(), std::string(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return fail(IoError::from_errno(errno));
  return fd;
}

namespace {

// Removes depth first: a folder's entries go before the folder, by recursion on its descriptor.
// Each level keeps one directory stream open until its entries are gone, so descriptors in use
// grow with the depth. The first failure stops the removal and leaves the rest in place.
IoResult<> remove_tree_at(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and at both unlinks, so another
    // process removing the same tree does not turn this into an error.
    if (errno == ENOENT) return {};
    return fail(IoError::from_errno(errno));
  }
  // The status was taken without following links, so a link to a folder lands here and only the
  // link is unlinked, not what it points to.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return fail(IoError::from_errno(errno));
    return {};
  }
  // If a link has taken the name since the status was read, O_NOFOLLOW makes this fail instead of
  // emptying the link's target.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno));
  // The DIR owns fd from here on.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(IoError::from_errno(err));
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and the
    // recursion below may have left it set.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return fail(IoError::from_errno(errno));
      break;
    }
    const std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    TRY(remove_tree_at(::dirfd(dir.get()), e->d_name));
  }
  dir.reset();
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(IoError::from_errno(errno));
  return {};
}

}  // namespace

IoResult<> remove_tree_at(const UniqueFd& dir, std::string_view name) {
  TRY(check_component(name));
  return remove_tree_at(dir.get(), std::string(name).c_str());
}

IoResult<UniqueFd> make_dir_at(const UniqueFd& dir, std::string_view name, mode_t mode) {
  TRY(check_component(name));
  const std::string n(name);
  if (::mkdirat(dir.get(), n.c_str(), mode) != 0) {
    // An existing entry is an error of its own here and is never adopted, unlike in
    // make_dir_beneath, so success means this call made the folder.
    if (errno == EEXIST) return fail(IoError::already_exists());
    return fail(IoError::from_errno(errno));
  }
  UniqueFd fd = open_at(dir.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return fail(IoError::from_errno(errno));
  return fd;
}

IoResult<UniqueFd> open_regular_at(const UniqueFd& dir, std::string_view name) {
  TRY(check_component(name));
  const std::string n(name);
  return regular_or_fail(open_at(dir.get(), n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC), n);
}

IoResult<UniqueFd> open_regular_beneath(const fs::path& dir, const fs::path& rel) {
  const auto parts = plain_parts(rel);
  // An empty path names the folder itself, which is no file to open.
  if (!parts || parts->empty()) return fail(not_plain(rel));
  // All components but the last are walked as folders; the last is then opened as a file in the
  // one reached. For "items/a.q/fig.png" the walk covers "items" and "a.q".
  const UniqueFd at = TRY(walk_dirs(dir, std::span(*parts).first(parts->size() - 1)));
  return regular_or_fail(open_at(at.get(), parts->back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC),
                         dir / rel);
}

IoResult<UniqueFd> open_dir_beneath(const UniqueFd& dir, const fs::path& rel) {
  const auto parts = plain_parts(rel);
  if (!parts) return fail(not_plain(rel));
  // O_RDONLY rather than the O_PATH of the overload taking a path, so the result can be read as a
  // listing directly.
  return walk_from(dir.get(), *parts, O_RDONLY);
}

IoResult<OpenedFile> open_regular_beneath(const UniqueFd& dir, const fs::path& rel) {
  const auto parts = plain_parts(rel);
  if (!parts || parts->empty()) return fail(not_plain(rel));
  UniqueFd at;
  // A bare file name needs no walk and is opened in `dir` itself.
  if (parts->size() > 1) at = TRY(walk_from(dir.get(), std::span(*parts).first(parts->size() - 1)));
  return opened_regular(
      open_at(at ? at.get() : dir.get(), parts->back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC), rel);
}

namespace {

// Reads from the descriptor's current position, not from the start of the file. The size only
// reserves memory: a file that grows or shrinks meanwhile is still read to its actual end.
IoResult<std::string> read_rest(int fd) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  TRY(read_chunks(fd, [&](std::string_view chunk) -> IoResult<> {
    out.append(chunk);
    return {};
  }));
  return out;
}

IoResult<std::string> valid_text(std::string bytes) {
  if (!utf8::is_valid(bytes)) return fail(IoError::invalid_data("stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace

IoResult<std::string> read_regular_file(const fs::path& path) {
  const UniqueFd fd = TRY(open_regular(path));
  return read_rest(fd.get());
}

IoResult<std::string> read_regular_file(const UniqueFd& fd) { return read_rest(fd.get()); }

// Short reads are followed by more until the limit or the end of file. A limit of 100000 asks for
// 65536 bytes and then for 34464. A result of exactly `limit` bytes does not tell whether more
// follow; a limit of 0 reads nothing.
IoResult<std::string> read_at_most(const UniqueFd& fd, std::size_t limit) {
  std::string out;
  char buf[1 << 16];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoResult<ReadFile> read_regular_file_with_status(const fs::path& path) {
  const UniqueFd fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The status comes from the same descriptor as the bytes, so both describe one file even if the
  // path is replaced in between.
  ReadFile out{.status = TRY(regular_status(fd, path))};
  // One byte past the size: a read that comes back short has met the end.
  std::size_t want = static_cast<std::size_t>(std::max<off_t>(out.status.st_size, 0)) + 1;
  std::size_t have = 0;
  for (;;) {
    out.bytes.resize(have + want);
    const ssize_t n = ::read(fd.get(), out.bytes.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    have += static_cast<std::size_t>(n);
    if (n == 0 || static_cast<std::size_t>(n) < want) break;
    // Reached only when the first read was filled, so the file holds more than its status said. A
    // 10-byte file asks for 11 and ends on getting 10; if it has grown, the rest comes in 64 KiB
    // steps.
    want = 64 * 1024;
  }
  // Cuts off the unfilled tail left by the last, oversized resize.
  out.bytes.resize(have);
  return out;
}

IoResult<std::string> read_text(const fs::path& path) { return valid_text(TRY(read_regular_file(path))); }

IoResult<std::string> read_text(const UniqueFd& fd) { return valid_text(TRY(read_rest(fd.get()))); }

IoResult<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    // A write that takes nothing and reports no error would repeat forever, so it is turned into
    // EIO.
    if (n == 0) return fail(IoError::from_errno(EIO));
    // A write may take only part: with 10 bytes given and 4 taken, the next round offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<UniqueFd> create_new_file(const fs::path& path) {
  UniqueFd fd = create_exclusive(path);
  if (!fd) return fail(IoError::from_errno(errno));
  return fd;
}

// Takes over `fd`, which must be open on the file at `path`. On any failure that file is removed,
// so a half-written one does not stay under its name.
IoResult<> fill_new_file(UniqueFd fd, const fs::path& path, std::string_view bytes, bool flush) {
  auto done = write_all(fd.get(), bytes);
  if (done && flush) done = sync_fd(fd.get());
  if (done) {
    // Closing can be the first call to report a failed write, as on network file systems, so its
    // error counts as a failure of the whole.
    if (const int err = fd.close(); err != 0) done = fail(IoError::from_errno(err));
  }
  if (!done) {
    fd.reset();
    remove_quietly(path);
  }
  return done;
}

IoResult<> write_new_file(const fs::path& path, std::string_view bytes, bool flush) {
  // When the creation fails, as with EEXIST, this returns before fill_new_file runs, so a file
  // that belongs to someone else is not removed by its cleanup.
  return fill_new_file(TRY(create_new_file(path)), path, bytes, flush);
}

// For "fig.png" in process 412 with the counter at 7 the name is ".fig.png.tmp-412-7". tmp_writer
// parses this form, so the two must change together. The file is not created here.
fs::path unique_tmp(const fs::path& dir, std::string_view name) {
  const std::uint64_t seq = tmp_seq.fetch_add(1, std::memory_order_relaxed);
  return dir / fmt::format(".{}.tmp-{}-{}", name, ::getpid(), seq);
}

IoResult<> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  return {};
}

// The rename replaces an existing target in one step. Syncing the parent then makes the new name
// last through a crash; the content must have been flushed by the caller before.
IoResult<> rename_synced(const fs::path& from, const fs::path& target) {
  if (::rename(from.c_str(), target.c_str()) != 0) return fail(IoError::from_errno(errno));
  sync_dir(target.parent_path());
  return {};
}

IoResult<> rename_new(const fs::path& from, const fs::path& target) {
  // RENAME_NOREPLACE lets the system check and rename in one step, so of two writers racing for a
  // name the later gets EEXIST; a separate check would leave a gap between them.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return fail(IoError::from_errno(errno));
  sync_dir(target.parent_path());
  return {};
}

namespace {
std::mutex sync_dir_hook_mutex;
std::function<void(const fs::path&)> sync_dir_hook;  // guarded by sync_dir_hook_mutex
}  // namespace

namespace test_hooks {
void set_on_sync_dir(std::function<void(const fs::path& dir)> hook) {
  std::lock_guard lock(sync_dir_hook_mutex);
  sync_dir_hook = std::move(hook);
}
}  // namespace test_hooks

namespace {
void run_sync_dir_hook(const fs::path& dir) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(sync_dir_hook_mutex);
    // Copied under the lock and run outside it, so a hook may itself call set_on_sync_dir without
    // a deadlock.
    hook = sync_dir_hook;
  }
  if (hook) hook(dir);
}
}  // namespace

// Best effort: a folder that cannot be opened or flushed is no error to the caller, and the hook
// runs in either case.
void sync_dir(const fs::path& dir) {
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)sync_fd(dfd.get());
  run_sync_dir_hook(dir);
}

void sync_dir(const UniqueFd& dir, const fs::path& shown) {
  // A path handle takes no fsync: the folder is opened again for reading.
  UniqueFd readable(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) (void)sync_fd(readable.get());
  run_sync_dir_hook(shown);
}

IoResult<> create_dirs_durable(const fs::path& dir) {
  // Collected from the deepest upwards and made in reverse. With only "/a" present, "/a/b/c" gives
  // "/a/b/c", "/a/b", and the loop below makes "/a/b" first.
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    // This stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(IoError::from_errno(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(IoError::from_errno(errno));
    missing.push_back(at);
    // The parent of "/" is "/" again, so without this the loop would not end there; a relative
    // path ends at its empty parent instead.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another writer may make the same folder at the same time.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return fail(IoError::from_errno(errno));
    // Synced even when the folder was already there, since the writer that made it may not have
    // flushed its entry yet.
    sync_dir(it->parent_path());
  }
  return {};
}

std::optional<pid_t> tmp_writer(std::string_view name) {
  // .<stem>.tmp-<pid>-<n>
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // The last mark counts, so a stem may contain ".tmp-" itself. A mark at 0 would mean a name
  // without any stem.
  const auto mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view rest = name.substr(mark + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  // At most nine digits, so the number fits a 32-bit pid_t and stol cannot overflow.
  // ".math.lrpack.tmp-412-7" gives 412; a name with anything but digits in either place is no
  // temporary of ours.
  if (!is_digits(pid_text) || !is_digits(rest.substr(dash + 1)) || pid_text.size() > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

bool writer_ended(pid_t pid) {
  // Our own writes may be under way on other threads.
  if (pid == ::getpid()) return false;
  // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone means it is gone:
  // EPERM means it runs under another user. A pid of 0 is caught before the call, where it would
  // address our own process group. A pid since reused by another process counts as alive, so its
  // leftovers stay.
  return pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
}

std::size_t remove_stale_tmps(std::span<const fs::path> tmps) {
  std::size_t removed = 0;
  for (const auto& path : tmps) {
    const auto pid = tmp_writer(path.filename().native());
    // The names are parsed again here, so a path in the list that is no temporary is left alone.
    if (!pid || !writer_ended(*pid)) continue;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is unlinked and the folder behind it
    // stays. Entries that fail to go are not counted.
    if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
      if (fs::remove_all(path, ec) > 0 && !ec) ++removed;
    } else if (::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

std::size_t sweep_stale_tmps(const fs::path& dir) {
  auto entries = list_dir(dir);
  // A folder that cannot be listed counts as nothing to sweep.
  if (!entries) return 0;
  std::vector<fs::path> tmps;
  for (auto& entry : *entries) {
    const bool kind = entry.type == fs::file_type::regular || entry.type == fs::file_type::directory;
    if (kind && tmp_writer(entry.path.filename().native())) tmps.push_back(entry.path);
  }
  return remove_stale_tmps(tmps);
}

std::size_t sweep_stale_tmps_beside(const fs::path& target) {
  const fs::path parent = target.parent_path();
  // A bare file name such as "paper.zip" has an empty parent, which stands for the current folder.
  return sweep_stale_tmps(parent.empty() ? fs::path(".") : parent);
}

IoResult<TmpDir> TmpDir::create(const fs::path& dir, std::string_view name) {
  // A folder left by a killed process that had our pid is passed over: unlike
  // a file it cannot be taken back in one call, and the next name is free.
  for (int tries = 0;; ++tries) {
    fs::path path = unique_tmp(dir, name);
    if (::mkdir(path.c_str(), 0700) == 0) return TmpDir(std::move(path));
    // The counter moves on with each try, so a taken name is not tried twice. After 64 taken names
    // EEXIST is returned; any other error ends the loop at once.
    if (errno != EEXIST || tries == 63) return fail(IoError::from_errno(errno));
  }
}

TmpDir::~TmpDir() {
  // An empty path owns no folder, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// The entry `name` of the folder open as `dir_fd`, its type from the listing
// or, where the file system leaves it out there, from the file itself.
DirEntry entry_of(int dir_fd, const char* name, unsigned char d_type, fs::path path) {
  DirEntry entry{std::move(path), type_of(d_type)};
  if (entry.type == fs::file_type::unknown) {
    struct stat st {};
    // If the entry has vanished since it was listed, the status fails and the type stays unknown;
    // the entry is still reported.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.type = type_of_mode(st.st_mode);
  }
  return entry;
}

// The entries of an open listing, each path `prefix` joined with its name.
IoResult<std::vector<DirEntry>> read_entries(DIR* d, const fs::path& prefix) {
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(IoError::from_errno(errno));
      return out;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied into the path here, because the next readdir may overwrite `e`.
    out.push_back(entry_of(::dirfd(d), e->d_name, e->d_type, prefix / e->d_name));
  }
}

}  // namespace

IoResult<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return fail(IoError::from_errno(errno));
  return read_entries(d.get(), dir);
}

IoResult<std::vector<DirEntry>> list_dir(const UniqueFd& dir) {
  // Read straight from the descriptor: no second open of the folder and no
  // stream around it, which count when a caller lists thousands of folders.
  UniqueFd reopened;
  int fd = dir.get();
  // Aligned because the records are read in place as dirent64, which has 64-bit fields.
  alignas(8) char buf[16384];
  long n = ::getdents64(fd, buf, sizeof buf);
  if (n < 0 && errno == EBADF) {  // an O_PATH descriptor: open it for reading
    reopened = open_at(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!reopened) return fail(IoError::from_errno(errno));
    fd = reopened.get();
    n = ::getdents64(fd, buf, sizeof buf);
  }
  std::vector<DirEntry> out;
  // The loop also judges the first read made above: any error but EBADF arrives here as a negative
  // count. Zero means the end of the folder.
  for (; n != 0; n = ::getdents64(fd, buf, sizeof buf)) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      // Records vary in length with their names, so the step is the length each one carries, not
      // the size of the struct.
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      out.push_back(entry_of(fd, e->d_name, e->d_type, fs::path(name)));
    }
  }
  return out;
}

}  // namespace lorvix::os
