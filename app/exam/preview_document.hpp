// An exam plan with its question files as Typst: the exam material (every
// question source read from the library) that the live preview hands to the
// engine, and the whole paper's Typst source that the whole-paper render
// compiles. Both read files and write nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/exam_plan.hpp"
#include "render/preview_source.hpp"

namespace lorvix::exam::preview {

namespace fs = std::filesystem;

// One plan item resolved against the library: its source file, none when the
// question is missing.
struct ResolvedQuestion {
  std::string qid;
  std::int32_t score = 0;
  std::optional<fs::path> source;
};

// `resolved` holds one entry per plan item, in plan order. Every source must
// lie below `root` without a link on the way.
Result<lorvix::preview::PreviewDocument, CodedError> exam_document_material(
    const fs::path& root, const exam_plan::ExamPlan& plan, const std::vector<ResolvedQuestion>& resolved);

// The whole paper's Typst source; a failure after the material is built reads
// "[E_CMD_RENDER] Typst 装配失败: …". `taken` hears the questions go in.
Result<std::string, CodedError> exam_document_from_plan(const fs::path& root, const exam_plan::ExamPlan& plan,
                                                        const std::vector<ResolvedQuestion>& resolved,
                                                        const lorvix::preview::TypstPageLayout& layout,
                                                        const lorvix::preview::QuestionsTaken& taken = {});

}  // namespace lorvix::exam::preview
