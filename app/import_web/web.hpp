// Web pages into text: the address check, the guarded client, the page
// download, and the extraction in a hidden window that loads the page from
// our own `import-web` scheme under a deny-all content security policy, runs
// only our extractor script and may do nothing but emit its result.
//
//   auto payload = web::fetch_and_extract(host, pool, url);   // text, images, title
//
// Every failure is coded E-CMD-IMPORT-WEB_FETCH with the words the interface
// shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::web {

inline constexpr std::string_view kErrorCode = "E-CMD-IMPORT-WEB_FETCH";
inline constexpr std::string_view kScheme = "import-web";
inline constexpr std::string_view kLabelPrefix = "import-web-";
inline constexpr std::string_view kResultEvent = "import-web-result";
inline constexpr std::size_t kMaxPageBytes = 5 * 1024 * 1024;
inline constexpr std::uint64_t kRequestSecs = 30;
inline constexpr std::chrono::seconds kExtractWait{30};
inline constexpr std::string_view kDocumentPolicy =
    "default-src 'none'; script-src 'none'; style-src 'none'; img-src 'none'; connect-src 'none'; "
    "frame-src 'none'; child-src 'none'; media-src 'none'; font-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// E-CMD-IMPORT-WEB_FETCH with the text, written "E-CMD-IMPORT-WEB_FETCH: <text>".
CodedError fetch_error(std::string text);

struct WebImage {
  std::string url;
  std::string filename;
  bool operator==(const WebImage&) const = default;
};

struct WebPayload {
  std::string text;
  std::vector<WebImage> images;
  std::string title;
  bool operator==(const WebPayload&) const = default;
};

// A WebResultEvent read from JSON text: unknown keys ignored, a missing
// required key or a repeated key refuses the whole record.
struct WebResultEvent {
  std::string label;
  WebPayload payload;
};
Result<WebResultEvent> read_result_event(std::string_view text);

// The address, trimmed and parsed, in its normalised form.
struct FetchUrl {
  std::string url;
  std::string host;
};
Result<FetchUrl, CodedError> validate_fetch_url(std::string_view input);

// The address with any user name and password left out, for source names,
// the event log and log fields.
std::string without_credentials(std::string_view url);

// The one client for pages and their images: 30 s per request, statuses come
// back as responses, and no connection reaches an internal address.
const http_agent::Agent& public_import_agent();

// A Content-Type value as the checks read it: visible ASCII and tabs only
// (else empty), lower case.
std::string content_type_of(const http_agent::Response& response);

struct FetchedPage {
  std::string html;  // UTF-8
  std::string final_url;
};
// The download on the calling thread (the caller puts it on the pool).
Result<FetchedPage, CodedError> fetch_page(const FetchUrl& url);

// The page body as UTF-8: the charset of the content type, else of a meta
// element near the start, else UTF-8; invalid sequences become U+FFFD.
std::string decode_html(std::string body, std::string_view content_type);

// ---- the isolated document -------------------------------------------------

struct SchemeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// The answer to any request of the scheme, by its URI path.
SchemeAnswer protocol_handler(std::string_view path);
SchemeAnswer empty_protocol_response(int status);

bool is_isolated_navigation(std::string_view address, std::string_view document_id);

// A result event as the shell hands it: the payload text and the label of the
// window that sent it. Only the window that a waiting fetch opened may answer.
void handle_web_result_event(std::string_view payload_text, std::string_view sender);

// "globalThis.__LORVIX_IMPORT_SOURCE_URL__ = <JSON>;\n" and the extractor.
Result<std::string, CodedError> web_extract_initialization_script(std::string_view source_url);
std::string_view extractor_script();

// What the window shell offers the extraction. Threads: any.
class ExtractionHost {
 public:
  virtual ~ExtractionHost() = default;
  struct Window {
    std::string label;
    std::string url;
    std::string init_script;  // runs in the top frame before the document is parsed
    std::function<bool(std::string_view address)> navigation;
  };
  virtual Result<void> open_hidden(Window window) = 0;
  // Hears "import-web-result" from any window: the payload as JSON text, and
  // the sender's label as the shell knows it.
  using Listener = std::function<void(std::string payload_text, std::string sender)>;
  virtual std::uint64_t listen(Listener listener) = 0;
  virtual void unlisten(std::uint64_t id) = 0;
  virtual void close(const std::string& label) = 0;
};

// Managed state: the host the application set up, none in a process
// without windows.
struct ExtractionHostSlot {
  void set(std::shared_ptr<ExtractionHost> host);
  std::shared_ptr<ExtractionHost> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ExtractionHost> host_;  // guarded by mu_
};

struct ExtractOptions {
  std::chrono::milliseconds wait = kExtractWait;
};
Result<WebPayload, CodedError> fetch_and_extract(ExtractionHost& host, runtime::Runtime* pool, std::string_view url,
                                                 const ExtractOptions& options = {});

// How many fetches are between filling and clearing the tables (tests).
std::size_t open_documents();

}  // namespace lorvix::import::web
