// What a folder's own status says of its entries, for walks that list a
// folder again only when it may have changed since they last listed it, and
// one-call opens below a folder for the files such a walk already knows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/os/file.hpp"
#include "app/base/os/io_error.hpp"
#include "app/base/os/unique_fd.hpp"

namespace lorvix::os {

// Adding, removing or renaming an entry gives a folder a new change time,
// and so does every other change to the folder itself (a modification time
// set back by hand included); the inode tells a folder made anew. A change
// within the clock's granularity of the last one keeps the time, so a stamp
// vouches for a listing only once it is `settled`.
struct DirStamp {
  std::uint64_t inode = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const DirStamp&) const = default;
};

// Whether what was read under a change time of `ctime_sec` shows every
// change that can leave that time as it is: the time is two seconds older
// than `now_sec`, the folder's file system's time (FileClock) before the read.
bool settled(std::int64_t ctime_sec, std::int64_t now_sec);
inline bool settled(const DirStamp& stamp, std::int64_t now_sec) { return settled(stamp.ctime_sec, now_sec); }

// The stamp of the folder `rel` below the open folder `base` (`base` itself
// for an empty `rel`); a link as the last component is not followed, and
// anything but a folder fails with ENOTDIR.
IoResult<DirStamp> dir_stamp_at(const UniqueFd& base, const std::string& rel);

// The folder `rel` below `base` listed as list_dir lists it, with its stamp
// taken before the first read: a change during the listing leaves a stamp
// that the next look no longer matches. The last component is not followed.
struct StampedListing {
  DirStamp stamp;
  std::vector<DirEntry> entries;  // bare names
};
IoResult<StampedListing> list_dir_stamped(const UniqueFd& base, const std::string& rel);

// The regular file `rel` below `dir` (plain components, no "..") with its
// size, no link followed anywhere on the way: in one call where the system
// resolves such paths itself, else a component at a time as
// open_regular_beneath does. A link on the way fails (ELOOP or ENOTDIR).
IoResult<OpenedFile> open_regular_below(const UniqueFd& dir, std::string_view rel);

namespace test_hooks {
// Moves the time `settled` compares with ahead, so that a test can take what it
// has just made as settled without waiting for it.
void set_stamp_clock_ahead(std::int64_t seconds);
}  // namespace test_hooks

}  // namespace lorvix::os
