// readdir with errno checked after every call, and fstatat for file systems
// that do not put the type into the entry.
#include "app/storage/dir_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace lorvix::dir_list {

namespace {

// Serves only the entries whose type the listing leaves open; next() feeds it the mode from
// fstatat.
fs::file_type type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  return fs::file_type::unknown;
}

fs::file_type type_of_entry(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_BLK: return fs::file_type::block;
    case DT_CHR: return fs::file_type::character;
    default: return fs::file_type::unknown;
  }
}

}  // namespace

save::IoResult<Reader> Reader::open(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(save::IoError::from_errno(errno));
  return Reader(d);
}

Result<std::optional<Entry>, ListError> Reader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. A
    // value left from an earlier call would turn a normal end into a Listing error.
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (!e) {
      if (errno != 0) return fail(ListError{ListError::Kind::Listing, save::IoError::from_errno(errno)});
      return std::optional<Entry>{};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::file_type type = type_of_entry(e->d_type);
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      // Resolves the name against the open directory, not against a path that may have been
      // renamed since. AT_SYMLINK_NOFOLLOW keeps a link a symlink, as DT_LNK does. An entry
      // deleted since readdir returned it fails here as EntryType.
      if (::fstatat(::dirfd(dir_.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(ListError{ListError::Kind::EntryType, save::IoError::from_errno(errno)});
      type = type_of_mode(st.st_mode);
    }
    // Copies the name, since the next readdir may overwrite its buffer.
    return std::optional<Entry>(Entry{std::string(name), type});
  }
}

}  // namespace lorvix::dir_list
