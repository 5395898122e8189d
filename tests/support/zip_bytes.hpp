// Test support: a ZIP archive written by our own writer into memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "app/base/zipfile.hpp"

namespace lorvix::test_support {

struct ZipPart {
  std::string name;
  std::string bytes;
  int level = 6;  // 0 stores the entry
};

// The archive's bytes, entries in order; nullopt when the writer refused one.
inline std::optional<std::string> zip_in_memory(const std::vector<ZipPart>& parts) {
  const int fd = ::memfd_create("test-zip", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool ok = true;
  {
    auto w = zipfile::Writer::over_fd(fd);
    ok = w.has_value();
    for (const auto& p : parts)
      if (ok) ok = w->add_bytes(p.name, p.bytes, {.deflate_level = p.level}).has_value();
    if (ok) ok = w->finish().has_value();
  }
  std::string out;
  if (ok) {
    out.resize(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    ok = ::pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace lorvix::test_support
