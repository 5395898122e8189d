// A saved exam record made a PDF: the record's plan is validated, its
// questions resolved against the library index, handed to the plugins'
// "export.beforeRender" hook, and typeset into the exam's build folder under
// the render lock, by Typst first when the engine setting says so and by
// XeLaTeX otherwise or when Typst declines or fails. Also the render of a
// LaTeX source the user edited. The desktop commands and the command-line
// compose share these bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/exam/exam_manifest.hpp"
#include "app/exam/render_progress.hpp"
#include "app/exam/tex_expand.hpp"
#include "app/index/index.hpp"
#include "app/plugin/hooks.hpp"
#include "app/render/render_settings.hpp"
#include "core/base/result.hpp"
#include "core/exam_plan.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam::render {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxSourceBytes = 2u << 20;
inline constexpr std::size_t kMaxHookGroups = 500;
inline constexpr std::size_t kMaxHookItems = 5000;

// <root>/.index/build/<id>.
fs::path exam_build_dir(const fs::path& root, std::string_view exam_id);

// The stored plan rendered with `engine`; `render_time` (Unix seconds) names
// the outputs; `progress` hears its steps. Errors are bracketed texts (or
// the plugin host's coded ones).
Result<RenderedExam, CodedError> render_exam_pdf_with_engine(const fs::path& root,
                                                             const std::optional<fs::path>& resources,
                                                             std::string_view exam_id, const RenderOpts& opts,
                                                             std::uint64_t render_time, plugin::HookRunner& hooks,
                                                             render_settings::RenderEngine engine,
                                                             const RenderProgressListener& progress = {});

// The command-line form: the engine in force, no application resources.
Result<RenderedExam, CodedError> render_exam_pdf_impl(const fs::path& root, std::string_view exam_id,
                                                      const RenderOpts& opts, std::uint64_t render_time,
                                                      plugin::HookRunner& hooks);

// The hook's payload of the plan (members sorted by name).
nlohmann::json export_before_render_payload(const exam_plan::ExamPlan& plan, std::string_view exam_id);

// A hook result that is not the payload replaces the plan's groups and total
// and the reference list; refused results are E-PLUGIN-TRAP texts.
Result<void, CodedError> apply_export_before_render_group_overrides(exam_plan::ExamPlan& plan,
                                                                    std::vector<QuestionRef>& refs, index::Index& index,
                                                                    const fs::path& root, bool allow_missing,
                                                                    const nlohmann::json& payload,
                                                                    const nlohmann::json& result);

// The edited LaTeX source compiled as "advanced-<stamp>"; older edited-source
// files of the folder are removed, also after a failed run.
Result<RenderedExam, CodedError> render_exam_pdf_from_source_impl(const fs::path& root,
                                                                  const std::optional<fs::path>& resources,
                                                                  std::string_view exam_id, std::string_view source,
                                                                  std::uint64_t render_time);

}  // namespace lorvix::exam::render
