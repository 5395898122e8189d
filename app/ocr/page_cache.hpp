// The page cache of an OCR job: the complete recognition result kept under
// ".index/ocr-page-cache/<job id>/" (a manifest and the image bytes), so a
// resumed import continues without paying for a second recognition. An entry
// is published by renaming one complete folder and is never rewritten; one
// made from another document, provider or page count is refused, not mended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::page_cache {

namespace fs = std::filesystem;

// manifest.json, written compactly with its keys in this order.
struct CachedPage {
  std::uint32_t page_num = 0;
  std::string text;
};
struct CachedImage {
  std::string source_path;
  std::string name;
  std::string file_name;  // in images/
};
struct CacheManifest {
  std::uint32_t schema = 1;
  std::string document_hash;
  std::string provider_ident;
  std::uint32_t source_page_count = 0;
  std::vector<std::uint32_t> content_page_indices;
  std::vector<CachedPage> pages;
  std::vector<CachedImage> images;
};

std::string to_manifest_text(const CacheManifest& m);  // throws on text that is not UTF-8
json_strict::ReadResult<> read_value(const json_strict::Value& v, CachedPage& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, CachedImage& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, CacheManifest& out);

struct CachedOcrImage {
  std::string source_path;
  std::string name;
  fs::path path;  // <job folder>/images/<file name>
};
struct CachedOcrDocument {
  std::vector<recognize::OcrPage> pages;
  std::vector<CachedOcrImage> images;
};

// "OCR 页缓存 <label> 非法" unless `segment` is exactly one ordinary path component.
Result<void, CodedError> validate_identity_segment(std::string_view segment, std::string_view label);
// Pages 1..n and content indices 0..n-1, n the source page count.
Result<void, CodedError> validate_complete_coverage(const recognize::OcrResult& result);

fs::path job_dir(const fs::path& root, std::string_view job_id);

Result<void, CodedError> store_complete(const fs::path& root, std::string_view job_id, std::string_view document_hash,
                                        std::string_view provider_ident, const recognize::OcrResult& result);
// None when the job has no published manifest.
Result<std::optional<CachedOcrDocument>, CodedError> load_complete(const fs::path& root, std::string_view job_id,
                                                                   std::string_view document_hash,
                                                                   std::string_view provider_ident,
                                                                   std::uint32_t source_page_count);

}  // namespace lorvix::ocr::page_cache
