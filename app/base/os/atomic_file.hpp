// The one way a file that must survive a crash is written: a fresh temporary
// beside the target takes the bytes, is flushed to the device, and only then
// takes the target's name, with the folder synced after. A reader, a crash or
// a power cut sees the old file or the complete new one, never a torn one; a
// temporary left by a killed writer carries its pid in its name, so the next
// sweep of the folder removes it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "app/base/os/file.hpp"
#include "app/base/os/io_error.hpp"
#include "app/base/os/unique_fd.hpp"

namespace lorvix::os {

class AtomicFile {
 public:
  // Creates the temporary `<dir>/.<stem>.tmp-<pid>-<n>` of `target`
  // exclusively with `mode` (the file-creation mask applies), open for
  // reading and writing. Created with its final mode, a file that will hold
  // a secret is never readable by others, not even for a moment.
  static IoResult<AtomicFile> create(const fs::path& target, mode_t mode = kDefaultFileMode);
  // The same under a temporary name the caller chose (one of unique_tmp's
  // naming in the target's folder, so that a sweep knows it).
  static IoResult<AtomicFile> create_as(const fs::path& tmp, const fs::path& target, mode_t mode = kDefaultFileMode);
  // The same for the file `name` of an open folder (one of open_dir_beneath
  // or make_dir_beneath, shown as `dir_path`): every step names the file
  // relative to that descriptor, so a link put in the folder's place later
  // leads nowhere else.
  static IoResult<AtomicFile> create_in(const UniqueFd& dir, const fs::path& dir_path, std::string_view name,
                                        mode_t mode = kDefaultFileMode);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // A temporary that was never committed is removed.
  ~AtomicFile();

  // The temporary's descriptor, for writers that write through it themselves.
  int fd() const { return fd_.get(); }
  const fs::path& tmp_path() const { return tmp_; }
  const fs::path& target() const { return target_; }

  // Appends all of `bytes`.
  IoResult<> write(std::string_view bytes);
  // Appends the content of the regular file `source`, streamed.
  IoResult<> copy_from(const fs::path& source);
  // Appends what is left to read of `source`.
  IoResult<> copy_from(const UniqueFd& source);

  // Flushes the temporary to the device and closes it; nothing more can be
  // written. For a caller that reports a failed flush apart from a failed
  // placing; commit() does it otherwise.
  IoResult<> sync();
  // Flushes and closes the temporary (unless sync() did), then renames it
  // over the target and syncs the folder. On failure the target is as it was
  // and the temporary is gone.
  IoResult<> commit();
  // commit() without the folder sync: for a writer placing several files in
  // one folder, which syncs it once after the last (sync_dir).
  IoResult<> place();
  // The same, but never replacing: the complete file is linked or renamed
  // (RENAME_NOREPLACE) into place; IoError::already_exists() when the target
  // is there, which then keeps its bytes.
  IoResult<> commit_new();
  // commit_new() without the folder sync, as place() is commit()'s.
  IoResult<> place_new();

 private:
  AtomicFile(UniqueFd fd, fs::path tmp, fs::path target, UniqueFd dir = {});
  IoResult<> ready_to_place();
  void discard();
  // The base and the names the system calls take: the folder's descriptor
  // and the bare names, or the working folder and the whole paths.
  int at() const;
  fs::path tmp_name() const;
  fs::path target_name() const;
  void sync_folder() const;

  UniqueFd fd_;
  fs::path tmp_;
  fs::path target_;
  UniqueFd dir_;  // the folder of create_in; none for paths
  bool synced_ = false;
};

// The other placing of finished work: the entry `from` of the open folder
// `from_dir` (a file, or a folder filled and synced there) takes the name
// `to` in `to_dir`, never replacing (IoError::already_exists() when `to` is
// there). Neither folder is synced: a writer moving many entries syncs both
// once after the last (sync_dir). `shown` is the entry's path for the test
// hook, which runs before the move as before an AtomicFile's.
IoResult<> move_new_at(const UniqueFd& from_dir, std::string_view from, const UniqueFd& to_dir, std::string_view to,
                       const fs::path& shown);

}  // namespace lorvix::os
