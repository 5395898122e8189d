// OCR recognition: the request and result records both engines share, and
// the checks of the addresses an OCR service answers with, which the
// plugins' network fetch reuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/net/http_agent.hpp"
#include "app/ocr/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::recognize {

struct OcrRecognizeRequest {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> page_range;  // 1-based, inclusive
  std::filesystem::path path;
};

// The text of one page (not a page row of the job store).
struct OcrPage {
  std::uint32_t page_num = 0;  // 1-based
  std::string text;

  bool operator==(const OcrPage&) const = default;
};

struct ExtractedImage {
  std::string source_path;  // the entry's name in the result archive
  std::string name;         // its file name, unique within one result
  std::string bytes;
};

struct OcrResult {
  std::string full_text;
  std::vector<std::uint32_t> content_page_indices;  // 0-based
  std::vector<OcrPage> pages;
  std::string provider_ident;
  std::vector<ExtractedImage> images;  // in archive order
  std::uint32_t source_page_count = 0;
};

// The one mapping of a failed request of either engine; a 3xx never gets
// here, since the OCR clients follow no redirect and read it as the answer.
error::OcrError map_request_error(const http_agent::Error& e);

struct SchemeHost {
  std::string scheme;  // lower case, as the URL parser normalises it
  std::string host;    // an IPv6 literal keeps its brackets
};

// Splits an absolute URL of any scheme; an unparsable URL or one without a
// host fails with OcrError::Provider and the URL in its text.
Result<SchemeHost, error::OcrError> parse_scheme_host(std::string_view url);

}  // namespace lorvix::ocr::recognize
