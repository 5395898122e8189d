// The handout as LaTeX for xelatex with the exam-zh class and the two macro
// packages, and the pieces both handout renderers share: reading one
// referenced question safely, the line showing its source and difficulty,
// and staging the handout macro package beside the build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "app/index/index.hpp"
#include "core/base/result.hpp"
#include "core/handout_plan.hpp"

namespace lorvix::handout {

namespace fs = std::filesystem;

inline constexpr std::string_view kHandoutMacrosFile = "lorvix-handout-macros.sty";

struct QuestionSourceFile {
  fs::path path;
  std::string text;  // BOM dropped, CR LF made LF
};

// The question's file as the index names it, refused when it lies behind a
// linked folder of the library or uses a file read or write primitive.
Result<QuestionSourceFile, CodedError> load_question_source(index::Index& index, const fs::path& root,
                                                            std::string_view qid);

// "来源：…", "难度：…" or both joined by "；"; none when neither applies.
std::optional<std::string> source_metadata_line(std::string_view source, bool show_source, bool show_difficulty);

// Trimmed non-empty lines joined by one blank.
std::string normalize_heading(std::string_view text);

// <resources>/default/lorvix-handout-macros.sty copied into the build folder.
Result<void, CodedError> stage_handout_macros(const fs::path& build_dir, const fs::path& resources);

// One render's numbering and the appendix it collects.
struct RenderContext {
  std::string appendix;
  index::Index& index;
  const fs::path& root;
  std::uint32_t question_number = 0;
  bool show_source = false;
  bool show_difficulty = false;
  handout_plan::AnswerDisplay answer_display = handout_plan::AnswerDisplay::hidden;

  Result<void, CodedError> render_question(std::string& doc, std::string_view qid, std::string_view label);
};

// The whole source; the first question that fails ends it.
Result<std::string, CodedError> render_handout_tex(const handout_plan::HandoutPlan& plan, index::Index& index,
                                                   const fs::path& root);

// Calls `each(qid, label)` for every placed question in order: "例题 n",
// "变式 n.k", "练习 m"; other blocks go to `other(block)`. Stops at the
// first failure.
template <class Each, class Other>
Result<void, CodedError> walk_blocks(const handout_plan::HandoutPlan& plan, Each&& each, Other&& other) {
  std::uint32_t example = 0;
  std::uint32_t practice = 0;
  for (const auto& block : plan.blocks) {
    if (const auto* b = std::get_if<ExampleBlock>(&block)) {
      ++example;
      TRY(each(b->qid, "例题 " + std::to_string(example)));
      for (std::size_t k = 0; k < b->variation_qids.size(); ++k)
        TRY(each(b->variation_qids[k], "变式 " + std::to_string(example) + "." + std::to_string(k + 1)));
    } else if (const auto* p = std::get_if<PracticeBlock>(&block)) {
      for (const auto& qid : p->qids) TRY(each(qid, "练习 " + std::to_string(++practice)));
    } else {
      TRY(other(block));
    }
  }
  return {};
}

}  // namespace lorvix::handout
