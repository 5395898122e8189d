// Which files the pages may load through the asset protocol. The scope
// starts with the application's cache and data folders and grows while the
// program runs: a scanned library, a previewed exam, a picked or dropped file.
// Every check works on the canonical path (links and ".." resolved), so a
// name that only spells its way into an allowed folder stays outside.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace lorvix::asset_scope {

namespace fs = std::filesystem;

class AssetScope {
 public:
  // Allows `path`: everything below it when it is a folder, else the file
  // itself. A path that does not exist yet is taken as a folder to come.
  Result<void> allow(const fs::path& path);
  // Allows everything below `dir`, existing or not.
  Result<void> allow_tree(const fs::path& dir);

  // The canonical form of `requested` when it names an existing file inside
  // the scope; the error text says why not otherwise.
  Result<fs::path> resolve(const fs::path& requested) const;

 private:
  mutable std::mutex mutex_;
  std::vector<fs::path> trees_;  // canonical, guarded by mutex_
  std::vector<fs::path> files_;  // canonical, guarded by mutex_
};

// Whether `path` is `root` or lies below it, component by component.
bool is_within(const fs::path& path, const fs::path& root);

}  // namespace lorvix::asset_scope
