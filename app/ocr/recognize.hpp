// OCR recognition: the request and result records both engines share, and
// the checks of the addresses an OCR service answers with, which the
// plugins' network fetch reuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/url_split.hpp"
#include "app/ocr/error.hpp"
#include "app/ocr/providers.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::recognize {

struct OcrRecognizeRequest {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> page_range;  // 1-based, inclusive
  std::filesystem::path path;
  // The source's page count when the caller has counted it: not counted again.
  std::optional<std::uint32_t> source_page_count;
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

// What a MinerU result archive yields. `content_pages` is empty when the
// archive has no usable content list.
struct ExtractedZipContent {
  std::string markdown;
  std::vector<std::pair<std::uint32_t, std::string>> content_pages;  // 0-based index, text
  std::vector<ExtractedImage> images;                                // names unique
};

// Limits of reading an archive from a remote service; each limit itself is allowed.
inline constexpr std::uint64_t kZipMaxEntries = 2000;
inline constexpr std::uint64_t kZipMaxEntryBytes = 50ull << 20;
inline constexpr std::uint64_t kZipMaxRatio = 100;
inline constexpr std::uint64_t kZipMaxTotalBytes = 300ull << 20;
inline constexpr std::size_t kZipChunk = 8192;

// The archive is read in memory only; nothing is written to disk.
Result<ExtractedZipContent, error::OcrError> extract_content_from_zip(std::string_view archive);
// Either layout: a flat list of blocks with `page_idx`, or a list of pages of blocks.
Result<std::vector<std::pair<std::uint32_t, std::string>>, error::OcrError> parse_content_list_page_texts(
    std::string_view bytes);
// Exactly `source_page_count` pages, numbered from 1; pages the list lacks are empty.
Result<std::vector<OcrPage>, error::OcrError> mineru_pages_from_content_list(
    const std::vector<std::pair<std::uint32_t, std::string>>& pages, std::uint32_t source_page_count);

// Inner steps, exposed for their tables of cases.
std::string content_list_block_text(const nlohmann::json& block);
std::string content_list_v2_block_text(const nlohmann::json& block);
std::string content_list_v2_spans_text(const nlohmann::json& spans);
std::optional<std::string> content_list_image_reference(const nlohmann::json* type, const nlohmann::json* table_body,
                                                        const nlohmann::json* path);
// The role an archive entry gets from its name, markdown not yet taken.
enum class EntryRole : std::uint8_t { Markdown, ContentList, Image, None };
EntryRole entry_role(std::string_view name, bool markdown_taken);
// Makes `name` unique over the images, in order.
void make_image_names_unique(std::vector<ExtractedImage>& images);

// A URL a service answered with may be requested when it is http(s) and its
// host is not internal, or when the base itself is internal (a local or
// self-hosted deployment hands out local URLs). One DNS lookup decides; an
// unresolvable name counts as public.
Result<void, error::OcrError> validate_response_url(std::string_view url, std::string_view base_url);

// Most bytes of a result archive; a longer one is refused as too large.
inline constexpr std::size_t kMaxArchiveBytes = 200u << 20;
// GETs the archive without following redirects.
Result<std::string, error::OcrError> download_zip(const http_agent::Agent& agent, const std::string& url);

// Whether a source is a PDF, by the extension of its last component alone
// ("pdf" in any letter case; ".pdf" alone has none).
bool is_pdf_path(const std::filesystem::path& path);
// Pages of a PDF counted by walking its page tree (a /Count that lies is not
// believed); any other file is one page.
Result<std::uint32_t, error::OcrError> source_page_count_from_bytes(const std::filesystem::path& path,
                                                                    std::string_view bytes);
Result<std::uint32_t, error::OcrError> source_page_count(const std::filesystem::path& path);

// The one mapping of a failed request of either engine; a 3xx never gets
// here, since the OCR clients follow no redirect and read it as the answer.
error::OcrError map_request_error(const http_agent::Error& e);

using SchemeHost = url_split::SchemeHost;

// Splits an absolute URL of any scheme; an unparsable URL or one without a
// host fails with OcrError::Provider and the URL in its text.
Result<SchemeHost, error::OcrError> parse_scheme_host(std::string_view url);

// The MinerU SaaS API origin, the base of an adapter without its own.
inline constexpr std::string_view kMineruSaasBase = "https://mineru.net";

// The one entry point of recognition: a Mathpix-format adapter goes to
// adapters::mathpix_recognize, every other one to mineru_recognize.
// Blocking, on the caller's thread.
Result<OcrResult, error::OcrError> recognize(const providers::OcrAdapter& adapter, const OcrRecognizeRequest& request,
                                             const std::optional<std::string>& key);

// The MinerU batch protocol against the adapter's base URL (as configured,
// no slash added or removed) or kMineruSaasBase: ask for an upload URL, PUT
// the file there with no header of ours, poll the batch until "done", then
// download and read its archive. Without a page range and with a content
// list the result has one page per source page; otherwise one page of the
// whole markdown (content_page_indices [0] for a one-page source, empty
// else). Each URL the service returns is checked before it is requested;
// the upload and the archive download also refuse internal addresses at
// connect time unless the base is internal or a proxy carries them.
Result<OcrResult, error::OcrError> mineru_recognize(const providers::OcrAdapter& adapter,
                                                    const OcrRecognizeRequest& request,
                                                    const std::optional<std::string>& key);

// The file name the step-1 body carries: the last component of `path` when
// it is an ordinary UTF-8 name, else "document.pdf".
std::string request_file_name(const std::filesystem::path& path);

// How the batch protocol waits. The defaults are the service contract:
// a poll every 5 s, given up after more than 300 s, 60 s per request.
struct MineruTiming {
  std::chrono::milliseconds poll_interval{5000};
  std::chrono::milliseconds deadline{300'000};
  std::chrono::seconds request_limit{60};
  // The monotonic clock the deadline runs on; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// What later calls use; the defaults unless a testing::MineruTimingOverride lives.
MineruTiming mineru_timing();

namespace testing {
// While it lives, every MinerU call in the process waits as `timing` says
// (a short poll interval, a small deadline, a clock the test moves).
class MineruTimingOverride {
 public:
  explicit MineruTimingOverride(MineruTiming timing);
  ~MineruTimingOverride();
  MineruTimingOverride(const MineruTimingOverride&) = delete;
  MineruTimingOverride& operator=(const MineruTimingOverride&) = delete;

 private:
  MineruTiming previous_;
};
}  // namespace testing

}  // namespace lorvix::ocr::recognize
