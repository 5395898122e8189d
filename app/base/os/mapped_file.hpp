// A regular file mapped read-only for the life of the value. Its pages are
// the page cache's: every process that maps the same file shares them, and
// only the pages read are ever loaded. For read-only data that ships beside
// the programs instead of inside each of them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "app/base/os/io_error.hpp"

namespace lorvix::os {

class MappedFile {
 public:
  // Maps the whole file (an empty one maps nothing); the descriptor is closed
  // once mapped.
  static IoResult<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's bytes, page-aligned.
  std::span<const unsigned char> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  void unmap();

  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace lorvix::os
