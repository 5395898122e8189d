// A ZIP archive built in memory: entries are added one by one (deflate, the
// DOS date origin 1980-01-01 00:00:00 as their time) and the finished bytes
// come back for the caller to write where it wants. The ZIP library writes
// no file of its own, so a failure leaves nothing on disk.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

struct zip;
struct zip_source;

namespace lorvix::zip_writer {

class MemoryZip {
 public:
  // Errors are the ZIP library's texts.
  static Result<MemoryZip> create();

  // Adds an entry after the earlier ones; the bytes are kept until finish.
  Result<void> add(std::string_view name, std::string data);

  // Writes the central directory; the archive's bytes. The writer is spent.
  Result<std::string> finish();

  MemoryZip(MemoryZip&&) noexcept;
  MemoryZip& operator=(MemoryZip&&) noexcept;
  ~MemoryZip();

 private:
  struct SourceFree {
    void operator()(zip_source* s) const;
  };
  struct ArchiveDiscard {
    void operator()(zip* z) const;
  };
  MemoryZip() = default;

  std::unique_ptr<zip_source, SourceFree> buffer_;
  std::unique_ptr<zip, ArchiveDiscard> archive_;
  std::deque<std::string> data_;  // what the entries point into, until finish
};

}  // namespace lorvix::zip_writer
