// Copies one media file into a library and attaches it to a question: small
// files stay with the question ("entity"), video and large audio go once into
// the shared store with a stub beside the question ("shared").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/base/sqlite.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::media_ingest {

namespace fs = std::filesystem;

struct IngestError {
  enum class Kind { Read, Write, Db, InvalidName, SensitiveSource };
  Kind kind;
  std::error_code io;  // Read and Write
  std::string detail;  // the I/O or database error's text

  static IngestError read(std::error_code ec, std::string text = {});
  static IngestError write(std::error_code ec, std::string text = {});
  static IngestError db(const sqlite::Error& e);

  // "E-MEDIA-INGEST-READ: …", "E-MEDIA-INVALID-NAME", …
  std::string message() const;
};

template <class T>
using IngestResult = Result<T, IngestError>;

struct IngestOutcome {
  std::string logical_name;
  fs::path written_path;  // the assets file, or the shared object
  std::optional<std::string> hash;
  bool shared = false;
  bool deduped = false;
};

// Files whose size reaches this stay audio entities no longer.
inline constexpr std::uint64_t kSharedAudioBytes = 10'485'760;

// Who syncs the question's assets folder after the placement: the ingest, or
// the caller placing several files there, once after the last (sync_dir).
enum class AssetsSync { Now, ByCaller };

IngestResult<IngestOutcome> ingest_media(const fs::path& root, std::string_view question_id, const fs::path& source,
                                         std::string_view logical_name, AssetsSync sync = AssetsSync::Now);

// The same for the source `dir`/`rel`, opened with no symbolic link followed
// below `dir` (a link on the way fails as a read error): a file staged
// inside a library is copied, never what a link there points at.
IngestResult<IngestOutcome> ingest_media_beneath(const fs::path& root, std::string_view question_id,
                                                 const fs::path& dir, const fs::path& rel,
                                                 std::string_view logical_name, AssetsSync sync = AssetsSync::Now);
IngestResult<void> validate_logical_name(std::string_view name);
bool source_path_is_sensitive(const fs::path& path);
// The first 12 characters of stream_sha256.
IngestResult<std::string> hash_file(const fs::path& path);
// 64 lower-case hex characters, read in 8192-byte chunks.
IngestResult<std::string> stream_sha256(const fs::path& path);
// The same two of a file already open for reading, from its current offset;
// for callers that opened it relative to a folder with no link followed.
IngestResult<std::string> hash_fd(int fd);
IngestResult<std::string> stream_sha256_fd(int fd);
fs::path unique_tmp_for(const fs::path& path);

// The process-wide lock around the shared placement's records and the
// rebuild of the media database. Poisoned, it is still taken: what it guards
// lives on disk and each holder checks what it finds.
PoisonMutex<>& media_store_lock();

IngestResult<IngestOutcome> ingest_entity(const fs::path& source, const fs::path& assets,
                                          std::string_view logical_name, AssetsSync sync = AssetsSync::Now);
IngestResult<IngestOutcome> ingest_shared(const fs::path& root, std::string_view question_id, const fs::path& source,
                                          const fs::path& assets, std::string_view logical_name, std::string_view ext,
                                          std::uint64_t size, AssetsSync sync = AssetsSync::Now);

}  // namespace lorvix::media_ingest
