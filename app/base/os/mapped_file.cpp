/*
 * Maps a regular file read-only and ties the mapping to one movable owner, whose address and
 * length pass on with a move and go back to the system in unmap(), a null address meaning there is
 * nothing to release.
 */
#include "app/base/os/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "app/base/os/file.hpp"

namespace lorvix::os {

IoResult<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const UniqueFd fd = TRY(open_regular(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is a success without a mapping.
  if (size == 0) return MappedFile(nullptr, 0);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (at == MAP_FAILED) return fail(IoError::from_errno(errno));
  return MappedFile(static_cast<const unsigned char*>(at), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, as its address and length are overwritten next.
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace lorvix::os
