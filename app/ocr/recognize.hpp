// OCR recognition: the checks of the addresses an OCR service answers with,
// which the plugins' network fetch reuses.
#pragma once

#include <string>
#include <string_view>

#include "app/ocr/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::recognize {

struct SchemeHost {
  std::string scheme;  // lower case, as the URL parser normalises it
  std::string host;    // an IPv6 literal keeps its brackets
};

// Splits an absolute URL of any scheme; an unparsable URL or one without a
// host fails with OcrError::Provider and the URL in its text.
Result<SchemeHost, error::OcrError> parse_scheme_host(std::string_view url);

}  // namespace lorvix::ocr::recognize
