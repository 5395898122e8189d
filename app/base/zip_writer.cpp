/*
 * Builds a ZIP archive in a libzip memory source and returns its bytes. Adding an entry only
 * records a pointer to its data; compression happens when finish closes the archive, so the data
 * must stay in place until then. The order is create, any number of adds, then finish; after a
 * successful finish both add and finish return an error.
 */
#include "app/base/zip_writer.hpp"

#include <zip.h>

namespace lorvix::zip_writer {

namespace {

// Years since 1980 start at bit 9, the month at bit 5, the day at bit 0: 33 here. Month and day
// count from 1, so 0 would be no valid date.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint16_t kDosTime = 0;

std::string error_text(zip_error_t& error) {
  std::string why = zip_error_strerror(&error);
  zip_error_fini(&error);
  return why;
}

}  // namespace

void MemoryZip::SourceFree::operator()(zip_source* s) const { zip_source_free(s); }
void MemoryZip::ArchiveDiscard::operator()(zip* z) const { zip_discard(z); }

MemoryZip::MemoryZip(MemoryZip&&) noexcept = default;
MemoryZip& MemoryZip::operator=(MemoryZip&&) noexcept = default;
// Left to the default order, data_ would be destroyed first while the archive still points into
// it.
MemoryZip::~MemoryZip() {
  archive_.reset();  // before the buffer it writes into
}

Result<MemoryZip> MemoryZip::create() {
  MemoryZip out;
  zip_error_t error;
  zip_error_init(&error);
  out.buffer_.reset(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!out.buffer_) return fail(error_text(error));
  out.archive_.reset(zip_open_from_source(out.buffer_.get(), ZIP_TRUNCATE, &error));
  if (!out.archive_) return fail(error_text(error));
  zip_error_fini(&error);
  // Only after success: a failed open takes no reference, and buffer_ still holds the only one.
  zip_source_keep(out.buffer_.get());  // the archive holds it now; it must outlive zip_close
  return out;
}

Result<void> MemoryZip::add(std::string_view name, std::string data) {
  if (!archive_) return fail("archive already finished");
  // A deque keeps its elements in place on emplace_back; a growing vector would move them, along
  // with the bytes of short strings.
  const std::string& kept = data_.emplace_back(std::move(data));
  zip_source_t* source = zip_source_buffer(archive_.get(), kept.data(), kept.size(), 0);
  if (source == nullptr) return fail(std::string(zip_strerror(archive_.get())));
  const std::string entry(name);
  const zip_int64_t index = zip_file_add(archive_.get(), entry.c_str(), source, 0);
  if (index < 0) {
    // libzip takes over the source only on success, so here it is still ours to free.
    zip_source_free(source);
    return fail(std::string(zip_strerror(archive_.get())));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_.get(), i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive_.get(), i, kDosTime, kDosDate, 0) != 0)
    return fail(std::string(zip_strerror(archive_.get())));
  return {};
}

Result<std::string> MemoryZip::finish() {
  if (!archive_) return fail("archive already finished");
  // A failed close leaves the archive open, so archive_ goes on owning it.
  if (zip_close(archive_.get()) != 0) return fail(std::string(zip_strerror(archive_.get())));
  (void)archive_.release();  // closed and freed by zip_close
  data_.clear();

  zip_source_t* buffer = buffer_.get();
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0)
    return fail(std::string(zip_error_strerror(zip_source_error(buffer))));
  std::string bytes;
  if (st.valid & ZIP_STAT_SIZE) bytes.reserve(st.size);
  char chunk[65536];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer, chunk, sizeof chunk);
    if (n < 0) {
      std::string why = zip_error_strerror(zip_source_error(buffer));
      zip_source_close(buffer);
      return fail(std::move(why));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(buffer);
  return bytes;
}

}  // namespace lorvix::zip_writer
