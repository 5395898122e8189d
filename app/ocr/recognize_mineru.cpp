// The MinerU batch protocol: upload URL, presigned upload, polling, result
// archive. Every URL the service hands back is checked before it is asked
// for, and nothing is retried inside a call.
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/base/net/net_guard.hpp"
#include "app/base/os/file.hpp"
#include "app/ocr/adapters.hpp"
#include "app/ocr/json_fields.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ocr::recognize {

namespace {

using json = nlohmann::json;
using Kind = error::OcrError::Kind;

// failed() covers files that cannot be read, answers that cannot be used and batches the service
// reports as failed; provider() covers an answer whose code is not 0.
error::OcrError failed(std::string detail) { return error::OcrError::of(Kind::Failed, std::move(detail)); }
error::OcrError provider(std::string detail) { return error::OcrError::of(Kind::Provider, std::move(detail)); }

// Guards the slot below. Readers copy the value out and the test override swaps it under this
// lock, so the reference must not be kept once the lock is released.
std::mutex timing_mu;
MineruTiming& timing_slot() {
  static MineruTiming timing;
  return timing;
}

using json_fields::member;
using json_fields::text_member;

// An integer that fits i64; anything else (missing, fractional, too big) is -1.
std::int64_t code_of(const json& answer) {
  const json* c = member(answer, "code");
  if (!c) return -1;
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too, so they are kept out here and range-checked below: 9223372036854775808 is one past the
  // largest i64 and becomes -1.
  if (c->is_number_integer() && !c->is_number_unsigned()) return c->get<std::int64_t>();
  if (c->is_number_unsigned()) {
    const auto u = c->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : -1;
  }
  // A float lands here even when its value is whole, so 0.0 gives -1 and does not pass for the
  // success code 0.
  return -1;
}

// A member that is missing or not text gives the fallback, so "msg": 5 reads the same as no msg.
// The text is copied and does not depend on the JSON afterwards.
std::string message_of(const json& obj, std::string_view key) {
  const std::string* m = text_member(obj, key);
  return m ? *m : std::string("未知错误");
}

// The result is a view into the argument, so the caller's string must outlive it. A string of
// slashes alone ends up empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Unset and empty variables both come back as an empty string, which lets the proxy lookup fall
// through to the next name in either case.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Whether the client's standard proxy variables send a request for `url`
// through a proxy: the scheme's variable (only the lower-case one for
// http) or all_proxy, unless no_proxy names the host.
bool env_proxy_carries(std::string_view url) {
  auto parts = parse_scheme_host(url);
  // A URL that does not parse counts as not proxied, so client_for falls back on the other
  // conditions.
  if (!parts) return false;
  std::string proxy;
  if (parts->scheme == "http") {
    proxy = env_value("http_proxy");
  } else {
    // For https this reads https_proxy first and HTTPS_PROXY only if that is empty, so the
    // lower-case name wins when both are set.
    proxy = env_value((parts->scheme + "_proxy").c_str());
    std::string upper = parts->scheme + "_PROXY";
    for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (proxy.empty()) proxy = env_value(upper.c_str());
  }
  if (proxy.empty()) proxy = env_value("all_proxy");
  if (proxy.empty()) proxy = env_value("ALL_PROXY");
  if (proxy.empty()) return false;
  std::string no_proxy = env_value("no_proxy");
  if (no_proxy.empty()) no_proxy = env_value("NO_PROXY");
  std::string host = ascii::to_lower(parts->host);
  // An IPv6 literal loses its brackets, so "[::1]" can match a no_proxy entry written as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = utf8::trim(rest.substr(0, comma));
    // The last entry has no comma; an empty rest then ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return false;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string e = ascii::to_lower(entry);
    // A suffix counts only on a label boundary. With the entry "example.com", "api.example.com"
    // matches, but "badexample.com" does not: the character before the suffix, at 14 - 11 - 1 = 2,
    // is 'd' and not a dot.
    if (host == e || (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.'))
      return false;
  }
  return true;
}

// Both agents share the time limit and proxy setting of one call and differ only in the guard;
// client_for picks between them for each service-given URL.
struct Clients {
  http_agent::Agent plain;    // step 1 and the polls: to the configured base
  http_agent::Agent guarded;  // the upload and the archive, to service-given URLs
  bool guard_needed = false;  // the base is not internal
};

Clients make_clients(std::string_view base, const MineruTiming& timing) {
  // The slashes are trimmed for this comparison only, so a SaaS base configured with extra ones
  // still turns the environment's proxy off.
  const bool saas = without_trailing_slashes(base) == kMineruSaasBase;
  http_agent::Options options{.timeout = timing.request_limit,
                              .connect_timeout = true,
                              .status_as_error = true,
                              .https_only = false,
                              .env_proxy = !saas,
                              .guard = std::nullopt};
  // Built before the guard is set below, so this agent gets the options without it. Swapping the
  // two steps would put the guard on calls to the configured base as well.
  http_agent::Agent plain(options);
  // The guard's own rules, on this call's time limit and proxy setting.
  options.guard = net_guard::public_agent(1, true, false).options().guard;
  http_agent::Agent guarded(options);
  auto parsed = parse_scheme_host(base);
  // A base that does not parse is treated as not internal, which keeps the guard in use.
  const bool base_internal = parsed && net_guard::host_resolves_to_internal(parsed->host);
  return Clients{std::move(plain), std::move(guarded), !base_internal};
}

// A service-given URL goes through the connect-time guard unless the base is
// internal (a local deployment hands out local URLs) or a proxy carries it
// (the proxy, not us, connects to the host then).
const http_agent::Agent& client_for(const Clients& c, std::string_view url, bool env_proxy) {
  // The returned reference points into c, which must outlive the call. With env_proxy false the
  // proxy variables are not consulted, because the agents ignore them too.
  if (!c.guard_needed || (env_proxy && env_proxy_carries(url))) return c.plain;
  return c.guarded;
}

// ordered_json writes keys in the order they are assigned here, so moving a line changes the
// request bytes, which the tests compare exactly.
std::string step1_body(const std::string& name, const OcrRecognizeRequest& request) {
  nlohmann::ordered_json file;
  file["is_ocr"] = false;
  file["name"] = name;
  // The pair is written as first and last page, so {3, 3} becomes "3-3". Without a range the key
  // is left out altogether.
  if (request.page_range) file["page_ranges"] = fmt::format("{}-{}", request.page_range->first, request.page_range->second);
  nlohmann::ordered_json body;
  body["enable_formula"] = true;
  body["enable_table"] = true;
  body["files"] = nlohmann::ordered_json::array({file});
  body["language"] = "ch";
  body["model_version"] = "vlm";
  return body.dump();
}

// The element of a poll answer that decides, or none while still processing.
const json* poll_state_element(const json& answer) {
  // A missing data, a missing or empty list and an element without a text state all return null,
  // which the poll loop takes as still processing. Only the first element is read, since one file
  // is sent per batch. The pointer refers into answer.
  const json* data = member(answer, "data");
  if (!data) return nullptr;
  const json* list = member(*data, "extract_result");
  if (!list || !list->is_array() || list->empty()) return nullptr;
  const json& first = list->front();
  if (!first.is_object() || !text_member(first, "state")) return nullptr;
  return &first;
}

}  // namespace

MineruTiming mineru_timing() {
  std::lock_guard lock(timing_mu);
  return timing_slot();
}

namespace testing {
// The earlier value is kept so that overrides can nest; they must end in reverse order, or an
// older value would replace one still in use.
MineruTimingOverride::MineruTimingOverride(MineruTiming timing) {
  std::lock_guard lock(timing_mu);
  previous_ = std::exchange(timing_slot(), std::move(timing));
}
MineruTimingOverride::~MineruTimingOverride() {
  std::lock_guard lock(timing_mu);
  timing_slot() = std::move(previous_);
}
}  // namespace testing

std::string request_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The name goes into a JSON body, and nlohmann's dump() throws on text that is not valid UTF-8.
  // A path ending in a slash has an empty file name and gets the fallback as well.
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return "document.pdf";
  return name;
}

Result<OcrResult, error::OcrError> recognize(const providers::OcrAdapter& adapter, const OcrRecognizeRequest& request,
                                             const std::optional<std::string>& key) {
  if (adapter.api_format == types::OcrApiFormat::Mathpix) return adapters::mathpix_recognize(adapter, request, key);
  return mineru_recognize(adapter, request, key);
}

Result<OcrResult, error::OcrError> mineru_recognize(const providers::OcrAdapter& adapter,
                                                    const OcrRecognizeRequest& request,
                                                    const std::optional<std::string>& key) {
  const std::string base = adapter.base_url.value_or(std::string(kMineruSaasBase));
  // Checked before the file is read, so a missing key is reported even when the path is bad too.
  if (!key) return fail(error::OcrError::of(error::OcrError::Kind::KeyMissing, "MinerU"));
  const std::string name = request_file_name(request.path);
  // The whole file is read into memory before the first request, so an unreadable source costs no
  // call to the service.
  auto bytes = os::read_regular_file(request.path);
  if (!bytes) return fail(failed(fmt::format("读文件失败：{}", bytes.error().message)));

  // One copy serves the whole call, so the limits and the clock cannot change between steps.
  const MineruTiming timing = mineru_timing();
  const Clients clients = make_clients(base, timing);
  const bool env_proxy = clients.plain.options().env_proxy;
  const std::string bearer = fmt::format("Bearer {}", *key);

  // 1. Upload URL.
  auto step1 = clients.plain.call(http_agent::Request::post(fmt::format("{}/api/v4/file-urls/batch", base),
                                                            step1_body(name, request))
                                      .set("Authorization", bearer)
                                      .set("Content-Type", "application/json")
                                      .no_redirects());
  if (!step1) return fail(map_request_error(step1.error()));
  auto answer = std::move(*step1).into_json();
  if (!answer) return fail(failed(fmt::format("解析上传 URL 响应失败：{}", answer.error().message)));
  if (const auto code = code_of(*answer); code != 0)
    return fail(provider(fmt::format("MinerU 上传 URL 请求失败（code={}）：{}", code, message_of(*answer, "msg"))));
  const json* data = member(*answer, "data");
  // batch_id points into answer, so answer must stay alive and unchanged until poll_url has been
  // built after the upload.
  const std::string* batch_id = data ? text_member(*data, "batch_id") : nullptr;
  if (!batch_id) return fail(failed("响应缺少 batch_id"));
  const json* urls = data ? member(*data, "file_urls") : nullptr;
  if (!urls || !urls->is_array() || urls->empty() || !urls->front().is_string())
    return fail(failed("响应缺少 file_urls"));
  const std::string upload_url = urls->front().get<std::string>();
  TRY(validate_response_url(upload_url, base));

  // 2. The presigned upload carries nothing but the bytes.
  http_agent::Request put("PUT", upload_url);
  // The bytes are moved, not copied, so they are gone after this request. Redirects stay off
  // because the target of one would not have passed validate_response_url.
  put.body(std::move(*bytes)).no_redirects();
  if (auto r = client_for(clients, upload_url, env_proxy).call(std::move(put)); !r)
    return fail(map_request_error(r.error()));

  // 3. Poll until the batch is done; exactly the deadline still polls.
  const auto now = timing.now ? timing.now : [] { return std::chrono::steady_clock::now(); };
  // The clock starts after the upload, so time spent sending the file does not count against the
  // deadline.
  const auto started = now();
  const std::string poll_url = fmt::format("{}/api/v4/extract-results/batch/{}", base, *batch_id);
  json done;
  for (;;) {
    // Elapsed time is tested only between polls. A poll already under way is bounded by
    // request_limit instead, so the call can end somewhat later than the deadline.
    if (now() - started > timing.deadline) return fail(error::OcrError::of(Kind::Timeout));
    std::this_thread::sleep_for(timing.poll_interval);
    auto polled = clients.plain.call(http_agent::Request::get(poll_url).set("Authorization", bearer).no_redirects());
    if (!polled) return fail(map_request_error(polled.error()));
    auto status = std::move(*polled).into_json();
    if (!status) return fail(failed(fmt::format("解析轮询响应失败：{}", status.error().message)));
    if (const auto code = code_of(*status); code != 0)
      return fail(provider(fmt::format("MinerU 轮询失败（code={}）：{}", code, message_of(*status, "msg"))));
    const json* element = poll_state_element(*status);
    if (!element) continue;
    const std::string& state = element->at("state").get_ref<const std::string&>();
    if (state == "failed") return fail(failed(fmt::format("MinerU 处理失败：{}", message_of(*element, "err_msg"))));
    if (state == "done") {
      // element points into status, which dies with this round of the loop, so the element is
      // copied for the archive step. States other than failed and done just go round again.
      done = *element;
      break;
    }
  }

  // 4. The archive.
  const std::string* zip_url = text_member(done, "full_zip_url");
  if (!zip_url) return fail(failed("done 但缺少 full_zip_url"));
  TRY(validate_response_url(*zip_url, base));
  const std::string archive = TRY(download_zip(client_for(clients, *zip_url, env_proxy), *zip_url));
  ExtractedZipContent content = TRY(extract_content_from_zip(archive));
  // A count given by the caller saves opening the source again; otherwise an unreadable PDF fails
  // here, after the archive has been fetched.
  const std::uint32_t page_count =
      request.source_page_count ? *request.source_page_count : TRY(source_page_count(request.path));

  OcrResult result;
  if (!request.page_range && !content.content_pages.empty()) {
    result.pages = TRY(mineru_pages_from_content_list(content.content_pages, page_count));
    // The indices are zero-based and list only pages the content list contained. With three source
    // pages and entries for 0 and 1, three pages come back but only {0, 1} are marked as covered.
    for (const auto& [index, _] : content.content_pages) result.content_page_indices.push_back(index);
  } else {
    // The markdown is copied here because it is moved into full_text below; the move has to stay
    // after this line.
    result.pages.push_back(OcrPage{1, content.markdown});
    // A whole one-page source is covered by its one page: with no index the
    // page cache would refuse the result and every retry pay again.
    if (!request.page_range && page_count == 1) result.content_page_indices = {0};
  }
  result.full_text = std::move(content.markdown);
  result.provider_ident = adapter.ident;
  result.images = std::move(content.images);
  result.source_page_count = page_count;
  return result;
}

}  // namespace lorvix::ocr::recognize
