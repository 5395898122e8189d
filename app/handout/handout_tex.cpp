/*
 * Writes a handout plan as one LaTeX source string, and holds the question-reading helpers that
 * the Typst builder calls too. render_handout_tex emits the preamble, then walk_blocks sends each
 * question to RenderContext::render_question and each other block to a lambda that appends one
 * command. Student text goes straight into doc, while answers are left out, placed behind their
 * question or gathered in cx.appendix, which is written after the last block. TRY passes the first
 * error up, so a caller gets the complete document or an error.
 */
#include "app/handout/handout_tex.hpp"

#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/fs_guard.hpp"
#include "app/exam/tex_expand.hpp"
#include "app/render/rich_tex.hpp"
#include "core/answer_projection.hpp"
#include "core/base/utf8.hpp"
#include "core/exam_plan.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"

namespace lorvix::handout {

namespace {

using exam_plan::latex_escape;

// Drops a CR only when an LF follows it: "a\r\nb\r" becomes "a\nb\r". A CR before a CR LF pair
// survives too, so "\r\r\n" becomes "\r\n".
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

// The steps depend on their order: look up the path, refuse links, read, normalise, then scan. The
// scan sees the very string that is returned, so both renderers work on the text that was checked.
Result<QuestionSourceFile, CodedError> load_question_source(index::Index& index, const fs::path& root,
                                                            std::string_view qid) {
  // Two layers to unwrap: a failed lookup is an E-CMD-IO error, while a lookup that succeeds but
  // finds nothing means the qid is unknown. Only after both checks is **rel valid.
  auto rel = index.src_file_for_qid(qid);
  if (!rel) return fail(CodedError::bracket("E-CMD-IO", fmt::format("查 qid {} 失败: {}", qid, rel.error())));
  if (!*rel) return fail(CodedError::bracket("E-CMD-MISSING-QID", fmt::format("qid {} 在题库中不存在", qid)));
  fs::path path = root / **rel;
  const auto read_failed = [&](std::string_view error) {
    return CodedError::bracket("E-CMD-IO", fmt::format("读题源 {} 失败: {}", path.string(), error));
  };
  // A linked question folder must not let the handout typeset files from outside the library.
  if (auto ok = os::fs_guard::ensure_no_symlink_ancestor(root, path); !ok) return fail(read_failed(ok.error()));
  auto text = os::read_text(path);
  if (!text) return fail(read_failed(text.error().message));
  std::string_view body = *text;
  // Removes one leading byte order mark of three bytes, so that the metadata header begins at the
  // first byte.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string normalized = crlf_to_lf(body);
  if (const auto primitive = lorvix::render::scan_unsafe_tex_primitive(normalized))
    return fail(exam::render::unsafe_tex_message(fmt::format("题目 {} 的源码", qid), *primitive));
  return QuestionSourceFile{std::move(path), std::move(normalized)};
}

// Returns plain text, not markup: the LaTeX caller passes it through latex_escape and the Typst
// caller through a string literal. With both flags set, source "2024 期中" and difficulty 0.6 give
// "来源：2024 期中；难度：0.6".
std::optional<std::string> source_metadata_line(std::string_view source, bool show_source, bool show_difficulty) {
  const auto parsed = meta::parse_meta(source);
  std::vector<std::string> parts;
  // A part is dropped without an error when it is not wanted, its key is missing, or its value is
  // empty or not a scalar, such as the list [a, b].
  const auto add = [&](bool wanted, const std::string& key, std::string_view prefix) {
    if (!wanted) return;
    const auto it = parsed.map.find(key);
    if (it == parsed.map.end()) return;
    const auto text = it->second.as_scalar_string();
    if (text && !text->empty()) parts.push_back(std::string(prefix) + *text);
  };
  add(show_source, "source", "来源：");
  add(show_difficulty, "difficulty", "难度：");
  if (parts.empty()) return std::nullopt;
  std::string line = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) line += "；" + parts[i];
  return line;
}

std::string normalize_heading(std::string_view text) {
  std::string out;
  while (true) {
    const std::size_t lf = text.find('\n');
    // When no LF is left, substr(0, npos) takes the whole rest, so the last line is handled before
    // the loop ends.
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (!line.empty()) {
      // The blank goes in only before a later non-empty line, so empty lines at the start, middle
      // or end add nothing: "A\n\n B \n" becomes "A B".
      if (!out.empty()) out += ' ';
      out += line;
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

Result<void, CodedError> stage_handout_macros(const fs::path& build_dir, const fs::path& resources) {
  const fs::path source = resources / "default" / kHandoutMacrosFile;
  std::error_code ec;
  // Checked ahead of the copy so that a missing resource gets its own code, E-CMD-NO-TEMPLATE, and
  // E-CMD-IO is left for a copy that fails. With ec passed, a file system error reads as "not a
  // regular file" instead of throwing.
  if (!fs::is_regular_file(source, ec))
    return fail(CodedError::bracket("E-CMD-NO-TEMPLATE", "讲义宏资源不存在: " + source.string()));
  if (auto copied = os::atomic_copy(source, build_dir / kHandoutMacrosFile); !copied)
    return fail(CodedError::bracket("E-CMD-IO", "准备讲义宏失败: " + copied.error().message));
  return {};
}

Result<void, CodedError> RenderContext::render_question(std::string& doc, std::string_view qid,
                                                        std::string_view label) {
  // Counts all questions of the render from 1, whatever their kind, so it differs from the number
  // in the label: after two examples with two variations between them, 练习 1 has index 5.
  ++question_number;
  const auto source = TRY(load_question_source(index, root, qid));
  if (utf8::trim(parser::content_after_meta(source.text)).empty())
    return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("题目 {} 没有题目内容", qid)));
  // Splits the source into student_body and answer_sections. Only student_body is written as the
  // question, so answers enter the document solely through the branch below.
  auto projection = answer_projection::project_question_answers(source.text);
  if (!projection)
    return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("题目 {} 答案投影失败: {}", qid, projection.error())));

  // Loading and projection are finished before doc is touched. A graphics error further down can
  // leave this label behind, but it also ends the render and doc is never returned.
  doc += fmt::format("\\lorvixhandoutquestionlabel{{{}}}\n", latex_escape(label));
  // The index is set in the same wrapped text, directly before the body, so the class numbers this
  // question by question_number instead of its own count.
  doc += TRY(exam::render::with_question_graphics(
      root, source.path,
      fmt::format("\\examsetup{{question/index={}}}\n{}", question_number, projection->student_body)));
  if (const auto line = source_metadata_line(source.text, show_source, show_difficulty))
    doc += fmt::format("\\lorvixhandoutmeta{{{}}}\n", latex_escape(*line));

  if (answer_display == handout_plan::AnswerDisplay::hidden) return {};
  const std::string answers = fmt::format("\\begin{{lorvixhandoutanswer}}\n{}\\end{{lorvixhandoutanswer}}\n",
                                          exam::render::answer_sections_tex(projection->answer_sections));
  // Wrapped apart from the body, so the answers keep their own graphics handling when they are
  // moved to the appendix.
  std::string wrapped = TRY(exam::render::with_question_graphics(root, source.path, answers));
  if (answer_display == handout_plan::AnswerDisplay::inline_) {
    doc += wrapped;
  } else {
    appendix += fmt::format("\\lorvixhandoutanswerlabel{{{}}}\n", latex_escape(label));
    appendix += wrapped;
  }
  return {};
}

Result<std::string, CodedError> render_handout_tex(const handout_plan::HandoutPlan& plan, index::Index& index,
                                                   const fs::path& root) {
  std::string doc;
  doc.reserve(8 * 1024);
  doc += "%%LORVIX-DOCUMENT-META v=0.1\n";
  doc += "%% documentKind: handout\n";
  // A plan without an id still gets the line, with nothing after the colon.
  doc += "%% documentId: " + plan.document_id.value_or("") + "\n";
  doc += "%%END-DOCUMENT-META\n";
  doc += "\\documentclass[a4paper, zihao=-4]{exam-zh}\n";
  doc += "\\usepackage{lorvix-macros}\n";
  doc += "\\usepackage{lorvix-handout-macros}\n";
  doc += "\\examsetup{page/show-foot=true,page/foot-content={讲义第;页（共~;页）}}\n";
  doc += "\\begin{document}\n";

  // One context per render: the question number and the appendix start empty here and grow with
  // each question. It refers to index and root, so it must not outlive them.
  RenderContext cx{.index = index,
                   .root = root,
                   .show_source = plan.show_source,
                   .show_difficulty = plan.show_difficulty,
                   .answer_display = plan.answer_display};
  TRY(walk_blocks(
      plan, [&](std::string_view qid, const std::string& label) { return cx.render_question(doc, qid, label); },
      [&](const handout_plan::HandoutBlock& block) -> Result<void, CodedError> {
        if (const auto* b = std::get_if<CoverBlock>(&block)) {
          doc += fmt::format("\\lorvixhandoutcover{{{}}}{{{}}}{{{}}}\n", latex_escape(plan.title),
                             latex_escape(plan.subject), latex_escape(b->subtitle.value_or("")));
        } else if (const auto* b = std::get_if<HeadingBlock>(&block)) {
          // The text is folded to one line first, since a blank line in it would be a paragraph
          // break inside the command's argument.
          doc += fmt::format("\\lorvixhandoutheading{{{}}}{{{}}}\n", static_cast<unsigned>(b->level), latex_escape(normalize_heading(b->text)));
        } else if (const auto* b = std::get_if<KnowledgeSummaryBlock>(&block)) {
          doc += fmt::format("\\lorvixhandoutsummary{{{}}}\n", latex_escape(b->text));
        } else {
          // walk_blocks keeps example and practice blocks to itself, so whatever kind is not
          // matched above ends here as a page break.
          doc += "\\clearpage\n";
        }
        return {};
      }));
  // cx.appendix stays empty when the plan places no question, and then the heading is left out as
  // well.
  if (plan.answer_display == handout_plan::AnswerDisplay::appendix && !cx.appendix.empty()) {
    doc += "\\clearpage\n\\section*{参考答案与解析}\n";
    doc += cx.appendix;
  }
  doc += "\\end{document}\n";
  return doc;
}

}  // namespace lorvix::handout
