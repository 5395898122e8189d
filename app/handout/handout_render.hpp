// A stored handout typeset to PDF in its own build folder: Typst first, and
// on any Typst failure the fallback is recorded and XeLaTeX runs on the
// LaTeX source with the exam-zh class and both macro packages. The PDF is
// then registered for the interface's viewer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/exam/pdf_preview.hpp"
#include "core/base/result.hpp"

namespace lorvix::handout {

namespace fs = std::filesystem;

struct RenderedHandout {
  std::string pdf_path;
  std::string tex_path;  // empty for the Typst route
  std::vector<std::string> warnings;
  std::uint64_t duration_ms = 0;
};
nlohmann::ordered_json to_json(const RenderedHandout& rendered);
void to_json(nlohmann::ordered_json& j, const RenderedHandout& rendered);

// <root>/.index/build/handout-<id>.
fs::path handout_build_dir(const fs::path& root, std::string_view document_id);

struct HandoutRenderEnv {
  std::optional<fs::path> exam_resources;     // "resources/exam-zh"
  std::optional<fs::path> handout_resources;  // "resources/handout"
  // Where "xelatex" is looked up (the process-wide tool finder).
  std::function<fs::path(std::string_view)> find_tool;
};

// `render_time` (Unix seconds) names the outputs.
Result<RenderedHandout, CodedError> render_handout_pdf_impl(const fs::path& root, std::string_view document_id,
                                                            exam::pdf_preview::ExamPdfPreviewState& pdfs,
                                                            const HandoutRenderEnv& env, std::uint64_t render_time);

}  // namespace lorvix::handout
