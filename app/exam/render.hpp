// What a render of an exam looks up before it typesets: the source file of
// each question and the layout of the plan's template.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "app/base/error.hpp"
#include "app/exam/layout_template.hpp"
#include "app/index/index.hpp"
#include "core/base/result.hpp"
#include "core/exam_template.hpp"

namespace lorvix::exam::render {

namespace fs = std::filesystem;

// The question's source file (root joined with the file the index records);
// none when it is not in the index and missing questions are allowed.
Result<std::optional<fs::path>, CodedError> resolve_qid_src(index::Index& index, const fs::path& root,
                                                            std::string_view qid, bool allow_missing);

struct LayoutWithScenario {
  exam_template::TemplateConfig config;
  std::optional<TemplateScenario> scenario;
};

// The layout of template `name` (none or "default": A4, grade "-4", nothing
// read). The library's file is tried first, then the built-in one; a broken
// library file never hides a usable built-in, and the first fault is the
// error only when no candidate is usable.
Result<LayoutWithScenario, CodedError> load_layout_config_with_scenario(const fs::path& root,
                                                                        const std::optional<fs::path>& resources,
                                                                        const std::optional<std::string>& name);

}  // namespace lorvix::exam::render
