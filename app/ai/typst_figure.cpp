/*
 * Checks a model's Typst drawing reply, using the JSON extraction of the TikZ checker and the
 * translator's block check, and wraps accepted code for rendering.
 */
#include "app/ai/typst_figure.hpp"

#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "render/translator_checks.hpp"

namespace lorvix::ai::typst_figure {

json_strict::ReadResult<> read_value(const json_strict::Value& v, TypstFigureCandidate& out) {
  json_strict::ObjectReader r(v, "struct TypstFigureCandidate");
  r.required("typst", out.typst);
  r.optional("explanation", out.explanation);
  return r.finish();
}

Result<std::string> check_typst_reply(std::string_view reply) {
  const std::string_view span = TRY(tikz::extract_json_object(reply));
  auto candidate = json_strict::read<TypstFigureCandidate>(span);
  if (!candidate) return fail(fmt::format("Typst 绘图响应不是合法 JSON：{}", candidate.error()));
  std::string code(utf8::trim(candidate->typst));
  if (code.empty()) return fail(std::string("typst 字段不能为空"));
  // The check runs on the trimmed code, the very text returned below, so nothing unchecked reaches
  // the caller.
  if (auto checked = translator::validate_typst_block(code); !checked)
    return fail(fmt::format("Typst 绘图代码未过安全校验：{}", checked.error().display()));
  return code;
}

// Doubled braces stand for literal ones in the format string; the code is an argument, so its own
// braces are left alone.
std::string render_fragment(std::string_view code) { return fmt::format("\\begin{{lrqtypst}}\n{}\n\\end{{lrqtypst}}", code); }

}  // namespace lorvix::ai::typst_figure
