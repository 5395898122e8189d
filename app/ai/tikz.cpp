/*
 * Turns a model's text reply into one checked TikZ picture and converts the request and result
 * types from and to JSON. A reply goes through extract_json_object, which narrows it to a span,
 * then through the strict JSON reader, and last through the checks on the code itself. Each step
 * returns its own message on failure, and later checks rely on earlier ones having passed. The
 * functions share no state.
 */
#include "app/ai/tikz.hpp"

#include <variant>

#include <fmt/format.h>

#include "app/ai/json_reply.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::tikz {

namespace {

constexpr std::string_view kBegin = "\\begin{tikzpicture}";
constexpr std::string_view kEnd = "\\end{tikzpicture}";

// Counts hits that do not overlap, since the search resumes behind each one. The needle must not
// be empty: it would match at the same place again and the loop would not end.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, TikzGenerateRequest& out) {
  json_strict::ObjectReader r(v, "struct TikzGenerateRequest");
  r.accept_array();
  r.required("provider", out.provider);
  r.required("model", out.model);
  r.required("prompt", out.prompt);
  r.optional("qid_hash", out.qid_hash);
  r.required("template_dir", out.template_dir);
  r.required("cache_dir", out.cache_dir);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, TikzCandidate& out) {
  json_strict::ObjectReader r(v, "struct TikzCandidate");
  r.required("tikz", out.tikz);
  r.optional("explanation", out.explanation);
  return r.finish();
}

void to_json(nlohmann::ordered_json& j, const TikzGenerationResult& r) {
  nlohmann::ordered_json usage;
  types::to_json(usage, r.usage);
  j = nlohmann::ordered_json{
      {"success", r.success},
      {"tikz", r.tikz ? nlohmann::ordered_json(*r.tikz) : nlohmann::ordered_json(nullptr)},
      {"png_path", r.png_path ? nlohmann::ordered_json(*r.png_path) : nlohmann::ordered_json(nullptr)},
      {"attempts", r.attempts},
      {"diagnostics", r.diagnostics},
      {"usage", std::move(usage)},
      {"cost_cny", r.cost_cny},
  };
}

Result<std::string_view> extract_json_object(std::string_view reply) {
  std::string_view text = utf8::trim(reply);
  auto scan = json_reply::strip_json_fence(text);
  if (std::holds_alternative<json_reply::Unclosed>(scan)) return fail(std::string("TikZ JSON 代码块未闭合"));
  if (auto* fenced = std::get_if<json_reply::Fenced>(&scan)) text = fenced->inner;
  const auto first = text.find('{');
  if (first == std::string_view::npos) return fail(std::string("TikZ 响应缺少 JSON 对象"));
  const auto last = text.rfind('}');
  if (last == std::string_view::npos) return fail(std::string("TikZ 响应缺少 JSON 结束符"));
  // Both braces exist here but may stand the wrong way round, as in "} then {", where the length
  // below would wrap around.
  if (last <= first) return fail(std::string("TikZ JSON 对象为空"));
  return text.substr(first, last - first + 1);
}

Result<TikzCandidate> parse_tikz_response(std::string_view reply) {
  // The span points into reply, so it holds only as long as the caller's text does.
  const std::string_view span = TRY(extract_json_object(reply));
  auto candidate = json_strict::read<TikzCandidate>(span);
  if (!candidate) return fail(fmt::format("TikZ 响应不是合法 JSON：{}", candidate.error()));
  std::string code(utf8::trim(candidate->tikz));
  if (utf8::count_scalars(code) > kMaxTikzChars) return fail(fmt::format("TikZ 代码超过 {} 个字符上限", kMaxTikzChars));
  // One of each marker is established first, so the find below cannot miss.
  if (occurrences(code, kBegin) != 1 || occurrences(code, kEnd) != 1)
    return fail(std::string("TikZ 必须且只能包含一个 tikzpicture 环境"));
  // kBegin has 19 characters, so an environment with nothing between its markers gives end_at 19
  // and is refused.
  const auto end_at = code.find(kEnd);
  if (!code.starts_with(kBegin) || end_at <= kBegin.size() || !utf8::trim(code.substr(end_at + kEnd.size())).empty())
    return fail(std::string("TikZ 只能是完整的 tikzpicture 环境，不能包含外层文档内容"));
  candidate->tikz = std::move(code);
  return std::move(*candidate);
}

}  // namespace lorvix::ai::tikz
