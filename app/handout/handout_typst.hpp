// The handout through the embedded Typst engine: one main source carrying
// only layout, labels and quoted texts, every question's translated body in
// a virtual file of its own, compiled under the shared compile budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.hpp"
#include "app/index/index.hpp"
#include "core/base/result.hpp"
#include "core/handout_plan.hpp"
#include "render/world.hpp"

namespace lorvix::handout {

namespace fs = std::filesystem;

class TypstHandoutBuilder {
 public:
  TypstHandoutBuilder(index::Index& index, const fs::path& root, const handout_plan::HandoutPlan& plan);

  // The whole main source and its files; the first failing question ends it.
  Result<void, CodedError> build(const handout_plan::HandoutPlan& plan);
  Result<void, CodedError> push_question(std::string_view qid, std::string_view label);

  const std::string& main_source() const { return main_; }
  std::vector<world::QuestionSource>& question_files() { return files_; }

 private:
  std::string main_;
  std::vector<world::QuestionSource> files_;
  std::vector<std::pair<std::string, std::string>> appendix_;  // (label, file id)
  index::Index& index_;
  const fs::path& root_;
  std::uint32_t question_number_ = 0;
  bool show_source_ = false;
  bool show_difficulty_ = false;
  handout_plan::AnswerDisplay answer_display_ = handout_plan::AnswerDisplay::hidden;
};

// The PDF written as <build_dir>/handout-<stamp>.pdf; its path.
Result<fs::path, CodedError> render_handout_typst_pdf(const handout_plan::HandoutPlan& plan, index::Index& index,
                                                      const fs::path& root, const fs::path& build_dir,
                                                      const fs::path& template_dir, std::uint64_t render_time);

}  // namespace lorvix::handout
