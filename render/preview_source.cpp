#include "render/preview_source.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace lorvix::layout {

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

constexpr std::string_view kSeallineStart = "__LORVIX_SEALLINE_START__\n";
constexpr std::string_view kSeallineEnd = "__LORVIX_SEALLINE_END__\n";
constexpr std::array<std::string_view, 8> kSlots{
    "__LORVIX_PAPER__",        "__LORVIX_FONT_SIZE__",   "__LORVIX_TITLE__",     "__LORVIX_SUBJECT__",
    "__LORVIX_TOTAL_SCORE__",  "__LORVIX_DURATION_MIN__", "__LORVIX_QUESTIONS__", "__LORVIX_ANSWER_SHEET__",
};

}  // namespace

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
  const std::array<std::string_view, 8> values{paper, size, title, subject, total_score, duration_min, questions,
                                               answer_sheet};
  std::string out;
  out.reserve(working.size() + title.size() + subject.size() + questions.size() + answer_sheet.size() + 64);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    auto at = working.find(kSlots[i], pos);
    if (at == std::string::npos) throw std::logic_error("模板 slot 必须存在且只扫描模板原文一次");
    out.append(working, pos, at - pos);
    out.append(values[i]);
    pos = at + kSlots[i].size();
  }
  out.append(working, pos);
  return out;
}

}  // namespace lorvix::preview
