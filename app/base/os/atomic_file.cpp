// The atomic writer and the writes made of it.
#include "app/base/os/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <utility>

#include "core/base/utf8.hpp"

namespace lorvix::os {

namespace {

std::mutex hook_mutex;
std::function<void(const fs::path&)> before_rename_hook;  // guarded by hook_mutex

// The hook is copied under the lock and called outside it, so a hook may itself call
// set_before_rename() without deadlock.
void run_before_rename_hook(const fs::path& tmp) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = before_rename_hook;
  }
  if (hook) hook(tmp);
}

// The target's name without its last extension: "folders.json" writes
// ".folders.tmp-…"; a name that is empty, a dot name or not UTF-8 writes ".lr.tmp-…".
std::string tmp_stem_of(const fs::path& target) {
  const fs::path name = target.filename();
  const std::string n = name.native();
  if (n.empty() || n == "." || n == "..") return "lr";
  std::string stem = name.stem().native();
  if (stem.empty() || !utf8::is_valid(stem)) return "lr";
  return stem;
}

}  // namespace

namespace test_hooks {
void set_before_rename(std::function<void(const fs::path& tmp)> hook) {
  std::lock_guard lock(hook_mutex);
  before_rename_hook = std::move(hook);
}
}  // namespace test_hooks

AtomicFile::AtomicFile(UniqueFd fd, fs::path tmp, fs::path target, UniqueFd dir)
    : fd_(std::move(fd)), tmp_(std::move(tmp)), target_(std::move(target)), dir_(std::move(dir)) {}

// An empty tmp_ is the sign that there is nothing to remove. A moved-from path has no promised
// value, so it is emptied explicitly; otherwise the old object's destructor could delete the new
// owner's temporary.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      tmp_(std::exchange(other.tmp_, {})),
      target_(std::move(other.target_)),
      dir_(std::move(other.dir_)),
      synced_(other.synced_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Runs before dir_ is replaced, because removing the old temporary needs the old folder's
    // descriptor.
    discard();
    fd_ = std::move(other.fd_);
    tmp_ = std::exchange(other.tmp_, {});
    target_ = std::move(other.target_);
    dir_ = std::move(other.dir_);
    synced_ = other.synced_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  fd_.reset();
  if (tmp_.empty()) return;
  (void)::unlinkat(at(), tmp_name().c_str(), 0);
  tmp_.clear();
}

// Goes together with tmp_name() and target_name(): a folder descriptor takes bare names, AT_FDCWD
// takes whole paths. Mixing them would name another file.
int AtomicFile::at() const { return dir_ ? dir_.get() : AT_FDCWD; }
fs::path AtomicFile::tmp_name() const { return dir_ ? tmp_.filename() : tmp_; }
fs::path AtomicFile::target_name() const { return dir_ ? target_.filename() : target_; }

void AtomicFile::sync_folder() const {
  if (!dir_) return sync_dir(target_.parent_path());
  sync_dir(dir_, target_.parent_path());
}

IoResult<AtomicFile> AtomicFile::create(const fs::path& target, mode_t mode) {
  return create_as(unique_tmp(target.parent_path(), tmp_stem_of(target)), target, mode);
}

namespace {

// The temporary `name` created exclusively at `dir_fd`.
IoResult<UniqueFd> create_tmp(int dir_fd, const fs::path& name, mode_t mode) {
  int fd;
  do {
    // O_EXCL makes an existing name an error, even a symbolic link, so the writer never opens a
    // file it did not create.
    fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(fd);
  // A leftover of an earlier process with our pid costs this one write;
  // the next temporary name is free again.
  IoError err = IoError::from_errno(errno);
  if (err.is_already_exists()) (void)::unlinkat(dir_fd, name.c_str(), 0);
  return fail(std::move(err));
}

}  // namespace

IoResult<AtomicFile> AtomicFile::create_as(const fs::path& tmp, const fs::path& target, mode_t mode) {
  UniqueFd fd = TRY(create_tmp(AT_FDCWD, tmp, mode));
  return AtomicFile(std::move(fd), tmp, target);
}

IoResult<AtomicFile> AtomicFile::create_in(const UniqueFd& dir, const fs::path& dir_path, std::string_view name,
                                           mode_t mode) {
  const fs::path target = dir_path / name;
  const fs::path tmp = unique_tmp(dir_path, tmp_stem_of(target));
  // The object keeps its own duplicate of the descriptor, so the caller may close `dir` while the
  // write is still going on.
  UniqueFd own(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return fail(IoError::from_errno(errno));
  UniqueFd fd = TRY(create_tmp(own.get(), tmp.filename(), mode));
  return AtomicFile(std::move(fd), tmp, target, std::move(own));
}

IoResult<> AtomicFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

IoResult<> AtomicFile::copy_from(const fs::path& source) {
  const UniqueFd in = TRY(open_regular(source));
  return copy_from(in);
}

IoResult<> AtomicFile::copy_from(const UniqueFd& source) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(source.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) return {};
    TRY(write_all(fd_.get(), std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

IoResult<> AtomicFile::sync() {
  // After a failed sync() the descriptor is gone and synced_ is still false, so a later commit()
  // ends here with EBADF and never gets to the rename.
  if (!fd_) return fail(IoError::from_errno(EBADF));
  if (auto synced = sync_fd(fd_.get()); !synced) {
    discard();
    return synced;
  }
  // close() can be the call that reports a failed write, so its error discards the temporary just
  // as a failed flush does.
  if (const int err = fd_.close(); err != 0) {
    discard();
    return fail(IoError::from_errno(err));
  }
  synced_ = true;
  return {};
}

IoResult<> AtomicFile::ready_to_place() {
  if (!synced_) TRY(sync());
  // At this point the temporary is complete and closed while the target still has its old content,
  // which is the state a test hook gets to see.
  run_before_rename_hook(tmp_);
  return {};
}

IoResult<> AtomicFile::commit() {
  TRY(place());
  // Comes after the rename because it is the folder's new entry that must reach the device.
  sync_folder();
  return {};
}

IoResult<> AtomicFile::place() {
  TRY(ready_to_place());
  if (::renameat(at(), tmp_name().c_str(), at(), target_name().c_str()) != 0) {
    // errno is saved first: discard() makes system calls that can overwrite it.
    IoError err = IoError::from_errno(errno);
    discard();
    return fail(std::move(err));
  }
  // The temporary name no longer exists; clearing it keeps the destructor from unlinking it.
  tmp_.clear();
  return {};
}

IoResult<> AtomicFile::commit_new() {
  TRY(place_new());
  sync_folder();
  return {};
}

IoResult<> AtomicFile::place_new() {
  TRY(ready_to_place());
  // A rename that refuses to replace needs no hard links, which FAT and exFAT
  // drives lack; a hard link serves where the file system refuses the flag.
  const fs::path tmp = tmp_name(), target = target_name();
  if (::renameat2(at(), tmp.c_str(), at(), target.c_str(), RENAME_NOREPLACE) == 0) {
    tmp_.clear();
  } else {
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
      err = ::linkat(at(), tmp.c_str(), at(), target.c_str(), 0) == 0 ? 0 : errno;
    // After a successful link the file has two names, and this removes the temporary one. After a
    // failure it removes the only one. Either way the target is not touched.
    discard();
    if (err == EEXIST) return fail(IoError::already_exists());
    if (err != 0) return fail(IoError::from_errno(err));
  }
  return {};
}

IoResult<> move_new_at(const UniqueFd& from_dir, std::string_view from, const UniqueFd& to_dir, std::string_view to,
                       const fs::path& shown) {
  run_before_rename_hook(shown);
  const std::string f(from), t(to);
  if (::renameat2(from_dir.get(), f.c_str(), to_dir.get(), t.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // Without the flag a folder cannot be linked: the name is looked at first
  // (the callers' names are fresh, so nobody takes it in between).
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    struct stat st {};
    // The link itself is looked at, not what it points to, so a dangling symbolic link also counts
    // as a taken name.
    if (::fstatat(to_dir.get(), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(IoError::already_exists());
    err = ::renameat(from_dir.get(), f.c_str(), to_dir.get(), t.c_str()) == 0 ? 0 : errno;
  }
  // ENOTEMPTY is what a plain rename of a folder onto a filled folder gives; for the caller that
  // too means the name is taken.
  if (err == EEXIST || err == ENOTEMPTY) return fail(IoError::already_exists());
  if (err != 0) return fail(IoError::from_errno(err));
  return {};
}

// A failed write returns early, and the destructor of `file` then removes the temporary; the
// target is untouched until commit().
IoResult<> atomic_write(const fs::path& target, std::string_view bytes, mode_t mode) {
  AtomicFile file = TRY(AtomicFile::create(target, mode));
  TRY(file.write(bytes));
  return file.commit();
}

IoResult<> atomic_create(const fs::path& target, std::string_view bytes, mode_t mode) {
  AtomicFile file = TRY(AtomicFile::create(target, mode));
  TRY(file.write(bytes));
  return file.commit_new();
}

IoResult<> atomic_copy(const fs::path& source, const fs::path& target) {
  // The source is opened first: a missing one leaves no temporary behind.
  const UniqueFd in = TRY(open_regular(source));
  // The copy gets the default mode; the permissions of the source are not carried over.
  AtomicFile file = TRY(AtomicFile::create(target));
  TRY(file.copy_from(in));
  return file.commit();
}

}  // namespace lorvix::os
