// A rebuild of a library's index that never leaves a reader without one: the
// new index is filled in a database file of its own beside the library's,
// brought up to what writers changed in the old one meanwhile, and then
// copied into the library's file in one write transaction. Until that commit
// every connection, of this process or another, reads the old index; after
// it the new one, in the same file, so no connection is left on a deleted
// file. A rebuild killed on the way leaves the old index and a work file that
// the next rebuild or scan removes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "app/base/os/file_lock.hpp"
#include "app/index/error.hpp"
#include "app/index/scan_cmds.hpp"
#include "core/base/result.hpp"

namespace lorvix::index_rebuild {

namespace fs = std::filesystem;

using Build = std::function<Result<scan_cmds::ScanResult, index::Error>(const fs::path&, const scan_cmds::ScanOptions&)>;

// The database file a rebuild of `root` fills: `.index/lib.db.rebuild`.
fs::path work_file(const fs::path& root);

// One rebuild of a library at a time, across processes.
class Lock {
 public:
  // None while another rebuild of the library runs.
  static Result<std::optional<Lock>, index::Error> try_take(const fs::path& root);

 private:
  explicit Lock(os::FileLock file) : file_(std::move(file)) {}
  os::FileLock file_;
};

// Removes the work files of a rebuild that was cut short, unless a rebuild
// of the library runs now.
void sweep_leftovers(const fs::path& root);

// Rebuilds the index of the library `root` with `build` (the full scan,
// given `options` with the work file as its database) and puts it in place
// of the old one; the result holds a connection to the library's own index
// file. On failure the old index is left as it was.
Result<scan_cmds::ScanResult, index::Error> rebuild(const Lock& held, const fs::path& root,
                                                    const scan_cmds::ScanOptions& options,
                                                    const Build& build = scan_cmds::build_index);

namespace test_hooks {
// Called when the new index is complete and every writer is held off, just
// before it is copied in. Tests use it to stop a process at that moment.
void set_before_copy(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace lorvix::index_rebuild
