// The Mathpix engine of OCR recognition: one request per page image, a PDF
// first turned into PNG pages by pdftoppm inside the tool sandbox.
//
//   auto result = adapters::mathpix_recognize(adapter, {.page_range = {}, .path = "scan.pdf"}, "id:key");
//
// rasterize_pdf and run_pages are its two halves, for callers that bring
// their own pages or their own per-page recogniser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ocr/error.hpp"
#include "app/ocr/providers.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::adapters {

namespace fs = std::filesystem;

// The Mathpix API origin, the base of an adapter without its own.
inline constexpr std::string_view kMathpixBase = "https://api.mathpix.com";

struct RasterPage {
  std::uint64_t page_num = 0;
  fs::path path;
};

// Page images, in page order, and the temporary folder holding them when
// they were rasterised; the folder goes (errors ignored) with the list.
class RasterPages {
 public:
  // The one page of an image source, without a folder.
  static RasterPages single(fs::path image);
  RasterPages(std::optional<fs::path> dir, std::vector<RasterPage> pages);
  RasterPages(RasterPages&& other) noexcept;
  RasterPages& operator=(RasterPages&&) = delete;
  RasterPages(const RasterPages&) = delete;
  ~RasterPages();

  const std::optional<fs::path>& dir() const { return dir_; }
  const std::vector<RasterPage>& pages() const { return pages_; }

 private:
  std::optional<fs::path> dir_;
  std::vector<RasterPage> pages_;
};

// "app_id:app_key", split at the first ":"; both parts non-empty, nothing trimmed.
struct MathpixCredential {
  std::string app_id;
  std::string app_key;
};
Result<MathpixCredential, error::OcrError> parse_mathpix_key(const std::optional<std::string>& key);

// By extension, ASCII case-insensitive: png, jpg/jpeg, webp; anything else "image/png".
std::string_view image_media_type(const fs::path& path);

// The page number of a pdftoppm output name "page-<digits>.png" (one
// leading "+" allowed, within u64); none for any other name.
std::optional<std::uint64_t> raster_page_number(std::string_view file_name);

// The text of one page from its image, or the error that ends the call.
using PageRecognizer = std::function<Result<std::string, error::OcrError>(const RasterPage& page)>;

// Recognises the pages in order (the first failure ends it) and assembles
// the result: page texts trimmed, the non-empty ones each followed by "\n"
// in full_text, indices page - 1, no images, one source page per page.
Result<recognize::OcrResult, error::OcrError> run_pages(const RasterPages& pages, const PageRecognizer& recognizer,
                                                        std::string provider_ident);

// PNG pages of the request's PDF at 150 dpi (its page range only when it
// has one), in a new folder "lr-ocr-<pid>-<id>" (mode 0700) under the system
// temporary folder. pdftoppm runs in the tool sandbox: the PDF read-only,
// only that folder writable, killed past a limit that grows with the pages.
Result<RasterPages, error::OcrError> rasterize_pdf(const recognize::OcrRecognizeRequest& request);

// Key, then pages (rasterised for a PDF), then one POST "<base>/v3/latex"
// per page with the app_id and app_key headers.
Result<recognize::OcrResult, error::OcrError> mathpix_recognize(const providers::OcrAdapter& adapter,
                                                                const recognize::OcrRecognizeRequest& request,
                                                                const std::optional<std::string>& key);

// How rasterize_pdf runs pdftoppm: `base_limit` plus `per_page_limit` for
// each page to draw; the tool found by name unless `tool` is set.
struct RasterSettings {
  std::chrono::milliseconds base_limit{30'000};
  std::chrono::milliseconds per_page_limit{10'000};
  std::optional<fs::path> tool;
};
RasterSettings raster_settings();

namespace testing {
// While it lives, rasterize_pdf runs as `settings` says (a tiny limit, a
// tool that is not there).
class RasterSettingsOverride {
 public:
  explicit RasterSettingsOverride(RasterSettings settings);
  ~RasterSettingsOverride();
  RasterSettingsOverride(const RasterSettingsOverride&) = delete;
  RasterSettingsOverride& operator=(const RasterSettingsOverride&) = delete;

 private:
  RasterSettings previous_;
};
}  // namespace testing

}  // namespace lorvix::ocr::adapters
