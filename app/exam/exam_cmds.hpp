// The exam commands of the interface: records (compose, drafts, lists) and
// layout templates. Every body's failure text becomes an AppError through
// the conversion of bracketed codes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/registry.hpp"
#include "app/exam/exam_manifest.hpp"
#include "app/exam/layout_template.hpp"
#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::commands::read {

// Plans and template objects are read strictly, with their own messages.
template <>
struct Reader<exam::ExamPlanWire> {
  static Result<exam::ExamPlanWire, std::string> read(const json& j) { return as_text(exam::plan_from_value(j)); }
};
template <>
struct Reader<exam::TemplateConfigWire> {
  static Result<exam::TemplateConfigWire, std::string> read(const json& j) { return exam::template_from_value(j); }
};

}  // namespace lorvix::commands::read

namespace lorvix::commands::exam_cmds {


// "resources/exam-zh" in the application's resource folder; none when it
// cannot be found.
std::optional<std::filesystem::path> exam_zh_resources_dir();

Result<exam_manifest::ExamManifestRef, AppError> compose_exam(const std::string& library_root,
                                                              const exam::ExamPlanWire& plan);
Result<exam_manifest::ExamManifestRef, AppError> save_exam_draft(const std::string& library_root,
                                                                 const exam::ExamPlanWire& plan);
Result<exam::ExamPlanWire, AppError> load_exam_draft(const std::string& library_root, const std::string& draft_id);
Result<std::vector<exam_manifest::ExamManifestEntry>, AppError> list_exam_drafts(const std::string& library_root);
Result<std::vector<exam_manifest::ExamArchiveEntry>, AppError> list_exam_archives(const std::string& library_root);

std::vector<exam::TemplateInfo> list_exam_templates(const std::string& library_root);
Result<exam::TemplateDetail, AppError> load_exam_template(const std::string& library_root, const std::string& id);
Result<exam::TemplateInfo, AppError> save_exam_template(const std::string& library_root, const std::string& id,
                                                        const exam::TemplateConfigWire& wire,
                                                        const std::optional<bool>& create_only);
Result<void, AppError> delete_exam_template(const std::string& library_root, const std::string& id);

}  // namespace lorvix::commands::exam_cmds

namespace lorvix::commands {
void register_exam_commands(Registry& registry);
}  // namespace lorvix::commands
