// The interface's commands that take questions out of the application: a
// question pack of chosen (or all) questions written to a path the interface
// picked, and a question-card picture the interface drew, saved where the
// user says in the save dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/dialog.hpp"
#include "app/commands/registry.hpp"
#include "app/base/error.hpp"
#include "app/handout/export.hpp"
#include "core/base/result.hpp"

namespace lorvix::export_cmds {

// Failures are AppErrors converted from the export's texts.
Result<export_::ExportReport, AppError> export_library(const std::string& library,
                                                       const std::optional<std::vector<std::string>>& question_ids,
                                                       const std::string& out_path);

// The written path, or null when the user cancelled. Failures are plain texts.
Result<std::optional<std::string>, std::string> save_question_card_png(dialog::SaveDialog& dialogs,
                                                                       const std::string& png_base64,
                                                                       const std::string& suggested_name);

// The name the save dialog proposes: characters other systems refuse become
// "-", blanks and dots at the end go, reserved device names get a "_";
// "question.png" when nothing with a letter or digit is left.
std::string clean_card_file_name(std::string_view suggested);

}  // namespace lorvix::export_cmds

namespace lorvix::commands {
void register_export_commands(Registry& registry);
}  // namespace lorvix::commands
