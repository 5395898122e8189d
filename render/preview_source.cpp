/*
 * Builds the main Typst document of an exam paper and, when asked, one source text per question.
 * assemble_exam_source walks the groups once and collects the let-bindings, the body, the
 * answer-sheet grid and, for the mixed variant, an appendix side by side. Markup reaches these
 * texts through the translator and the exam date through typst_string_literal; the first refusal
 * ends the walk. fill_exam_template_with_layout then puts the finished texts into the built-in
 * template, so by that point they must already be Typst code. No state is kept between calls.
 */
#include "render/preview_source.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/answer_projection.hpp"
#include "core/base/utf8.hpp"
#include "render/translator.hpp"

namespace lorvix::layout {

// The grade must equal a table name exactly, with no trimming or number parsing, so "-0" and "0"
// stay apart. "-6" and " 5" fall through to no value, which the template fill turns into
// UnmappedZihao.
std::optional<double> zihao_to_pt(std::string_view grade) {
  static constexpr std::array<std::pair<std::string_view, double>, 13> kTable{{
      {"0", 42}, {"-0", 36}, {"1", 26}, {"-1", 24}, {"2", 22}, {"-2", 18}, {"3", 16},
      {"-3", 15}, {"4", 14}, {"-4", 12}, {"5", 10.5}, {"-5", 9}, {"6", 7.5},
  }};
  for (const auto& [name, pt] : kTable) {
    if (name == grade) return pt;
  }
  return std::nullopt;
}

}  // namespace lorvix::layout

namespace lorvix::preview {

namespace {

// Both markers include their line feed, so cutting them out leaves no blank line behind.
constexpr std::string_view kSeallineStart = "__LORVIX_SEALLINE_START__\n";
constexpr std::string_view kSeallineEnd = "__LORVIX_SEALLINE_END__\n";
// This order is also the order of the slots in kExamTemplate and of the values array in the fill.
// The three must change together: the search only runs forward, so a slot that stands before its
// turn is not found and the fill throws.
constexpr std::array<std::string_view, 8> kSlots{
    "__LORVIX_PAPER__",        "__LORVIX_FONT_SIZE__",   "__LORVIX_TITLE__",     "__LORVIX_SUBJECT__",
    "__LORVIX_TOTAL_SCORE__",  "__LORVIX_DURATION_MIN__", "__LORVIX_QUESTIONS__", "__LORVIX_ANSWER_SHEET__",
};

}  // namespace

// The texts are bound to Typst names first and used further down, so each slot name occurs once.
// The sealing-line section holds no slot, which is why it can be dropped without upsetting the
// fill.
const std::string_view kExamTemplate = R"TYPST(// Built-in exam paper template of Lorvix.
// Slots are filled once, left to right; the sealing-line section between its
// two marker lines is kept or dropped as a whole.
#set page(
  paper: __LORVIX_PAPER__,
  margin: (top: 16mm, bottom: 16mm, left: 32mm, right: 18mm),
  numbering: "第 1 页 / 共 1 页",
)
#set text(size: __LORVIX_FONT_SIZE__)
#let lorvix-title = __LORVIX_TITLE__
#let lorvix-subject = __LORVIX_SUBJECT__
#let lorvix-total-score = __LORVIX_TOTAL_SCORE__
#let lorvix-duration-min = __LORVIX_DURATION_MIN__
#let lorvix-questions = [
__LORVIX_QUESTIONS__
]
#let lorvix-answer-sheet = [
__LORVIX_ANSWER_SHEET__
]
__LORVIX_SEALLINE_START__
#place(top + left, dx: -26mm, dy: 62mm, rotate(-90deg, reflow: true)[
  #text(size: 8pt)[密封线内不得答题]#h(10pt)#text(size: 7pt, "姓名：__________")#h(8pt)#text(size: 7pt, "班级：__________")#h(8pt)#text(size: 7pt, "考场：__________")
])
#place(top + left, dx: -10mm, dy: 3mm, line(length: 260mm, angle: 90deg, stroke: (thickness: 0.45pt, dash: "dashed")))
#place(top + left, dx: -15mm, dy: 12mm, rotate(-90deg, reflow: true)[#text(size: 7pt)[装订线]])
__LORVIX_SEALLINE_END__
#align(center)[#text(size: 17pt, weight: "bold")[#lorvix-title]]
#v(5pt)
#align(center)[#text(size: 9pt)[#lorvix-subject · 满分 #lorvix-total-score 分 · 考试时间 #lorvix-duration-min 分钟]]
#v(7pt)
#align(right)[
  #text(size: 9pt)[准考证号：]#box(grid(columns: (12pt,) * 12, gutter: 0pt, stroke: 0.45pt, inset: 0pt, ..range(12).map(_ => box(height: 12pt))))
]
#v(7pt)
#table(
  columns: (1fr,) * 6,
  stroke: 0.5pt,
  align: center + horizon,
  inset: 3pt,
  [得分栏], [第 I 卷], [第 II 卷], [附加题], [总分], [阅卷人],
  [得分], [], [], [], [], [],
)
#v(8pt)
#block(stroke: 0.5pt, inset: 6pt)[
  #text(weight: "bold")[选择题答题卡]
  #v(4pt)
  #lorvix-answer-sheet
]
#v(10pt)
#lorvix-questions
)TYPST";

// Works on decoded characters, because the control characters from U+0080 to U+009F take two bytes
// in UTF-8 and their second byte also occurs inside ordinary characters.
std::string typst_string_literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [c, len] = utf8::decode(text, pos);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Control characters not handled above are dropped and the rest keeps its own bytes: x,
        // form feed, y, U+0085, z gives "xyz".
        if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) out.append(text.substr(pos, len));
    }
    pos += len;
  }
  out += '"';
  return out;
}

Result<std::string, PreviewError> fill_exam_template_with_layout(
    std::string_view title, std::string_view subject, std::string_view total_score,
    std::string_view duration_min, std::string_view questions, std::string_view answer_sheet,
    const TypstPageLayout& layout) {
  // The grade is settled before any text is put together, so an unknown one fails with nothing
  // built.
  auto pt = layout::zihao_to_pt(layout.zihao);
  if (!pt) return fail(PreviewError::unmapped_zihao(layout.zihao));

  // The built-in template always holds both markers and every slot; a
  // template without them is a programming error, not a user's.
  std::string_view tpl = kExamTemplate;
  auto start = tpl.find(kSeallineStart);
  if (start == std::string_view::npos) throw std::logic_error("模板必须包含 sealline 起始标记行");
  std::string_view before = tpl.substr(0, start);
  std::string_view rest = tpl.substr(start + kSeallineStart.size());
  auto end = rest.find(kSeallineEnd);
  if (end == std::string_view::npos) throw std::logic_error("模板必须包含 sealline 结束标记行");
  std::string_view middle = rest.substr(0, end);
  std::string_view after = rest.substr(end + kSeallineEnd.size());
  std::string working = layout.sealline ? fmt::format("{}{}{}", before, middle, after) : fmt::format("{}{}", before, after);

  const std::string paper = typst_string_literal(layout.paper);
  const std::string size = fmt::format("{}pt", *pt);
  // These are views, so paper and size must stay named strings that live until the loop ends.
  const std::array<std::string_view, 8> values{paper, size, title, subject, total_score, duration_min, questions,
                                               answer_sheet};
  std::string out;
  out.reserve(working.size() + title.size() + subject.size() + questions.size() + answer_sheet.size() + 64);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    // The search goes on behind the previous slot in working, while the values go to out. A title
    // that contains __LORVIX_SUBJECT__ is therefore copied as it is, and the real subject slot is
    // still found.
    auto at = working.find(kSlots[i], pos);
    if (at == std::string::npos) throw std::logic_error("模板 slot 必须存在且只扫描模板原文一次");
    out.append(working, pos, at - pos);
    out.append(values[i]);
    pos = at + kSlots[i].size();
  }
  out.append(working, pos);
  return out;
}

Result<std::string, PreviewError> latex_passthrough_content(std::string_view markup) {
  // Comments are blanked before the trim, so the space they leave at the end goes too: "  一、选择题 %
  // 注释" becomes "[一、选择题]". The copy needs a name because the trimmed view points into it.
  const std::string shielded = translator::shield_blank_comments(markup);
  auto converted = translator::convert_markup(utf8::trim(shielded), false);
  if (!converted) return fail(PreviewError::passthrough_failed(std::move(converted).error()));
  return fmt::format("[{}]", *converted);
}

namespace {

// An empty string counts as not given, so neither a binding nor a body line is written for it.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The appendix passes no score, since the score already stands beside the question itself. A score
// of 0 is still printed.
std::string question_header(std::size_t n, std::optional<std::int32_t> score) {
  if (score) return fmt::format("#v(9pt)\n#text(weight: \"bold\")[第 {} 题 · {} 分]\n", n, *score);
  return fmt::format("#v(9pt)\n#text(weight: \"bold\")[第 {} 题]\n", n);
}

}  // namespace

// Failures surface in the order of the walk: the notice, then for each group its emptiness, title,
// instruction and questions, and last the paper's own title, subject and font grade. An empty
// group is thus reported before a paper title that cannot be translated.
Result<std::pair<std::string, std::vector<world::QuestionSource>>, PreviewError> assemble_exam_source(
    const PreviewDocument& doc, const TypstPageLayout& layout, QuestionPlacement placement,
    const QuestionsTaken& taken) {
  const bool separate = placement == QuestionPlacement::SeparateFiles;
  if (doc.groups.empty()) return fail(PreviewError::no_groups());
  std::size_t source_bytes = 0, question_count = 0;
  for (const PreviewGroup& group : doc.groups) {
    for (const PreviewQuestion& q : group.questions) source_bytes += q.source.size();
    question_count += group.questions.size();
  }
  std::string bindings, body, appendix;
  bindings.reserve(1024 + 512 * doc.groups.size());
  body.reserve(source_bytes + 256 * question_count);
  if (doc.variant == PreviewVariant::Mixed) appendix.reserve(source_bytes);
  // The grid is opened here, gains one cell per choice question, and is closed after the walk,
  // when it is known whether it got a cell.
  std::string grid = "#grid(\n  columns: (1fr, 1fr, 1fr, 1fr),\n  gutter: 4pt,\n";
  std::vector<world::QuestionSource> files;
  // n runs on across the groups and is 1 for the first question, while g starts at 0 and appears
  // only in binding names.
  std::size_t n = 0;
  std::size_t choices = 0;
  // The callback may be empty, and calling an empty std::function would throw.
  if (taken) taken(0, question_count);

  if (present(doc.exam_date)) {
    // The date is plain text and goes in as a string literal, so nothing in it is read as markup.
    // The notice is markup and becomes a content block.
    bindings += fmt::format("#let lorvix-preview-exam-date = {}\n", typst_string_literal(*doc.exam_date));
    body += "#align(center)[#text(size: 9pt)[考试日期：#lorvix-preview-exam-date]]\n#v(5pt)\n";
  }
  if (present(doc.notice)) {
    bindings += fmt::format("#let lorvix-preview-notice = {}\n", TRY(latex_passthrough_content(*doc.notice)));
    body += "#block(fill: luma(245))[#text(size: 9pt)[注意事项：#lorvix-preview-notice]]\n#v(6pt)\n";
  }
  for (std::size_t g = 0; g < doc.groups.size(); ++g) {
    const PreviewGroup& group = doc.groups[g];
    if (group.questions.empty()) return fail(PreviewError::empty_group(group.title));
    bindings += fmt::format("#let lorvix-preview-group-{}-title = {}\n", g, TRY(latex_passthrough_content(group.title)));
    body += fmt::format("#heading(level: 2)[#lorvix-preview-group-{}-title]\n", g);
    if (present(group.instruction)) {
      bindings += fmt::format("#let lorvix-preview-group-{}-instruction = {}\n", g,
                              TRY(latex_passthrough_content(*group.instruction)));
      body += fmt::format("#text(size: 9pt)[#lorvix-preview-group-{}-instruction]\n#v(5pt)\n", g);
    }
    for (const PreviewQuestion& q : group.questions) {
      ++n;
      auto projection = answer_projection::project_question_answers(q.source);
      if (!projection) return fail(PreviewError::projection_failed(q.qid, projection.error().text()));
      std::string answers;
      // The student paper skips the answers altogether, so one that cannot be translated does not
      // stop it.
      if (doc.variant != PreviewVariant::Student) {
        auto translated = translator::translate_answer_sections(projection->answer_sections);
        if (!translated) return fail(PreviewError::translation_failed(q.qid, std::move(translated).error()));
        answers = std::move(*translated);
      }
      std::string text = question_header(n, q.score);
      // The question body is left untranslated here. No grid cell is added either, so the answer
      // sheet ends up with the note that there are no choice questions.
      if (doc.variant == PreviewVariant::AnswersOnly) {
        text += answers;
      } else {
        // Pictures need both a file of the question's own and an assets folder; without either, a
        // picture command in the body is refused.
        auto inner =
            translator::translate_question_inner(projection->student_body, separate && q.assets_dir.has_value());
        if (!inner) return fail(PreviewError::translation_failed(q.qid, std::move(inner).error()));
        text += inner->typst;
        if (inner->kind == "choice") {
          grid += fmt::format("[#text(size: 8pt)[第 {} 题] ", n);
          for (char letter : {'A', 'B', 'C', 'D'})
            grid += fmt::format("#box(stroke: 0.35pt, inset: (x: 3pt, y: 1pt))[ {} ] ", letter);
          grid += "],\n";
          ++choices;
        }
        if (doc.variant == PreviewVariant::Teacher) {
          text += "\n#v(8pt)\n";
          text += answers;
        } else if (doc.variant == PreviewVariant::Mixed) {
          // The answers stay out of the question text and are gathered under a second heading with
          // the same number.
          appendix += question_header(n, std::nullopt);
          appendix += answers;
          appendix += '\n';
        }
      }
      // The whole paper leaves no writing space under answers shown in place of questions.
      const bool spaced = separate || doc.variant != PreviewVariant::AnswersOnly;
      if (spaced && q.spacing_after_mm > 0) text += fmt::format("\n#v({}mm)\n", q.spacing_after_mm);
      if (taken) taken(n, question_count);
      if (!separate) {
        body += text;
        body += '\n';
        continue;
      }
      // Inline questions have left the loop body by now, so ids are checked only where a file path
      // is made from them.
      if (auto ok = world::ensure_question_id(q.qid); !ok) return fail(PreviewError::invalid_question_id(q.qid, ok.error()));
      auto path = world::question_virtual_path(q.qid);
      if (!path) return fail(PreviewError::invalid_question_id(q.qid, path.error()));
      world::QuestionSource file{q.qid, std::move(text), q.assets_dir};
      files.push_back(std::move(file));
      body += fmt::format("#include \"{}\"\n", *path);
    }
    body += "#v(8pt)\n";
  }
  if (doc.variant == PreviewVariant::Mixed) body += "#pagebreak()\n#heading(level: 1)[参考答案与解答]\n" + appendix;
  if (choices == 0) grid += "  [#text(size: 8pt)[本页没有选择题]],\n";
  grid += ")\n";

  const std::string duration = doc.duration_min ? std::to_string(*doc.duration_min) : "0";
  const std::string title = TRY(latex_passthrough_content(doc.title));
  const std::string subject = TRY(latex_passthrough_content(doc.subject));
  // The bindings stand before the body in the same slot, because a Typst name can be used only
  // after its let.
  auto main = TRY(fill_exam_template_with_layout(title, subject, typst_string_literal(std::to_string(doc.total_score)),
                                                 typst_string_literal(duration), bindings + "\n" + body, grid,
                                                 layout));
  return std::pair{std::move(main), std::move(files)};
}

Result<std::pair<std::string, std::vector<world::QuestionSource>>, PreviewError> build_preview_source(
    const PreviewDocument& doc) {
  // Grade "5" is in the table and gives 10.5pt, so UnmappedZihao cannot come from this call.
  return assemble_exam_source(doc, TypstPageLayout{"a4", "5", true}, QuestionPlacement::SeparateFiles);
}

}  // namespace lorvix::preview
