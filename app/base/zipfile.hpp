// ZIP archives over file descriptors we opened ourselves (or bytes in
// memory): a writer that lets libzip write through our descriptor (so it
// never creates, renames or removes a file), and a reader that reports every entry's declared sizes
// before anything is inflated and refuses an entry that inflates beyond them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/os/unique_fd.hpp"
#include "core/base/result.hpp"

struct zip;
struct zip_file;

namespace lorvix::zipfile {

namespace fs = std::filesystem;

// Properties given to every entry a Writer adds.
struct EntryProps {
  int deflate_level = 6;
  std::uint16_t dos_date = 0x0021;  // 1980-01-01
  std::uint16_t dos_time = 0;
  std::uint32_t unix_mode = 0100644;  // regular file, rw-r--r--; "made by" Unix
  bool store = false;                 // kept as it is, not deflated
};

// ZIP64 is never asked for: an entry must fit the 32-bit size fields.
inline constexpr std::uint64_t kMaxEntryBytes = 0xFFFFFFFEu;

class Writer {
 public:
  // Why an entry could not be added: its data could not be taken (Data) or the
  // entry could not be started (Entry; a repeated name among others).
  struct AddError {
    enum class Stage { Data, Entry };
    Stage stage;
    std::string message;
  };
  // Why finish() failed: an entry whose file could not be read (with the
  // caller's text for it), or the archive itself.
  struct FinishError {
    std::string message;
    bool from_entry = false;
  };
  // Turns a read failure of a file entry (the system's text) into the caller's text.
  using DescribeReadFailure = std::function<std::string(std::string_view error)>;

  // Starts an empty archive written through `fd`, which must be open for
  // reading and writing on an empty file. The caller keeps the descriptor and
  // syncs and closes it after finish().
  static Result<Writer> over_fd(int fd);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();  // discards an unfinished archive; nothing more is written
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The bytes are kept until finish().
  Result<void, AddError> add_bytes(std::string_view name, std::string bytes, const EntryProps& props = {});
  // The file is opened and streamed at finish(), so memory does not grow with
  // the archive; `size` is what the caller found when it looked at the file.
  Result<void, AddError> add_file(std::string_view name, const fs::path& path, std::uint64_t size,
                                  DescribeReadFailure describe, const EntryProps& props = {});
  // Writes every entry and the central directory.
  Result<void, FinishError> finish();

 private:
  struct Sink;
  struct FileSource;
  Writer(::zip* archive, std::unique_ptr<Sink> sink);
  Result<void, AddError> add_source(std::string_view name, void* source, const EntryProps& props);

  ::zip* archive_ = nullptr;
  std::unique_ptr<Sink> sink_;              // the callbacks of the archive's own source point here
  std::deque<std::string> kept_bytes_;      // data of add_bytes entries; never moved once added
  std::unique_ptr<std::string> file_failure_;  // set by a file entry that failed at finish()
};

struct EntryInfo {
  std::string name;  // the raw name when it is UTF-8, else decoded as code page 437
  std::uint64_t size = 0;             // declared uncompressed size
  std::uint64_t compressed_size = 0;  // declared compressed size
  // File type and permission bits when the entry was made on a Unix system.
  std::optional<std::uint32_t> unix_mode;
};

// A failed read of entry data: Oversize when the entry inflates beyond its
// declared size (checked while reading, before the excess is handed out).
struct ReadError {
  enum class Kind { Oversize, Other };
  Kind kind;
  std::string message;
};

class EntryStream {
 public:
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  // Up to `len` inflated bytes; 0 at the end. A wrong checksum fails at the end.
  Result<std::size_t, ReadError> read(char* buf, std::size_t len);

 private:
  friend class Reader;
  EntryStream(::zip_file* file, std::uint64_t declared) : file_(file), declared_(declared) {}
  ::zip_file* file_ = nullptr;
  std::uint64_t declared_ = 0;
  std::uint64_t delivered_ = 0;
};

class Reader {
 public:
  // Reads the archive from `fd` (a file open for reading).
  static Result<Reader> from_fd(os::UniqueFd fd);
  // Reads an archive held in memory, without copying it: `bytes` must stay
  // alive and unchanged while the reader and its streams are in use.
  static Result<Reader> from_bytes(std::string_view bytes);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::uint64_t entry_count() const;
  // From the central directory; nothing is inflated.
  Result<EntryInfo> entry(std::uint64_t index) const;
  // Encrypted entries and unknown compression methods fail here.
  Result<EntryStream> open(std::uint64_t index) const;

 private:
  explicit Reader(::zip* archive) : archive_(archive) {}
  ::zip* archive_ = nullptr;
};

// A name that is not UTF-8 read as code page 437.
std::string decode_name(std::string_view raw);

}  // namespace lorvix::zipfile
