/*
 * Builds a handout as a Typst document and compiles it to a PDF. build writes the main source
 * through walk_blocks, while push_question turns each question into a virtual file that the main
 * source includes by path; appendix answers become files of their own, included after the last
 * block. render_handout_typst_pdf runs build first, then hands the main source and the files to
 * the compiler and writes the result. The question counter, file list and appendix list grow
 * across calls, so a builder serves one plan once.
 */
#include "app/handout/handout_typst.hpp"

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/handout/handout_tex.hpp"
#include "app/render/preview.hpp"
#include "core/answer_projection.hpp"
#include "core/base/utf8.hpp"
#include "core/parser.hpp"
#include "core/time.hpp"
#include "render/preview_source.hpp"
#include "render/translator.hpp"

namespace lorvix::handout {

namespace {

// The # switches from markup to code, where the text is a quoted string: a*b becomes #"a*b" and
// prints as it stands, with no character read as markup.
std::string literal(std::string_view text) { return "#" + preview::typst_string_literal(text); }

// The path is placed between the quotes as it is; both callers pass a result of
// question_virtual_path.
std::string include_line(const std::string& path) { return "#include \"" + path + "\"\n"; }

// Keeps headings within 1 to 3: level 0 becomes 1 and level 5 becomes 3.
unsigned clamp_level(std::uint8_t level) {
  if (level == 0) return 1;
  return level > 3 ? 3u : level;
}

}  // namespace

// Takes only the display settings from the plan. build is given the plan again for its blocks, so
// both calls need the same one.
TypstHandoutBuilder::TypstHandoutBuilder(index::Index& index, const fs::path& root,
                                         const handout_plan::HandoutPlan& plan)
    : index_(index),
      root_(root),
      show_source_(plan.show_source),
      show_difficulty_(plan.show_difficulty),
      answer_display_(plan.answer_display) {
  main_.reserve(8 * 1024);
}

Result<void, CodedError> TypstHandoutBuilder::push_question(std::string_view qid, std::string_view label) {
  const std::uint32_t n = ++question_number_;
  // The running number keeps ids apart when one qid is placed twice: q-a as first and third
  // question gives hq1-q-a and hq3-q-a. Answer files start with ha instead, so they do not clash
  // with bodies.
  const std::string body_id = fmt::format("hq{}-{}", n, qid);
  const auto source = TRY(load_question_source(index_, root_, qid));
  if (utf8::trim(parser::content_after_meta(source.text)).empty())
    return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("题目 {} 没有题目内容", qid)));
  auto projection = answer_projection::project_question_answers(source.text);
  if (!projection)
    return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("题目 {} 答案投影失败: {}", qid, projection.error())));
  // One question that cannot be translated fails the entire Typst document; nothing is skipped or
  // replaced.
  auto body = translator::translate_question_inner(projection->student_body, true);
  if (!body)
    return fail(CodedError::bracket("E-CMD-RENDER", fmt::format("题目 {} 转译失败: {}", qid, body.error().display())));
  std::string answers;
  // Answers are translated only when they will be shown, so an answer the translator refuses
  // cannot stop a handout that hides it.
  if (answer_display_ != handout_plan::AnswerDisplay::hidden) {
    auto translated = translator::translate_answer_sections(projection->answer_sections);
    if (!translated)
      return fail(CodedError::bracket("E-CMD-RENDER",
                                      fmt::format("题目 {} 答案转译失败: {}", qid, translated.error().display())));
    answers = std::move(*translated);
  }
  const fs::path assets = source.path.parent_path() / "assets";
  // Answers that translate to blanks count as none, which avoids an empty inline block or an
  // appendix entry with a label and no content.
  const bool has_answers = !utf8::trim(answers).empty();

  main_ += "#v(0.6em)\n#strong[" + literal(label) + "]\n";
  if (const auto line = source_metadata_line(source.text, show_source_, show_difficulty_))
    main_ += "#text(size: 9pt)[" + literal(*line) + "]\n";

  std::string text = std::move(body->typst);
  // Inline answers join the body's own file, so they share its assets folder and need no second
  // include.
  if (answer_display_ == handout_plan::AnswerDisplay::inline_ && has_answers)
    text += "\n#block(inset: (left: 1em))[\n" + answers + "\n]\n";
  auto file = world::QuestionSource::create(body_id, std::move(text));
  if (!file)
    return fail(CodedError::bracket("E-CMD-RENDER", fmt::format("题目 {} source 非法: {}", qid, file.error())));
  files_.push_back(std::move(*file).with_assets_dir(assets));
  // Must be made from the same id as the file pushed above, or the include line would point to a
  // file that is not there.
  auto path = world::question_virtual_path(body_id);
  if (!path) return fail(CodedError::bracket("E-CMD-RENDER", fmt::format("题目 {} ID 非法: {}", qid, path.error())));
  main_ += include_line(*path);

  if (answer_display_ == handout_plan::AnswerDisplay::appendix && has_answers) {
    const std::string answer_id = fmt::format("ha{}-{}", n, qid);
    auto answer_file = world::QuestionSource::create(answer_id, std::move(answers));
    if (!answer_file)
      return fail(
          CodedError::bracket("E-CMD-RENDER", fmt::format("题目 {} 答案 source 非法: {}", qid, answer_file.error())));
    files_.push_back(std::move(*answer_file).with_assets_dir(assets));
    // Only the label and id are kept here; build writes the include lines later, so the appendix
    // follows the order of the questions.
    appendix_.emplace_back(std::string(label), answer_id);
  }
  return {};
}

Result<void, CodedError> TypstHandoutBuilder::build(const handout_plan::HandoutPlan& plan) {
  // Size -4 is 12 pt, the same body size the LaTeX version asks for with zihao=-4; 12.0 also
  // stands in if the lookup gives nothing.
  const double size = layout::zihao_to_pt("-4").value_or(12.0);
  // The numbering function receives the current page and the total, so page 1 of 3 reads 讲义第 1 页（共
  // 3 页）.
  main_ +=
      "#set page(paper: \"a4\", margin: (x: 2cm, y: 2.2cm), numbering: (n, total) => \"讲义第 \" + str(n) + "
      "\" 页（共 \" + str(total) + \" 页）\")\n";
  main_ += fmt::format("#set text(lang: \"zh\", size: {}pt)\n", size);
  main_ += "#set par(justify: true)\n";
  // The walk is shared with the LaTeX renderer, which gives a question the same label on either
  // route.
  TRY(walk_blocks(
      plan, [&](std::string_view qid, const std::string& label) { return push_question(qid, label); },
      [&](const handout_plan::HandoutBlock& block) -> Result<void, CodedError> {
        if (const auto* b = std::get_if<CoverBlock>(&block)) {
          main_ += "#align(center)[\n";
          main_ += "  #text(size: 22pt, weight: \"bold\")[" + literal(plan.title) + "]\n";
          main_ += "  #v(0.4em)\n  #text(size: 13pt)[" + literal(plan.subject) + "]\n";
          // An empty subtitle is treated like a missing one, so no blank line of 12 pt is set on
          // the cover.
          if (b->subtitle && !b->subtitle->empty()) main_ += "  #text(size: 12pt)[" + literal(*b->subtitle) + "]\n";
          main_ += "]\n";
        } else if (const auto* b = std::get_if<HeadingBlock>(&block)) {
          main_ += fmt::format("#heading(level: {})[{}]\n", clamp_level(b->level), literal(normalize_heading(b->text)));
        } else if (const auto* b = std::get_if<KnowledgeSummaryBlock>(&block)) {
          main_ += "#par[#text(size: 10pt)[" + literal(b->text) + "]]\n";
        } else {
          main_ += "#pagebreak()\n";
        }
        return {};
      }));
  // appendix_ holds only questions that have answers, so a handout without any gets neither the
  // page break nor the heading.
  if (plan.answer_display == handout_plan::AnswerDisplay::appendix && !appendix_.empty()) {
    main_ += "#pagebreak()\n#heading(level: 1)[参考答案与解析]\n";
    for (const auto& [label, id] : appendix_) {
      main_ += "#v(0.6em)\n#strong[" + literal(label) + "]\n";
      auto path = world::question_virtual_path(id);
      if (!path) return fail(CodedError::bracket("E-CMD-RENDER", "附录 ID 非法: " + path.error()));
      main_ += include_line(*path);
    }
  }
  return {};
}

Result<fs::path, CodedError> render_handout_typst_pdf(const handout_plan::HandoutPlan& plan, index::Index& index,
                                                      const fs::path& root, const fs::path& build_dir,
                                                      const fs::path& template_dir, std::uint64_t render_time) {
  TypstHandoutBuilder builder(index, root, plan);
  TRY(builder.build(plan));
  // The question files are moved out of the builder here, so it cannot be used for a second
  // compile.
  auto pdf = preview::render_questions_document_pdf(builder.main_source(), std::move(builder.question_files()),
                                                    template_dir);
  if (!pdf) return fail(CodedError::bracket("E-CMD-RENDER", "Typst 讲义编译失败: " + pdf.error().to_string()));
  // The name depends on render_time alone, so two renders into one folder at the same time stamp
  // share a path.
  const fs::path path = build_dir / fmt::format("handout-{}.pdf", time::timestamp_filename_safe(render_time));
  if (auto written = os::atomic_write(path, *pdf); !written)
    return fail(CodedError::bracket(
        "E-CMD-IO", fmt::format("写 Typst 讲义 PDF {} 失败: {}", path.string(), written.error().message)));
  return path;
}

}  // namespace lorvix::handout
