// The interface's handout commands: save a plan as a record, load one back,
// render one to PDF, copy a rendered PDF out of the library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "app/exam/pdf_preview.hpp"
#include "app/commands/registry.hpp"
#include "app/handout/compose.hpp"
#include "app/handout/handout_render.hpp"
#include "core/base/result.hpp"
#include "core/handout_wire.hpp"

namespace lorvix::commands::handout_cmds {

// `relative` (e.g. "resources/handout") below the application's resource
// folder; not checked for existence.
std::optional<std::filesystem::path> resource_dir(AppHandle& app, std::string_view relative);

Result<handout::ComposedHandout, AppError> compose_handout(const std::string& library_root,
                                                           const handout::HandoutPlanWire& plan);
Result<handout::HandoutPlanWire, AppError> load_handout(const std::string& library_root,
                                                        const std::string& document_id);
// On the blocking pool behind the render gate of (library, handout).
Result<handout::RenderedHandout, AppError> render_handout_pdf(AppHandle& app, const std::string& library_root,
                                                              const std::string& document_id,
                                                              exam::pdf_preview::ExamPdfPreviewState& pdfs);
Result<void, AppError> copy_handout_pdf(const std::string& library_root, const std::string& source_path,
                                        const std::string& destination_path);

}  // namespace lorvix::commands::handout_cmds

namespace lorvix::commands {
void register_handout_commands(Registry& registry);
}  // namespace lorvix::commands
