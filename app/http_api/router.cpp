/*
 * Turns an HTTP request into one tool call and the tool's outcome back into a JSON response.
 * `match_route` comes first and yields a `RouteMatch`; `route` or `route_now` then runs the shared
 * checks, calls the tool and maps the result. Both take their refusals from `checked_args` and
 * their answers from `map_outcome`, so a request is answered alike on either way. No state is kept
 * here: held connections belong to the caller.
 */
#include "app/http_api/router.hpp"

#include <exception>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "app/mcp/tools.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/number_text.hpp"
#include "core/base/url.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::http_api::router {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Slashes at both ends are dropped, those inside are not merged: "//api/v1/" gives "api", "v1",
// but "api//v1" gives "api", "", "v1". An empty path gives one empty segment. The views point into
// the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    // Without a further slash the length is npos, so the last piece is the whole rest.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Bytes are compared unsigned, so one from 0x80 up counts as above 0x7E and not as a negative
// number. Empty text passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string too_large_message() { return fmt::format("请求体超过大小上限（{} 字节）", kBodyLimit); }

}  // namespace

// Decoded bytes need not be UTF-8: "%FF" becomes U+FFFD, which JSON can carry.
std::string decode_segment(std::string_view segment) { return utf8::to_valid_lossy(url::percent_decode(segment)); }

// The path is split before its segments are decoded, so "a%2Fb" stays one segment and becomes
// "a/b" only afterwards. The fixed words are compared undecoded and case-sensitively.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "POST") return std::nullopt;
  const auto seg = split_path(path);
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1" || seg[2] != "libraries") return std::nullopt;
  if (method == "GET") {
    if (seg.size() == 3) return RouteMatch{Route::ListLibraries, {}, {}};
    if (seg.size() == 5 && seg[4] == "questions") return RouteMatch{Route::ListQuestions, decode_segment(seg[3]), {}};
    if (seg.size() == 6 && seg[4] == "questions")
      return RouteMatch{Route::GetQuestion, decode_segment(seg[3]), decode_segment(seg[5])};
    return std::nullopt;
  }
  // The POST routes share one shape, api/v1/libraries/<lib>/<action>, so the fifth segment alone
  // selects among them.
  if (seg.size() != 5) return std::nullopt;
  static const std::map<std::string_view, Route> kPosts{
      {"search", Route::Search}, {"compose", Route::Compose}, {"questions", Route::CreateQuestion}, {"lint", Route::Lint}};
  const auto it = kPosts.find(seg[4]);
  if (it == kPosts.end()) return std::nullopt;
  return RouteMatch{it->second, decode_segment(seg[3]), {}};
}

// Two routes share "search": a question list is a search whose arguments come from the query
// string. The names must be those the dispatcher knows, or `map_outcome` answers 404.
std::string_view tool_name(Route route) {
  switch (route) {
    case Route::ListLibraries: return "list_libraries";
    case Route::ListQuestions: return "search";
    case Route::GetQuestion: return "get_question";
    case Route::Search: return "search";
    case Route::Compose: return "compose_draft";
    case Route::CreateQuestion: return "create_question";
    case Route::Lint: return "lint_question";
  }
  return "";
}

std::string library_name(const fs::path& root) {
  std::string last;
  for (const auto& part : root) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    // ".." clears the name and does not step back to the parent: "/tmp/a/.." gives "", not "tmp".
    // The empty part after a trailing slash was skipped above, so "/tmp/lib/" keeps "lib".
    last = part == root.root_directory() || p == ".." ? std::string() : p;
  }
  return utf8::to_valid_lossy(last);
}

json list_questions_args(std::string_view query) {
  std::map<std::string, std::string, std::less<>> values;
  // Assignment overwrites, so of "subject=a&subject=b" the "b" stays.
  for (auto& [name, value] : url::form_pairs(query)) values[std::move(name)] = std::move(value);
  auto text = [&](std::string_view name) -> json {
    const auto it = values.find(name);
    return it == values.end() ? json(nullptr) : json(it->second);
  };
  // A limit that is no unsigned 64-bit number, such as "abc", "-1" or 18446744073709551616, counts
  // as not given; it is no error.
  json limit = nullptr;
  if (const auto it = values.find("limit"); it != values.end()) {
    if (const auto n = number_text::parse_u64(it->second)) limit = *n;
  }
  json query_text = text("query");
  // A missing "query" becomes "", while a missing subject or type stays null.
  return json{{"query", query_text.is_null() ? json("") : query_text},
              {"subject", text("subject")},
              {"typeFilter", text("type")},
              {"limit", limit}};
}

// Invalid UTF-8 in the message is replaced instead of throwing, as messages may quote outside
// text. If building fails all the same, the response keeps its status and has an empty body.
std::string build_error_bytes(std::string_view code, std::string_view message) {
  try {
    nlohmann::ordered_json inner;
    inner["code"] = code;
    inner["message"] = message;
    return nlohmann::ordered_json{{"error", inner}}.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

net::Response json_response(unsigned status, const json& value) {
  std::string body;
  try {
    // With the replacing handler a tool value holding invalid UTF-8 still gives a body; another
    // failure leaves it empty under the given status.
    body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
  }
  return net::Response{status, {{"content-type", "application/json"}}, std::move(body), nullptr};
}

net::Response error_response(unsigned status, std::string_view code, std::string_view message) {
  return net::Response{status, {{"content-type", "application/json"}}, build_error_bytes(code, message), nullptr};
}

// The result has three states: an error refuses the request, an empty optional calls the tool
// without arguments, a value is passed on. The GET routes return before the body is looked at.
ApiResult<std::optional<json>> build_dispatch_args(const RouteMatch& match, const net::Request& request) {
  switch (match.route) {
    case Route::ListLibraries: return std::optional<json>(json::object());
    case Route::GetQuestion: return std::optional<json>(json{{"id", match.qid}});
    case Route::ListQuestions: {
      const auto q = request.target.find('?');
      return std::optional<json>(
          list_questions_args(q == std::string::npos ? std::string_view() : std::string_view(request.target).substr(q + 1)));
    }
    default: break;
  }
  // Must precede the look at the body: an oversize request whose body is empty would otherwise
  // pass as one with no arguments.
  if (request.oversize != net::Oversize::none)
    return fail(Error{{}, Error::Kind::payload_too_large, too_large_message()});
  if (request.body.empty()) return std::optional<json>(json::object());
  auto doc = json_strict::Document::parse(request.body);
  if (!doc) return fail(Error{{}, Error::Kind::bad_request, "请求体不是合法 JSON：" + doc.error().text()});
  json value = std::move(*doc).take();
  // Valid JSON that is no object, such as [1], is not refused here; the tool is called without
  // arguments and judges that itself.
  if (!value.is_object()) return std::optional<json>();
  return std::optional<json>(std::move(value));
}

// Two layers: no outcome means the dispatcher does not know the tool, an outcome holds a value or
// the tool's error. The status follows from the error's code alone; a code not listed gives 500.
net::Response map_outcome(std::optional<mcp::tools::Outcome> outcome) {
  if (!outcome) return error_response(404, "E-CMD-IFACE-NOT_FOUND", "未知 tool");
  if (*outcome) return json_response(200, **outcome);
  const std::string_view code = outcome->error().code;
  const std::string text = outcome->error().text();
  if (code == "E-MCP-ARGS") return error_response(400, "E-CMD-IFACE-DISPATCH", text);
  if (code == "E-MCP-NOTFOUND") return error_response(404, "E-CMD-IFACE-DISPATCH", text);
  if (code == "E-CMD-IMPORT-LINT") return error_response(422, "E-CMD-IFACE-LINT_FAILED", text);
  return error_response(500, "E-CMD-IFACE-DISPATCH", text);
}

namespace {

// The library check, the body limit and the arguments: the tool's
// arguments, or the answer that refuses the request.
Result<std::optional<json>, net::Response> checked_args(const fs::path& root, const RouteMatch& match,
                                                        const net::Request& request) {
  // Checked first, so a wrong library gives 404 even when the body is too large or malformed. A
  // list of libraries names none and skips this.
  if (match.route != Route::ListLibraries && match.lib != library_name(root))
    return fail(error_response(404, "E-CMD-IFACE-NOT_FOUND", "库不存在"));
  // The announced length is checked on GET routes too, whose bodies are never read. 4194304
  // passes, 4194305 is refused. A header that does not parse is ignored here; for POST routes the
  // server's oversize mark still counts.
  if (const auto length = request.header("content-length"); length && visible_ascii(*length)) {
    if (const auto n = number_text::parse_u64(*length); n && *n > kBodyLimit)
      return fail(error_response(413, "E-CMD-IFACE-PAYLOAD_TOO_LARGE", too_large_message()));
  }
  auto args = build_dispatch_args(match, request);
  if (!args) {
    const std::string text = args.error().text();
    if (args.error().kind == Error::Kind::payload_too_large)
      return fail(error_response(413, "E-CMD-IFACE-PAYLOAD_TOO_LARGE", text));
    return fail(error_response(400, "E-CMD-IFACE-BAD_REQUEST", text));
  }
  return std::move(*args);
}

net::Response dispatch_failed(const std::exception& e) {
  return error_response(500, "E-CMD-IFACE-INTERNAL", std::string("dispatch 任务异常终止：") + e.what());
}

}  // namespace

net::Response route(const fs::path& root, const RouteMatch& match, const net::Request& request,
                    mcp::tools::HeldIndex* held) {
  auto args = checked_args(root, match, request);
  if (!args) return std::move(args).error();
  try {
    // The pointer refers into `args`, which lives until the call returns; null stands for no
    // arguments.
    return map_outcome(mcp::tools::dispatch(root, tool_name(match.route), *args ? &**args : nullptr, held));
  } catch (const std::exception& e) {
    return dispatch_failed(e);
  }
}

std::optional<net::Response> route_now(const fs::path& root, const RouteMatch& match, const net::Request& request,
                                       mcp::tools::HeldIndex& held) {
  if (match.route != Route::GetQuestion) return std::nullopt;
  // A refusal found here is final, the same that `route` would give, so the caller need not try
  // again.
  auto args = checked_args(root, match, request);
  if (!args) return std::move(args).error();
  try {
    // The second dereference relies on `build_dispatch_args` giving a value for every question by
    // id.
    auto outcome = mcp::tools::get_question_now(**args, held);
    // The read would have to wait. Nothing has been answered, so the caller can run `route` from
    // the start.
    if (!outcome) return std::nullopt;
    return map_outcome(std::move(*outcome));
  } catch (const std::exception& e) {
    return dispatch_failed(e);
  }
}

}  // namespace lorvix::http_api::router
