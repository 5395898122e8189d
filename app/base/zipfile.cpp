// libzip behind our own sources: the archive is written through a callback
// over the caller's descriptor, and file entries are read through callbacks
// that open their file only when libzip asks for the data.
#include "app/base/zipfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::zipfile {

namespace {

// Writing happens in two phases: over_fd opens an empty archive on a Sink, add_bytes and add_file
// register entries through add_source, and finish runs zip_close, which pulls data from the
// registered sources and pushes the archive out through the Sink. The Sink, the kept bytes and the
// shared failure string must therefore live until libzip has let go of the archive. Reading goes
// from a Reader, which looks up entries by index, to an EntryStream, which counts the bytes it
// delivers against the declared size. Writer, Reader and EntryStream each own one libzip handle;
// moving takes the handle and leaves null, so it is released once.
std::string archive_error(::zip* za) { return zip_error_strerror(zip_get_error(za)); }

// Indexed by the byte minus 0x80: byte 0x80 takes slot 0 (U+00C7) and byte 0xFF takes slot 127
// (U+00A0).
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A libzip error record for one call.
class CallError {
 public:
  CallError() { zip_error_init(&error_); }
  ~CallError() { zip_error_fini(&error_); }
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  zip_error_t* get() { return &error_; }
  // The text from zip_error_strerror belongs to the error record, so it is copied into a string
  // that can outlive this object.
  std::string text() { return zip_error_strerror(&error_); }

 private:
  zip_error_t error_;
};

// Opens an archive over `source`, which it frees when the open fails.
Result<::zip*> open_over(zip_source_t* source, int flags) {
  CallError err;
  if (::zip* archive = zip_open_from_source(source, flags, err.get())) return archive;
  // A failed open leaves the source with the caller, while a successful one gives it to the
  // archive. For a Sink source the resulting FREE command does nothing, so the Sink itself stays
  // with its unique_ptr.
  zip_source_free(source);
  return fail(err.text());
}

}  // namespace

std::string decode_name(std::string_view raw) {
  // The choice is made for the whole name: one invalid sequence sends every byte through the
  // table. The bytes 80 81 are not UTF-8 and become U+00C7 U+00FC, whereas a name whose bytes
  // happen to form valid UTF-8 is kept as it is.
  if (utf8::is_valid(raw)) return std::string(raw);
  std::string out;
  // The bytes must be unsigned: as a signed char, 0x80 would be negative, pass the ASCII test and
  // be appended undecoded.
  for (unsigned char c : raw) {
    if (c < 0x80) out += static_cast<char>(c);
    else utf8::append(out, kCp437High[c - 0x80]);
  }
  return out;
}

// ---- Writer ----

// The archive's own source: libzip writes, seeks and tells through it; it
// never creates, replaces or removes a file.
struct Writer::Sink {
  int fd = -1;
  // Reads keep their own position and use pread, while writes use the descriptor's offset, so
  // reading back never moves the place of the next write.
  std::uint64_t read_pos = 0;
  zip_error_t error;

  explicit Sink(int f) : fd(f) { zip_error_init(&error); }
  ~Sink() { zip_error_fini(&error); }

  zip_int64_t fail_os(int zip_code) {
    // errno has to be taken before another call can change it. libzip collects the stored error
    // afterwards with ZIP_SOURCE_ERROR.
    zip_error_set(&error, zip_code, errno);
    return -1;
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<Sink*>(self)->handle(data, len, cmd);
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        // The list ends at -1. REMOVE is announced even though it is refused below, because libzip
        // treats a source as writable only when the whole group of write commands is supported.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_REMOVE, -1);
      // libzip takes ZIP_ER_READ together with ENOENT to mean that the file does not exist, which
      // ZIP_CREATE in over_fd turns into a new archive. With another error the open would fail.
      case ZIP_SOURCE_STAT:
        // There is no archive yet: libzip starts a new one.
        zip_error_set(&error, ZIP_ER_READ, ENOENT);
        return -1;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_OPEN:
        read_pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        ssize_t n;
        do n = ::pread(fd, data, len, static_cast<off_t>(read_pos));
        while (n < 0 && errno == EINTR);
        if (n < 0) return fail_os(ZIP_ER_READ);
        read_pos += static_cast<std::uint64_t>(n);
        return n;
      }
      case ZIP_SOURCE_SEEK: {
        // The size is asked for on each seek because the file grows while libzip writes, and a
        // seek from the end needs the current value. With 100 bytes in the file, an offset of -22
        // from the end gives position 78.
        struct stat st;
        if (::fstat(fd, &st) != 0) return fail_os(ZIP_ER_SEEK);
        const zip_int64_t pos = zip_source_seek_compute_offset(read_pos, static_cast<zip_uint64_t>(st.st_size),
                                                               data, len, &error);
        // The offset helper has already filled in the error for a position out of range, so errno
        // is not consulted here.
        if (pos < 0) return -1;
        read_pos = static_cast<std::uint64_t>(pos);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(read_pos);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        // Only the offset is reset and nothing is truncated, which is why over_fd needs an empty
        // file.
        if (::lseek(fd, 0, SEEK_SET) < 0) return fail_os(ZIP_ER_SEEK);
        return 0;
      case ZIP_SOURCE_WRITE:
        if (auto written = os::write_all(fd, std::string_view(static_cast<const char*>(data), len)); !written) {
          zip_error_set(&error, ZIP_ER_WRITE, written.error().code.value());
          return -1;
        }
        // libzip is told that all the bytes went out, so this relies on write_all reporting a
        // partial write as a failure.
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error);
        if (!args) return -1;
        // This moves the offset that the next write uses. libzip seeks back to fill in an entry's
        // local header once its checksum and compressed size are known.
        if (::lseek(fd, static_cast<off_t>(args->offset), args->whence) < 0) return fail_os(ZIP_ER_SEEK);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: {
        const off_t pos = ::lseek(fd, 0, SEEK_CUR);
        if (pos < 0) return fail_os(ZIP_ER_TELL);
        return pos;
      }
      // Nothing is staged, so a commit has nothing to do and a rollback leaves the bytes already
      // written in the caller's file. FREE is empty because the Writer owns the Sink.
      case ZIP_SOURCE_COMMIT_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_REMOVE:  // libzip asks this only for an archive left empty
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The data of a file entry, opened when libzip reads it during zip_close.
// libzip owns the object from creation and hands it back with FREE.
struct Writer::FileSource {
  fs::path path;
  std::uint64_t size = 0;
  DescribeReadFailure describe;
  // Borrowed from the Writer, which keeps the string on the heap so that this pointer survives a
  // move of the Writer.
  std::string* failure = nullptr;  // the writer's first file failure
  os::UniqueFd fd;
  zip_error_t error;

  FileSource() { zip_error_init(&error); }
  ~FileSource() { zip_error_fini(&error); }

  zip_int64_t refuse(int zip_code, const os::IoError& err) {
    // Only the first failure is kept. An empty string means no failure, so describe must return
    // some text for finish to blame the entry.
    if (failure->empty()) *failure = describe(err.message);
    zip_error_set(&error, zip_code, err.code.value());
    return -1;
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* source = static_cast<FileSource*>(self);
    // FREE is handled before handle() is entered because it destroys the object; the unique_ptr
    // deletes it on return.
    if (cmd == ZIP_SOURCE_FREE) {
      std::unique_ptr<FileSource> owned(source);
      return 0;
    }
    return source->handle(data, len, cmd);
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      case ZIP_SOURCE_OPEN: {
        auto opened = os::open_regular(path);
        if (!opened) return refuse(ZIP_ER_OPEN, opened.error());
        fd = std::move(*opened);
        return 0;
      }
      case ZIP_SOURCE_READ: {
        ssize_t n;
        do n = ::read(fd.get(), data, len);
        while (n < 0 && errno == EINTR);
        if (n < 0) return refuse(ZIP_ER_READ, os::IoError::from_errno(errno));
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        // The descriptor is held only between OPEN and CLOSE, so registered entries that are
        // waiting for finish hold none.
        fd.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
        if (!st) return -1;
        zip_stat_init(st);
        // A known size keeps libzip from reserving ZIP64 fields.
        st->size = size;
        // libzip ignores a stat field whose valid bit is not set, so the size would count for
        // nothing without this.
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

Writer::Writer(::zip* archive, std::unique_ptr<Sink> sink)
    : archive_(archive), sink_(std::move(sink)), file_failure_(std::make_unique<std::string>()) {}

// libzip holds raw pointers to the Sink, the kept strings and the failure string. All three stay
// at their addresses here, since the unique_ptrs and the deque hand over their storage.
Writer::Writer(Writer&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      sink_(std::move(other.sink_)),
      kept_bytes_(std::move(other.kept_bytes_)),
      file_failure_(std::move(other.file_failure_)) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    // Discarding comes first because libzip may still call into the old Sink and sources, which
    // the assignments below destroy.
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    sink_ = std::move(other.sink_);
    kept_bytes_ = std::move(other.kept_bytes_);
    file_failure_ = std::move(other.file_failure_);
  }
  return *this;
}

Writer::~Writer() {
  // The members are destroyed after this body, so the Sink and the kept bytes are still there
  // while libzip frees its sources.
  if (archive_) zip_discard(archive_);
}

Result<Writer> Writer::over_fd(int fd) {
  auto sink = std::make_unique<Sink>(fd);
  CallError err;
  zip_source_t* source = zip_source_function_create(&Sink::callback, sink.get(), err.get());
  if (!source) return fail(err.text());
  ::zip* archive = TRY(open_over(source, ZIP_CREATE | ZIP_TRUNCATE));
  return Writer(archive, std::move(sink));
}

Result<void, Writer::AddError> Writer::add_source(std::string_view name, void* raw, const EntryProps& props) {
  auto* source = static_cast<zip_source_t*>(raw);
  // libzip needs a terminated name, which a string_view does not promise.
  const std::string entry_name(name);
  // Without ZIP_FL_OVERWRITE a name already in the archive is refused. On success the archive
  // takes over the source.
  const zip_int64_t index = zip_file_add(archive_, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The source is still ours after a refusal; freeing it also sends FREE to a FileSource, which
    // deletes it.
    zip_source_free(source);
    return fail(AddError{AddError::Stage::Entry, archive_error(archive_)});
  }
  const auto i = static_cast<zip_uint64_t>(index);
  const zip_int32_t method = props.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  // From here the archive owns the source, so a failure must not free it, and the entry stays
  // registered. The mode goes into the upper 16 bits of the attributes: 0100644 is 0x81A4 and is
  // stored as 0x81A40000.
  if (zip_set_file_compression(archive_, i, method, props.store ? 0 : static_cast<zip_uint32_t>(props.deflate_level)) != 0 ||
      zip_file_set_dostime(archive_, i, props.dos_time, props.dos_date, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, props.unix_mode << 16) != 0)
    return fail(AddError{AddError::Stage::Entry, archive_error(archive_)});
  return {};
}

Result<void, Writer::AddError> Writer::add_bytes(std::string_view name, std::string bytes, const EntryProps& props) {
  // A size of 0xFFFFFFFE passes and 0xFFFFFFFF is refused, because all ones in a 32-bit size field
  // is the ZIP64 marker.
  if (bytes.size() > kMaxEntryBytes)
    return fail(AddError{AddError::Stage::Data, "entry too large for an archive without ZIP64"});
  // The buffer source keeps only a pointer. A deque leaves earlier strings in place as it grows; a
  // vector would move them, and the characters of short strings with them.
  const std::string& kept = kept_bytes_.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
  if (!source) return fail(AddError{AddError::Stage::Data, archive_error(archive_)});
  return add_source(name, source, props);
}

Result<void, Writer::AddError> Writer::add_file(std::string_view name, const fs::path& path, std::uint64_t size,
                                                DescribeReadFailure describe, const EntryProps& props) {
  if (size > kMaxEntryBytes)
    return fail(AddError{AddError::Stage::Data, "entry too large for an archive without ZIP64"});
  auto data = std::make_unique<FileSource>();
  data->path = path;
  data->size = size;
  data->describe = std::move(describe);
  data->failure = file_failure_.get();
  zip_source_t* source = zip_source_function(archive_, &FileSource::callback, data.get());
  // Ownership is released only after this check, so a failed creation still deletes the
  // FileSource.
  if (!source) return fail(AddError{AddError::Stage::Data, archive_error(archive_)});
  (void)data.release();  // libzip frees it with the source
  return add_source(name, source, props);
}

Result<void, Writer::FinishError> Writer::finish() {
  if (zip_close(archive_) == 0) {
    // A successful zip_close has freed the archive, so the destructor must not discard it again.
    archive_ = nullptr;
    return {};
  }
  // A file failure takes precedence over the archive's own message, and both are copied before
  // zip_discard frees the archive. After a failed zip_close the archive still exists and has to be
  // discarded.
  FinishError err = file_failure_->empty() ? FinishError{archive_error(archive_), false}
                                           : FinishError{*file_failure_, true};
  zip_discard(archive_);
  archive_ = nullptr;
  return fail(std::move(err));
}

// ---- Reader ----

Reader::Reader(Reader&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

Reader::~Reader() {
  if (archive_) zip_discard(archive_);
}

Result<Reader> Reader::from_fd(os::UniqueFd fd) {
  FILE* file = ::fdopen(fd.get(), "rb");
  // Until fdopen succeeds the descriptor belongs to fd, which closes it on this return.
  if (!file) return fail(os::IoError::from_errno(errno).message);
  (void)fd.release();  // the stream owns it now
  CallError err;
  zip_source_t* source = zip_source_filep_create(file, 0, -1, err.get());
  if (!source) {
    // The stream passes to libzip only with a created source, so it is closed here; this also
    // closes the descriptor.
    std::fclose(file);
    return fail(err.text());
  }
  return Reader(TRY(open_over(source, ZIP_RDONLY)));
}

Result<Reader> Reader::from_bytes(std::string_view bytes) {
  CallError err;
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, err.get());
  if (!source) return fail(err.text());
  return Reader(TRY(open_over(source, ZIP_RDONLY)));
}

std::uint64_t Reader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  // libzip answers -1 for a null archive, so a moved-from Reader counts as empty.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<EntryInfo> Reader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // The raw flag keeps libzip from converting the name with its own guess, leaving that choice to
  // decode_name.
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return fail(archive_error(archive_));
  if (!(st.valid & ZIP_STAT_NAME) || !st.name) return fail("entry has no name");
  std::optional<std::uint32_t> mode;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // The upper half holds a Unix mode only when the entry says it was made on Unix: 0x81A40000
  // gives 0100644. Otherwise the mode stays unset.
  if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
    mode = attributes >> 16;
  return EntryInfo{.name = decode_name(st.name),
                   .size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0,
                   .compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0,
                   .unix_mode = mode};
}

Result<EntryStream> Reader::open(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) return fail(archive_error(archive_));
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (!file) return fail(archive_error(archive_));
  // An entry with no known size counts as declared 0, so its first non-empty read is refused as
  // oversize.
  return EntryStream(file, (st.valid & ZIP_STAT_SIZE) ? st.size : 0);
}

EntryStream::EntryStream(EntryStream&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), declared_(other.declared_), delivered_(other.delivered_) {}

EntryStream& EntryStream::operator=(EntryStream&& other) noexcept {
  if (this != &other) {
    if (file_) zip_fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    declared_ = other.declared_;
    delivered_ = other.delivered_;
  }
  return *this;
}

EntryStream::~EntryStream() {
  if (file_) zip_fclose(file_);
}

Result<std::size_t, ReadError> EntryStream::read(char* buf, std::size_t len) {
  const zip_int64_t n = zip_fread(file_, buf, len);
  if (n < 0) return fail(ReadError{ReadError::Kind::Other, zip_error_strerror(zip_file_get_error(file_))});
  const auto got = static_cast<std::uint64_t>(n);
  // delivered_ never exceeds declared_, so the subtraction cannot wrap. With 10 bytes declared and
  // none delivered, a read of 8192 is refused whole: buf may have been filled, but no count is
  // returned and delivered_ stays at 0.
  if (got > declared_ - delivered_)
    return fail(ReadError{ReadError::Kind::Oversize, "entry is larger than its declared uncompressed size"});
  delivered_ += got;
  return static_cast<std::size_t>(got);
}

}  // namespace lorvix::zipfile
