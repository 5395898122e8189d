/*
 * Turns a web address into extracted text and images: the address is checked, the page downloaded
 * and decoded to UTF-8, and the HTML shown in a hidden window whose script reports back what it
 * found. Two process-wide tables join the halves: documents by random id, read by the scheme
 * handler, and waiting promises by window label, fulfilled by the result event. fetch_and_extract
 * fills both before it opens the window and empties both once the wait ends. Failures reach the
 * caller as a CodedError made by fetch_error.
 */
#include "app/import_web/web.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/net/curl_lib.hpp"
#include "app/base/net/net_guard.hpp"
#include "app/base/net/url_split.hpp"
#include "app/import_web/host.hpp"
#include "app/base/os/random.hpp"
#include "core/base/ascii.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::web {

namespace {

using nlohmann::json;

// Goes through the loaded curl table, so a Url may only be made after curl_lib::load() has
// succeeded; the functions here that create one load first.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_lib::api().url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The string curl hands out belongs to curl's allocator: it is copied and given back through
// curl.free at once. A part that is absent and a part that cannot be read both come back as
// nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  const curl_lib::Api& curl = curl_lib::api();
  char* raw = nullptr;
  if (curl.url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  curl.free(raw);
  return out;
}

// The pool's blocking task, or in place on a pool worker (which must not
// wait for a free worker) and without a pool.
template <class F>
auto on_pool(runtime::Runtime* pool, F fn) -> std::optional<std::invoke_result_t<F&>> {
  try {
    if (!pool || runtime::Runtime::on_worker_thread()) return fn();
    auto future = pool->run_blocking(std::move(fn));
    // No future means the pool did not take the task. That gives the same empty result as an
    // exception, so callers can only say that the task did not finish, not why.
    if (!future) return std::nullopt;
    return future->get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- the two tables ----------------------------------------------------------

using Sender = std::shared_ptr<std::promise<WebPayload>>;

// The two mutexes are never held together: code that touches both tables closes the first lock's
// scope before taking the second, so no lock order has to be kept. std::less<> lets a string_view
// be looked up without building a string.
struct Tables {
  std::mutex documents_mu;
  std::map<std::string, std::string, std::less<>> documents;  // guarded by documents_mu
  std::mutex pending_mu;
  std::map<std::string, Sender, std::less<>> pending;  // guarded by pending_mu
};

Tables& tables() {
  static Tables t;
  return t;
}

// Returns a copy, so the answer can be sent without the lock while forget() drops the entry.
// Reading does not consume the document: the window may ask for it again until the extraction
// ends.
std::optional<std::string> document_of(std::string_view id) {
  auto& t = tables();
  std::lock_guard lock(t.documents_mu);
  auto it = t.documents.find(id);
  if (it == t.documents.end()) return std::nullopt;
  return it->second;
}

// Finds and removes under one lock, so a label can be answered once: of two events for the same
// window the second gets nullptr.
Sender take_pending(std::string_view label) {
  auto& t = tables();
  std::lock_guard lock(t.pending_mu);
  auto it = t.pending.find(label);
  if (it == t.pending.end()) return nullptr;
  Sender sender = std::move(it->second);
  t.pending.erase(it);
  return sender;
}

// Erasing a pending entry that still holds its promise breaks that promise and ends a wait on its
// future. Erasing a key that is already gone does nothing, so this also fits after take_pending
// has removed the label.
void forget(const std::string& label, const std::string& id) {
  auto& t = tables();
  {
    std::lock_guard lock(t.pending_mu);
    t.pending.erase(label);
  }
  std::lock_guard lock(t.documents_mu);
  t.documents.erase(id);
}

// 32 lower-case hex digits of a random version-4 UUID.
Result<std::string> new_document_id() {
  std::array<unsigned char, 16> bytes{};
  if (auto r = os::random_bytes(bytes); !r) return fail(r.error().message);
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xAB
  // turns into 0x4B, and 0xFF into 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The first path segment, leading slashes dropped.
std::string_view first_segment(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // "/abc/index.html" gives "abc". Without a further slash find returns npos and the whole rest is
  // the segment; a path of slashes alone gives an empty one, which both callers refuse.
  return path.substr(0, path.find('/'));
}

// ---- reading the result --------------------------------------------------------

std::optional<std::string> string_member(const json& object, const char* key, bool required) {
  // nullopt means unusable, not absent: a missing optional member reads as an empty string, while
  // a member that is present with another type, null included, fails even when it is optional.
  auto it = object.find(key);
  if (it == object.end()) return required ? std::nullopt : std::optional<std::string>(std::string());
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// All or nothing: one image without a string url or filename rejects the whole payload, so a
// partial list is never passed on. Leaving out "images" is allowed and gives an empty list;
// unknown members are ignored.
std::optional<WebPayload> read_payload(const json& j) {
  if (!j.is_object()) return std::nullopt;
  WebPayload p;
  auto text = string_member(j, "text", true);
  auto title = string_member(j, "title", false);
  if (!text || !title) return std::nullopt;
  p.text = std::move(*text);
  p.title = std::move(*title);
  if (auto it = j.find("images"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_object()) return std::nullopt;
      auto url = string_member(item, "url", true);
      auto filename = string_member(item, "filename", true);
      if (!url || !filename) return std::nullopt;
      p.images.push_back(WebImage{std::move(*url), std::move(*filename)});
    }
  }
  return p;
}

// ---- character sets ------------------------------------------------------------

std::string charset_after(std::string_view text, std::size_t at) {
  // Starts just past "charset=". For the tag text <meta charset="gbk" the opening quote is skipped
  // and the closing one ends the value, giving gbk. Nothing usable there gives an empty string,
  // which decode_html treats as UTF-8.
  std::size_t i = at;
  while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == '\'')) ++i;
  std::size_t end = i;
  while (end < text.size() && text[end] != ';' && text[end] != ' ' && text[end] != '"' && text[end] != '\'' &&
         text[end] != '>' && text[end] != '/' && text[end] != '\t')
    ++end;
  return std::string(text.substr(i, end - i));
}

// The header wins over the document: once it contains "charset=", no meta tag is looked at, even
// if the value is empty. The search is for lower case, so content_type must arrive lower-cased, as
// content_type_of delivers it.
std::string charset_of(std::string_view body, std::string_view content_type) {
  if (auto at = content_type.find("charset="); at != std::string_view::npos)
    return charset_after(content_type, at + 8);
  // Only the first 1024 bytes are searched, in a lower-cased copy, so <META CHARSET=GBK> is found
  // too. A tag cut off by that limit is searched as far as it goes.
  const std::string head = ascii::to_lower(body.substr(0, 1024));
  for (std::size_t meta = head.find("<meta"); meta != std::string::npos; meta = head.find("<meta", meta + 5)) {
    const std::size_t close = head.find('>', meta);
    const std::string_view tag = std::string_view(head).substr(meta, close == std::string::npos ? std::string::npos : close - meta);
    if (auto at = tag.find("charset="); at != std::string_view::npos) return charset_after(tag, at + 8);
  }
  return {};
}

// Closes the descriptor on each way out of decode_html, including an exception while the output
// grows.
struct IconvCloser {
  iconv_t cd;
  ~IconvCloser() { iconv_close(cd); }
};

}  // namespace

CodedError fetch_error(std::string text) { return CodedError::colon(kErrorCode, std::move(text)); }

// ---- the address ------------------------------------------------------------------

std::string without_credentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = url.find_first_of("/?#\\", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

Result<FetchUrl, CodedError> validate_fetch_url(std::string_view input) {
  // Backslashes are read as the address bar reads them, so that the host
  // checked here is the host fetched.
  const std::string trimmed = url_split::as_browsers_read(utf8::trim(input));
  // Runs after trimming, so blanks around a pasted link are accepted while a line break or tab
  // left inside it is refused.
  if (std::ranges::any_of(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return fail(fetch_error("链接含控制字符，已拒绝"));
  const std::string lower = ascii::to_lower(trimmed);
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return fail(fetch_error(fmt::format("仅支持 http/https 链接，收到：{}", without_credentials(input))));
  auto loaded = curl_lib::load();
  if (!loaded) return fail(fetch_error(loaded.error().text()));
  const curl_lib::Api& curl = **loaded;
  Url u(curl.url());
  if (!u) return fail(fetch_error(fmt::format("链接格式非法：{}", curl.url_strerror(CURLUE_OUT_OF_MEMORY))));
  // A special scheme without a host ("http://") is a parse failure, as in
  // the URL standard.
  if (const CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, trimmed.c_str(), CURLU_URLENCODE); rc != CURLUE_OK)
    return fail(fetch_error(fmt::format("链接格式非法：{}", curl.url_strerror(rc))));
  auto parsed_host = url_part(u.get(), CURLUPART_HOST, CURLU_URLDECODE);
  if (!parsed_host || parsed_host->empty()) return fail(fetch_error("链接缺少主机名"));
  // The host as the URL standard reads it, before the literal check: the
  // check must see "127.0.0.1." and a full-width "ｌｏｃａｌｈｏｓｔ" as the
  // addresses they connect to. The page's address is kept in that form.
  auto host = whatwg_host(*parsed_host);
  if (!host) return fail(fetch_error(fmt::format("链接格式非法：{}", host.error())));
  if (curl.url_set(u.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK)
    return fail(fetch_error(fmt::format("链接格式非法：{}", *host)));
  if (net_guard::host_is_internal_literal(*host))
    return fail(fetch_error(fmt::format("拒绝抓取本机/内网地址（{}）——只支持公网链接", *host)));
  auto normalised = url_part(u.get(), CURLUPART_URL);
  if (!normalised) return fail(fetch_error("链接格式非法：URL 无法写出"));
  return FetchUrl{std::move(*normalised), std::move(*host)};
}

const http_agent::Agent& public_import_agent() {
  // Built on the first call and shared by later ones; the language makes that first construction
  // thread-safe, which matters because fetches run on pool threads.
  static const http_agent::Agent agent = net_guard::public_agent(kRequestSecs, false, false);
  return agent;
}

std::string content_type_of(const http_agent::Response& response) {
  auto value = response.header("Content-Type");
  if (!value) return {};
  // A value with bytes outside printable ASCII and tab counts as unreadable and gives an empty
  // string. The test holds whether char is signed or not: a high byte is either negative, below
  // 0x20, or above 0x7e.
  for (char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return ascii::to_lower(*value);
}

// utf8_valid carries a verdict already reached while the body was read; without it the body is
// checked here. Either way the result is valid UTF-8, since a charset iconv does not know falls
// back to replacing bad bytes.
std::string decode_html(std::string body, std::string_view content_type, std::optional<bool> utf8_valid) {
  const std::string charset = ascii::to_lower(charset_of(body, content_type));
  if (charset.empty() || charset == "utf-8" || charset == "utf8")
    return (utf8_valid ? *utf8_valid : utf8::is_valid(body)) ? std::move(body) : utf8::to_valid_lossy(body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8::to_valid_lossy(body);
  IconvCloser closer{cd};
  std::string out;
  // Half as much again suits two-byte charsets: 2000 bytes of GBK Chinese become about 3000 of
  // UTF-8. It is only a first guess; the string still grows when needed.
  out.reserve(body.size() + body.size() / 2);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  std::array<char, 16384> buffer{};
  while (in_left > 0) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Appended before the return value is looked at, because iconv may have converted a good
    // stretch before it stopped at an error.
    out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
    if (r != static_cast<std::size_t>(-1)) continue;
    // The buffer was merely full: its content is saved above, and the next round goes on from
    // where in was left.
    if (errno == E2BIG) continue;
    // A sequence the charset does not know, or one cut off at the end.
    out += "\xEF\xBF\xBD";
    // Stepping over one byte guarantees progress, and the reset below returns the converter to its
    // initial state for the rest. A lone lead byte at the end thus costs one U+FFFD and ends the
    // loop.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buffer.data();
  std::size_t o_left = buffer.size();
  // With no input, iconv writes out what the converter still holds back, so the last character of
  // a stateful charset is not lost.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
  return utf8::to_valid_lossy(out);
}

Result<FetchedPage, CodedError> fetch_page(const FetchUrl& url) {
  // The limit bounds what is decoded, so a page that compresses well (a
  // table of empty cells) passes where a bomb stops at it.
  auto response = public_import_agent().call(http_agent::Request::get(url.url).body_limit(kMaxPageBytes + 1));
  if (!response) return fail(fetch_error(fmt::format("抓取网页失败：{}", response.error().message)));
  if (response->status() < 200 || response->status() > 299)
    return fail(fetch_error(fmt::format("网页返回 HTTP {}", response->status())));
  const std::string type = content_type_of(*response);
  // A page that sends no Content-Type is let through, whereas one whose header is unreadable has
  // an empty type and is refused here.
  if (response->header("Content-Type") && !type.starts_with("text/html") && !type.starts_with("application/xhtml+xml"))
    return fail(fetch_error(fmt::format("目标不是 HTML 文档（{}）", type)));
  // Copied before the response is moved into its reader. After redirects this is the address that
  // answered, and the one handed to the extraction script as the source.
  std::string final_url = response->url();
  // One byte past the limit tells an over-long body; the bytes are read
  // straight into one buffer, checked for UTF-8 piece by piece as they
  // arrive, and kept as they are when they are.
  utf8::PieceCheck check;
  auto body = std::move(*response).into_reader().read_up_to(kMaxPageBytes + 1,
                                                            [&](std::string_view piece) { check.feed(piece); });
  if (!body) return fail(fetch_error(fmt::format("读取网页正文失败：{}", body.error().message)));
  if (body->size() > kMaxPageBytes)
    return fail(fetch_error(fmt::format("读取网页正文失败：response body larger than {} bytes", kMaxPageBytes)));
  return FetchedPage{decode_html(std::move(*body), type, check.valid()), std::move(final_url)};
}

// ---- the isolated document ---------------------------------------------------------

SchemeAnswer empty_protocol_response(int status) {
  return SchemeAnswer{status, {{"Content-Security-Policy", std::string(kDocumentPolicy)}}, {}};
}

SchemeAnswer protocol_handler(std::string_view path) {
  const std::string_view id = first_segment(path.empty() ? std::string_view("/") : path);
  if (id.empty()) return empty_protocol_response(400);
  auto html = document_of(id);
  if (!html) return empty_protocol_response(404);
  return SchemeAnswer{200,
                      {{"Content-Type", "text/html; charset=utf-8"},
                       {"Content-Security-Policy", std::string(kDocumentPolicy)},
                       {"X-Content-Type-Options", "nosniff"}},
                      std::move(*html)};
}

bool is_isolated_navigation(std::string_view address, std::string_view document_id) {
  auto loaded = curl_lib::load();
  if (!loaded) return false;
  Url u((*loaded)->url());
  const std::string text(address);
  // The scheme is not one curl knows, so without CURLU_NON_SUPPORT_SCHEME the document's own
  // address would fail to parse and be refused.
  if (!u || (*loaded)->url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto path = url_part(u.get(), CURLUPART_PATH);
  if (!scheme || !host) return false;
  // The same document can be addressed in two forms, through the custom scheme at localhost or as
  // http at import-web.localhost. In both the first path segment must equal this window's id, so
  // another extraction's document does not qualify.
  const bool qualifies = (ascii::iequals(*scheme, kScheme) && ascii::iequals(*host, "localhost")) ||
                         (ascii::iequals(*scheme, "http") && ascii::iequals(*host, "import-web.localhost"));
  return qualifies && !document_id.empty() && first_segment(path.value_or("/")) == document_id;
}

Result<WebResultEvent> read_result_event(std::string_view text) {
  auto parsed = json_strict::parse(text);
  if (!parsed) return fail(parsed.error().text());
  const json& j = *parsed;
  if (!j.is_object()) return fail(std::string("the result is not an object"));
  auto label = string_member(j, "label", true);
  auto it = j.find("payload");
  if (!label || it == j.end()) return fail(std::string("the result lacks its label or payload"));
  auto payload = read_payload(*it);
  if (!payload) return fail(std::string("the payload is unreadable"));
  return WebResultEvent{std::move(*label), std::move(*payload)};
}

void handle_web_result_event(std::string_view payload_text, std::string_view sender) {
  auto event = read_result_event(payload_text);
  if (!event) return;
  if (event->label.size() < 11 || !event->label.starts_with(kLabelPrefix)) return;
  // The shell names the sender; another window cannot answer for this one.
  if (event->label != sender) return;
  // Every running extraction has its own listener, and each may receive every event. Whichever
  // call comes first takes the promise; the others find no entry and stop, so the result is
  // delivered once.
  Sender waiting = take_pending(event->label);
  if (!waiting) return;
  try {
    waiting->set_value(std::move(event->payload));
  } catch (const std::future_error&) {
  }
}

Result<std::string, CodedError> web_extract_initialization_script(std::string_view source_url) {
  std::string literal;
  try {
    // JSON quoting makes the address a complete script literal: a quote in it comes out as \" and
    // cannot end the string early. dump() throws on text that is not valid UTF-8, hence the catch.
    literal = json(std::string(source_url)).dump();
  } catch (const json::exception& e) {
    return fail(fetch_error(fmt::format("编码原网页地址失败：{}", e.what())));
  }
  std::string out = "globalThis.__LORVIX_IMPORT_SOURCE_URL__ = " + literal + ";\n";
  out += extractor_script();
  return out;
}

void ExtractionHostSlot::set(std::shared_ptr<ExtractionHost> host) {
  std::lock_guard lock(mu_);
  host_ = std::move(host);
}

// Hands out a shared reference, so a caller in the middle of an extraction keeps its host alive
// even if set() replaces it meanwhile.
std::shared_ptr<ExtractionHost> ExtractionHostSlot::get() const {
  std::lock_guard lock(mu_);
  return host_;
}

std::size_t open_documents() {
  auto& t = tables();
  std::lock_guard lock(t.documents_mu);
  return t.documents.size();
}

Result<WebPayload, CodedError> fetch_and_extract(ExtractionHost& host, runtime::Runtime* pool, std::string_view url,
                                                 const ExtractOptions& options) {
  const FetchUrl checked = TRY(validate_fetch_url(url));
  // Capturing by reference is sound because on_pool waits for the task before it returns. The
  // result is two layers deep: an empty optional means the task did not finish, an error inside it
  // that the fetch failed.
  auto fetched = on_pool(pool, [&] { return fetch_page(checked); });
  if (!fetched) return fail(fetch_error("网页抓取任务失败：抓取任务未完成"));
  if (!*fetched) return fail(std::move(*fetched).error());
  FetchedPage page = std::move(**fetched);

  const std::string label = std::string(kLabelPrefix) + ulid::issue(false);
  auto id = new_document_id();
  if (!id) return fail(fetch_error(fmt::format("构造隔离文档地址失败：{}", id.error())));
  const std::string address = fmt::format("{}://localhost/{}/index.html", kScheme, *id);
  {
    auto loaded = curl_lib::load();
    if (!loaded) return fail(fetch_error(fmt::format("构造隔离文档地址失败：{}", loaded.error().text())));
    const curl_lib::Api& curl = **loaded;
    Url u(curl.url());
    if (!u) return fail(fetch_error(fmt::format("构造隔离文档地址失败：{}", curl.url_strerror(CURLUE_OUT_OF_MEMORY))));
    if (const CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
      return fail(fetch_error(fmt::format("构造隔离文档地址失败：{}", curl.url_strerror(rc))));
  }
  // The last step that can return early without cleaning up: nothing has been put in the tables
  // yet. A new failure path below this point has to call forget().
  const std::string script = TRY(web_extract_initialization_script(page.final_url));

  auto sender = std::make_shared<std::promise<WebPayload>>();
  std::future<WebPayload> received = sender->get_future();
  {
    auto& t = tables();
    {
      std::lock_guard lock(t.pending_mu);
      // Promise and document are both registered before the window opens, because the page may be
      // requested and may even report back before open_hidden returns.
      t.pending[label] = sender;
    }
    std::lock_guard lock(t.documents_mu);
    t.documents[*id] = std::move(page.html);
  }
  sender.reset();  // the table holds the only sender: a dropped entry closes the channel
  const std::uint64_t listener =
      host.listen([](std::string text, std::string from) { handle_web_result_event(text, from); });

  const std::string document_id = *id;
  auto opened = host.open_hidden(ExtractionHost::Window{
      .label = label,
      .url = address,
      .init_script = script,
      .navigation = [document_id](std::string_view target) { return is_isolated_navigation(target, document_id); }});
  if (!opened) {
    // Undoes the listener and both table entries; there is no close() because no window was
    // opened.
    host.unlisten(listener);
    forget(label, *id);
    return fail(fetch_error(fmt::format("打开抓取窗口失败：{}，请检查链接或手动复制粘贴", opened.error())));
  }

  auto waited = on_pool(pool, [&]() -> std::optional<WebPayload> {
    // A zero or short wait only shortens this step. When the time runs out the promise is still in
    // the table, and forget() below removes it, so a later answer finds no one waiting.
    if (received.wait_for(options.wait) != std::future_status::ready) return std::nullopt;
    try {
      return received.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the channel closed without a result
    }
  });
  // Cleanup comes before the outcome is examined, so success, time-out and a failed task all leave
  // no listener, table entry or window behind.
  host.unlisten(listener);
  forget(label, *id);
  host.close(label);
  // The outer optional is empty when the waiting task itself failed, the inner one when the time
  // ran out or the channel closed; the two get different messages.
  if (!waited) return fail(fetch_error("等待回传任务失败：等待任务未完成"));
  if (!*waited) return fail(fetch_error("抓取超时（30s 内页面未就绪或无内容），请检查链接或手动复制粘贴"));
  return std::move(**waited);
}

}  // namespace lorvix::import::web
