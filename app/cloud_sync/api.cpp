#include "app/cloud_sync/api.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/auth/cloud_api.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "core/base/lines.hpp"
#include "core/base/url.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cloud_sync::api {

namespace {

constexpr std::string_view kCursorHeader = "x-sync-next-cursor";

AppError transport_failure(std::string_view context, std::string_view message) {
  return sync_ext_err(kSyncHttp, std::nullopt, true, fmt::format("{}：{}", context, message));
}

AppError manifest_failure(std::string detail) { return sync_ext_err(kSyncHttp, std::nullopt, false, std::move(detail)); }

AppError line_failure(std::size_t line, std::string_view reason) {
  return manifest_failure(fmt::format("对账清单第 {} 行解析失败：{}", line, reason));
}

AppError cursor_failure(std::string_view reason) {
  return manifest_failure(fmt::format("x-sync-next-cursor 解析失败：{}", reason));
}

std::string library_path(std::string_view library_id, std::string_view rest) {
  return fmt::format("/api/sync/{}/{}", library_id, rest);
}

// The one page_end line a manifest may have, and what it said.
struct PageEnd {
  bool seen = false;
  std::optional<std::string> cursor;
};

// The common entry line, read without building a tree (a manifest page has
// thousands). It takes exactly the lines that the strict reader reads as an
// entry without a word to say, and gives up on everything else (a control
// line, a missing, repeated or mistyped member, a syntax fault, an unusual
// text), which the strict reader then reads for its result and message.
class EntryLine {
 public:
  explicit EntryLine(ManifestEntry& out) : out_(out) {}

  bool read(std::string_view line) {
    // The strict reader refuses a byte order mark, and a NUL byte ends
    // nlohmann's input early.
    if (line.starts_with("\xEF\xBB\xBF") || line.find('\0') != std::string_view::npos) return false;
    return nlohmann::json::sax_parse(line.data(), line.data() + line.size(), this) && seen_ == kAll;
  }

  // nlohmann's SAX events.
  bool null() { return skipped(); }
  bool boolean(bool) { return skipped(); }
  bool number_integer(std::int64_t v) { return is(kRev) ? take_rev(v) : skipped(); }
  bool number_unsigned(std::uint64_t v) {
    if (!is(kRev)) return skipped();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           take_rev(static_cast<std::int64_t>(v));
  }
  bool number_float(double, const std::string&) { return skipped(); }
  bool string(std::string& s) {
    if (is(kLocalQid)) out_.local_qid = std::move(s);
    else if (is(kSourceHash)) out_.source_hash = std::move(s);
    else return skipped();
    return take();
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return (depth_ == 0 || skipped()) && ++depth_ < kMaxDepth; }
  bool start_array(std::size_t) { return depth_ > 0 && skipped() && ++depth_ < kMaxDepth; }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    if (k == "type") return false;
    field_ = k == "localQid" ? kLocalQid : k == "sourceHash" ? kSourceHash : k == "rev" ? kRev : kOther;
    return field_ == kOther || (seen_ & (1u << field_)) == 0;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum Field : unsigned { kLocalQid, kSourceHash, kRev, kOther };
  static constexpr unsigned kAll = 0b111;
  static constexpr int kMaxDepth = 100;

  bool is(Field f) const { return depth_ == 1 && field_ == f; }
  // A value the entry does not read: anything below the top level and the
  // values of other members; a known member's value of another type, or a
  // top level that is not an object, gives up.
  bool skipped() const { return depth_ > 1 || (depth_ == 1 && field_ == kOther); }
  bool take() { return seen_ |= 1u << field_, true; }
  bool take_rev(std::int64_t v) { return out_.rev = v, take(); }

  ManifestEntry& out_;
  int depth_ = 0;
  Field field_ = kOther;
  unsigned seen_ = 0;
};

// One non-blank line: a control line updates `end`, an entry line is appended.
Result<void, std::string> read_manifest_line(std::string_view line, PageEnd& end, std::vector<ManifestEntry>& out) {
  if (!end.seen) {
    ManifestEntry entry;
    if (EntryLine(entry).read(line)) {
      out.push_back(std::move(entry));
      return {};
    }
  }
  auto doc = json_strict::Document::parse(line);
  if (!doc) return fail(doc.error().text());
  const json_strict::Value root = doc->root();
  if (!root.get().is_object()) return fail(std::string("必须是 JSON 对象"));
  if (auto type = root.get().find("type"); type != root.get().end()) {
    if (!type->is_string() || type->get_ref<const std::string&>() != "page_end")
      return fail(fmt::format("未知控制行类型：{}", type->dump()));
    if (end.seen) return fail(std::string("重复的 page_end 控制行"));
    auto cursor = root.get().find("nextCursor");
    if (cursor == root.get().end()) return fail(std::string("page_end 缺少 nextCursor"));
    if (cursor->is_string()) end.cursor = cursor->get<std::string>();
    else if (!cursor->is_null()) return fail(fmt::format("nextCursor 必须是字符串或 null，实际为 {}", cursor->dump()));
    end.seen = true;
    return {};
  }
  if (end.seen) return fail(std::string("page_end 后不允许出现 manifest entry"));
  ManifestEntry entry;
  TRY(as_text(read_value(root, entry)));
  out.push_back(std::move(entry));
  return {};
}

}  // namespace

std::string default_base_url() {
  const char* value = std::getenv(kBaseUrlVariable);
  if (value && utf8::is_valid(value)) return value;
  return std::string(cloud_api::kWebOrigin);
}

namespace detail {

AppError parse_failure(std::string_view label, std::uint16_t status, std::string reason) {
  return sync_ext_err(kSyncHttp, status, false, fmt::format("{}响应解析失败：{}", label, reason));
}

}  // namespace detail

namespace {

// The body up to the cap, its bytes not yet checked.
Result<std::string, AppError> read_capped(http_agent::Response response) {
  auto text = std::move(response).into_reader().read_up_to(kBodyCap);
  if (!text) return fail(transport_failure("读响应体失败", text.error().message));
  return std::move(*text);
}

AppError not_utf8(std::size_t at) {
  return sync_ext_err(kSyncHttp, std::nullopt, true, fmt::format("读响应体失败：invalid UTF-8 at byte {}", at));
}

}  // namespace

Result<std::string, AppError> read_body(http_agent::Response response) {
  std::string text = TRY(read_capped(std::move(response)));
  if (auto bad = utf8::first_invalid(text)) return fail(not_utf8(*bad));
  return text;
}

Result<void, AppError> check_status(std::uint16_t status, std::string body) {
  if (status >= 200 && status <= 299) return {};
  std::string_view code = kSyncHttp;
  if (status == 401 || status == 403) code = kSyncUnauthorized;
  else if (status == 409) code = kSyncLibraryTaken;
  else if (status == 426) code = kSyncClientTooOld;
  return fail(sync_ext_err(code, status, status >= 500, std::move(body)));
}

Result<ManifestPage, AppError> parse_manifest(std::string_view body, std::optional<std::string_view> header_cursor) {
  ManifestPage page;
  PageEnd end;
  lines::Splitter splitter(body);
  std::size_t number = 0;
  while (auto raw = splitter.next()) {
    ++number;
    // Only a carriage return before a line feed belongs to the separator.
    const std::string_view line = splitter.terminated() ? lines::strip_cr(*raw) : *raw;
    if (!line.starts_with('{') && utf8::trim(line).empty()) continue;
    if (auto ok = read_manifest_line(line, end, page.entries); !ok) return fail(line_failure(number, ok.error()));
  }
  if (end.seen) {
    page.next_cursor = std::move(end.cursor);
  } else if (header_cursor) {
    std::string decoded = url::percent_decode(*header_cursor);
    if (auto bad = utf8::first_invalid(decoded))
      return fail(cursor_failure(fmt::format("invalid UTF-8 at byte {} after percent-decoding", *bad)));
    page.next_cursor = std::move(decoded);
  }
  return page;
}

// ---- the client -------------------------------------------------------------------

HttpSyncApi::HttpSyncApi(std::string_view base_url) : HttpSyncApi(base_url, &HttpSyncApi::bearer_for) {}

HttpSyncApi::HttpSyncApi(std::string_view base_url, Credential credential)
    : base_url_(base_url), credential_(std::move(credential)) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

Result<http_agent::Response, AppError> HttpSyncApi::send(http_agent::Request request, std::uint64_t timeout_secs,
                                                         std::string_view context) const {
  const http_agent::Agent agent = http_agent::configured_agent(timeout_secs, false);
  std::string authorization = TRY(credential_());
  // libcurl hands custom headers to the next host of a redirect: the bearer
  // stays within the service's origin.
  // Every reply is read up to kBodyCap: that limit, not the ratio stop,
  // bounds a manifest that compresses well.
  request.set("Authorization", std::move(authorization)).with_lorvix_client().same_origin_redirects().body_limit(kBodyCap);
  auto response = agent.call(std::move(request));
  if (!response) return fail(transport_failure(context, response.error().message));
  return std::move(*response);
}

Result<http_agent::Response, AppError> HttpSyncApi::authenticated_get(const std::string& url,
                                                                      std::string_view context) const {
  return send(http_agent::Request::get(url), kTimeoutSecs, context);
}

namespace {

// The body of a response that passed the status rule. Its UTF-8 check is
// left to the end (`checked`): a body whose value reads is UTF-8, and the
// outcome is the same for every body as with read_body first.
Result<std::string, AppError> passing_body(http_agent::Response response) {
  const std::uint16_t status = response.status();
  std::string body = TRY(read_capped(std::move(response)));
  if (status >= 200 && status <= 299) return body;
  if (auto bad = utf8::first_invalid(body)) return fail(not_utf8(*bad));
  return fail(check_status(status, std::move(body)).error());
}

// A body that did not read fails for its bytes when they are not UTF-8.
template <class T>
Result<T, AppError> checked(Result<T, AppError> read, std::string_view body) {
  if (!read)
    if (auto bad = utf8::first_invalid(body)) return fail(not_utf8(*bad));
  return read;
}

template <class T>
Result<T, AppError> judge(http_agent::Response response, std::string_view label) {
  const std::uint16_t status = response.status();
  const std::string body = TRY(passing_body(std::move(response)));
  return checked(parse_json<T>(label, status, body), body);
}

}  // namespace

template <class T>
Result<T, AppError> HttpSyncApi::get(std::string_view path, std::string_view context, std::string_view label) const {
  http_agent::Response response = TRY(authenticated_get(base_url_ + std::string(path), context));
  return judge<T>(std::move(response), label);
}

template <class T>
Result<T, AppError> HttpSyncApi::post(std::string_view path, const nlohmann::ordered_json& body,
                                      std::uint64_t timeout_secs, std::string_view context,
                                      std::string_view label) const {
  std::string text;
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {
    // A text that is not UTF-8 cannot go out as JSON; sending again would not help.
    return fail(sync_ext_err(kSyncHttp, std::nullopt, false, fmt::format("{}：{}", context, e.what())));
  }
  return post_text<T>(path, std::move(text), timeout_secs, context, label);
}

template <class T>
Result<T, AppError> HttpSyncApi::post_text(std::string_view path, std::string text, std::uint64_t timeout_secs,
                                           std::string_view context, std::string_view label) const {
  auto request = http_agent::Request::post(base_url_ + std::string(path), std::move(text));
  request.set("Content-Type", std::string(kJsonContentType));
  http_agent::Response response = TRY(send(std::move(request), timeout_secs, context));
  return judge<T>(std::move(response), label);
}

Result<ChangesPage, AppError> HttpSyncApi::changes_page(std::string_view library_id, std::int64_t since_rev,
                                                        std::optional<std::string_view> since_id) {
  std::string path = library_path(library_id, fmt::format("changes?sinceRev={}", since_rev));
  if (since_id) path += "&sinceId=" + percent_encode(*since_id);
  return get<ChangesPage>(path, "拉取增量变更失败", "增量变更");
}

Result<ManifestPage, AppError> HttpSyncApi::manifest_page(std::string_view library_id,
                                                          std::optional<std::string_view> cursor) {
  std::string path = library_path(library_id, "manifest");
  if (cursor) path += "?cursor=" + percent_encode(*cursor);
  http_agent::Response response = TRY(authenticated_get(base_url_ + path, "拉取对账清单失败"));
  // The header is judged before the body and the status.
  std::optional<std::string> header_cursor;
  if (auto value = response.header(kCursorHeader); value && !value->empty()) {
    const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible) return fail(cursor_failure("header value holds a byte that is neither tab nor visible ASCII"));
    header_cursor = std::string(*value);
  }
  const std::string body = TRY(passing_body(std::move(response)));
  return checked(parse_manifest(body, header_cursor), body);
}

Result<PushResponse, AppError> HttpSyncApi::push(std::string_view library_id, const PushRequest& request) {
  return post<PushResponse>(library_path(library_id, "push"), to_json(request), kTimeoutSecs, "推送请求失败", "推送");
}

Result<BundleResponse, AppError> HttpSyncApi::bundle(std::string_view library_id, const BundleRequest& request) {
  return post<BundleResponse>(library_path(library_id, "bundle"), to_json(request), kTimeoutSecs,
                              "整库包上传请求失败", "整库包上传");
}

Result<BundleResponse, AppError> HttpSyncApi::bundle_items(std::string_view library_id, std::string_view device_id,
                                                           std::span<const std::string> items) {
  // An empty item is a question its writer could not write as JSON.
  if (std::any_of(items.begin(), items.end(), [](const std::string& i) { return i.empty(); }))
    return fail(sync_ext_err(kSyncHttp, std::nullopt, false, "整库包上传请求失败：题目无法写成 JSON"));
  std::string text;
  try {
    text = bundle_body(device_id, items);
  } catch (const nlohmann::json::exception& e) {
    return fail(sync_ext_err(kSyncHttp, std::nullopt, false, fmt::format("整库包上传请求失败：{}", e.what())));
  }
  return post_text<BundleResponse>(library_path(library_id, "bundle"), std::move(text), kTimeoutSecs,
                                   "整库包上传请求失败", "整库包上传");
}

Result<DeleteQuestionsResponse, AppError> HttpSyncApi::delete_questions(std::string_view library_id,
                                                                        const DeleteQuestionsRequest& request) {
  return post<DeleteQuestionsResponse>(library_path(library_id, "delete"), to_json(request), kTimeoutSecs,
                                       "删除请求失败", "删除");
}

Result<RegisterLibraryResponse, AppError> HttpSyncApi::register_library(const RegisterLibraryRequest& request) {
  return post<RegisterLibraryResponse>("/api/sync/libraries", to_json(request), kTimeoutSecs, "注册题库请求失败",
                                       "注册题库");
}

Result<MemberOrganizationsResponse, AppError> HttpSyncApi::member_organizations() {
  return get<MemberOrganizationsResponse>("/api/sync/organizations", "查询成员组织失败", "成员组织");
}

Result<MediaExistsResponse, AppError> HttpSyncApi::media_exists(std::string_view library_id,
                                                                const std::vector<std::string>& hashes) {
  return post<MediaExistsResponse>(library_path(library_id, "media/exists"), to_json(MediaExistsRequest{hashes}),
                                   kTimeoutSecs, "媒体去重查询失败", "媒体去重");
}

Result<MediaManifestResponse, AppError> HttpSyncApi::media_manifest(std::string_view library_id,
                                                                    const std::vector<std::string>& question_ids) {
  return post<MediaManifestResponse>(library_path(library_id, "media/manifest"),
                                     to_json(MediaManifestRequest{question_ids}), kTimeoutSecs, "媒体清单获取失败",
                                     "媒体清单");
}

Result<MediaRefsResponse, AppError> HttpSyncApi::media_upsert_refs(std::string_view library_id,
                                                                   const MediaRefsRequest& request) {
  return post<MediaRefsResponse>(library_path(library_id, "media/refs"), to_json(request), kRefsTimeoutSecs,
                                 "媒体引用登记失败", "媒体引用登记");
}

Result<cos::StsCredentials, AppError> HttpSyncApi::media_sts(std::string_view library_id) {
  return get<cos::StsCredentials>(library_path(library_id, "media/sts"), "媒体 STS 获取失败", "媒体 STS");
}

}  // namespace lorvix::cloud_sync::api
