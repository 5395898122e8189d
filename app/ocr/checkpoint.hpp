// The document hash of an OCR source and its checkpoint: a small record per
// hash under ".index/ocr-source-cache/" that marks a document imported with
// every page resolved, so the same bytes are not imported twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::checkpoint {

namespace fs = std::filesystem;

// BLAKE3 of the bytes, 64 lower-case hexadecimal characters.
std::string source_hash(std::string_view bytes);

struct ImageExactCache {
  std::string fingerprint;
  std::string result_ref;  // the source path as the caller passed it
  std::uint32_t pipeline_version = 1;
  std::string created_at;  // "2024-05-01T08:09:10Z"

  // pipeline_version 1, created now.
  static ImageExactCache make(std::string fingerprint, std::string result_ref);
};

// "YYYY-MM-DDTHH:MM:SSZ" of whole Unix seconds.
std::string utc_text(std::uint64_t unix_secs);

json_strict::ReadResult<> read_value(const json_strict::Value& v, ImageExactCache& out);

fs::path cache_path(const fs::path& root, std::string_view fingerprint);
// Replaces any earlier checkpoint of the same document.
Result<void, CodedError> save_source_cache(const fs::path& root, const ImageExactCache& record);
// None when the file is missing or was written by another pipeline version;
// the fingerprint inside the file is not compared (its name is the key).
Result<std::optional<ImageExactCache>, CodedError> load_source_cache(const fs::path& root,
                                                                     std::string_view fingerprint);

}  // namespace lorvix::ocr::checkpoint
