// Reading a directory entry by entry in the order the system lists it, with
// each entry's type taken from the entry itself (links are not followed) and
// every failure reported: of the listing, or of learning one entry's type.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/storage/save.hpp"
#include "core/base/result.hpp"

namespace lorvix::dir_list {

namespace fs = std::filesystem;

struct Entry {
  std::string name;  // the raw bytes of the name
  fs::file_type type = fs::file_type::unknown;
};

struct ListError {
  enum class Kind { Listing, EntryType };
  Kind kind;
  save::IoError io;
};

class Reader {
 public:
  // Fails with the system's error (not found included) when it cannot be opened.
  static save::IoResult<Reader> open(const fs::path& dir);

  // The next entry other than "." and ".."; none at the end.
  Result<std::optional<Entry>, ListError> next();

 private:
  struct Close {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  explicit Reader(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Close> dir_;
};

}  // namespace lorvix::dir_list
