/*
 * Turns an exam plan and its resolved questions into Typst input by pairing plan items with
 * resolved entries by position and reading each question's text from disk. exam_document_from_plan
 * builds that material through exam_document_material and then hands it to the assembler for the
 * whole paper, while other callers can take the material alone. Nothing is kept between calls, and
 * the first failure ends the work with a coded error and no partial document.
 */
#include "app/exam/preview_document.hpp"

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/fs_guard.hpp"

namespace lorvix::exam::preview {

namespace {

using lorvix::preview::PreviewVariant;

PreviewVariant preview_variant(ExamVariant v) {
  switch (v) {
    case ExamVariant::student: return PreviewVariant::Student;
    case ExamVariant::teacher: return PreviewVariant::Teacher;
    case ExamVariant::answersOnly: return PreviewVariant::AnswersOnly;
    case ExamVariant::mixed: return PreviewVariant::Mixed;
  }
  // Reached only by a value outside the four cases above, which then counts as the student paper.
  return PreviewVariant::Student;
}

}  // namespace

Result<lorvix::preview::PreviewDocument, CodedError> exam_document_material(
    const fs::path& root, const exam_plan::ExamPlan& plan, const std::vector<ResolvedQuestion>& resolved) {
  std::size_t items = 0;
  for (const auto& group : plan.groups) items += group.items.size();
  // The loop below steps `next` once per item without testing for the end, so equal counts must be
  // settled first. No file has been opened yet at this point.
  if (items != resolved.size())
    return fail(CodedError::bracket(
        "E-CMD-PARSE",
        fmt::format("exam_document_material: 分组题目数与 resolved 数不一致 ({} != {})", items, resolved.size())));
  lorvix::preview::PreviewDocument doc{.title = plan.name,
                                       .subject = plan.subject,
                                       .exam_date = plan.exam_date,
                                       .notice = plan.notice,
                                       .duration_min = plan.duration_min,
                                       .total_score = plan.total_score,
                                       .variant = preview_variant(plan.variant)};
  doc.groups.reserve(plan.groups.size());
  auto next = resolved.begin();
  for (const auto& group : plan.groups) {
    lorvix::preview::PreviewGroup out{.title = group.title, .instruction = group.instruction};
    out.questions.reserve(group.items.size());
    for (const auto& item : group.items) {
      // Pairing is by position alone: qid, score and source come from the resolved entry, the
      // spacing from the plan item, and the two ids are not compared.
      const ResolvedQuestion& q = *next++;
      if (!q.source)
        return fail(
            CodedError::bracket("E-CMD-MISSING-QID", fmt::format("题目 {} 缺少题源（typst 装配不支持占位）", q.qid)));
      const fs::path& path = *q.source;
      // Has to come before the read, which could otherwise follow a link out of the library.
      if (auto ok = os::fs_guard::ensure_no_symlink_ancestor(root, path); !ok)
        return fail(CodedError::bracket("E-CMD-IO",
                                        fmt::format("读取题目 {} ({}) 失败: {}", q.qid, path.string(), ok.error())));
      auto text = os::read_text(path);
      if (!text)
        return fail(CodedError::bracket(
            "E-CMD-IO", fmt::format("读取题目 {} ({}) 失败: {}", q.qid, path.string(), text.error().message)));
      std::optional<fs::path> assets;
      // Derived from the source path without checking that the folder exists:
      // items/fill-1.q/source.lrq gives items/fill-1.q/assets.
      if (path.has_parent_path()) assets = path.parent_path() / "assets";
      out.questions.push_back(lorvix::preview::PreviewQuestion{.qid = q.qid,
                                                                .source = std::move(*text),
                                                                .assets_dir = std::move(assets),
                                                                .score = q.score,
                                                                .spacing_after_mm = item.spacing_after_mm});
    }
    doc.groups.push_back(std::move(out));
  }
  return doc;
}

Result<std::string, CodedError> exam_document_from_plan(const fs::path& root, const exam_plan::ExamPlan& plan,
                                                        const std::vector<ResolvedQuestion>& resolved,
                                                        const lorvix::preview::TypstPageLayout& layout,
                                                        const lorvix::preview::QuestionsTaken& taken) {
  // Failures of the material step pass through with their own codes; only the assembler's failure
  // below gets the render code.
  const auto material = TRY(exam_document_material(root, plan, resolved));
  auto assembled =
      lorvix::preview::assemble_exam_source(material, layout, lorvix::preview::QuestionPlacement::Inline, taken);
  if (!assembled) return fail(CodedError::bracket("E-CMD-RENDER", "Typst 装配失败: " + assembled.error().to_string()));
  return std::move(assembled->first);
}

}  // namespace lorvix::exam::preview
