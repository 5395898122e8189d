/*
 * Adapts the exam commands of the interface to the record, compose and template code. Handlers
 * that can fail turn the inner error into an AppError and leave the real work to the exam
 * namespaces; compose and draft saving also read the clock here, so the code beneath them takes
 * the time as an argument. register_exam_commands binds each handler to its command name and
 * argument names.
 */
#include "app/exam/exam_cmds.hpp"

#include "app/base/resource_dirs.hpp"
#include "app/exam/compose.hpp"
#include "app/exam/records.hpp"
#include "app/exam/templates.hpp"

namespace lorvix::commands::exam_cmds {

namespace {

namespace fs = std::filesystem;

// Moves a success value through unchanged and rewraps only the error, so a handler can return the
// inner call directly.
template <class T>
Result<T, AppError> as_reply(Result<T, CodedError> r) {
  if (!r) return fail(AppError::from(r.error()));
  // A void result has no value to move out, so the choice must be made at compile time;
  // delete_exam_template is the handler that needs it.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace

std::optional<fs::path> exam_zh_resources_dir() {
  fs::path found = resource_dirs::resource_dir() / "resources" / "exam-zh";
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as no directory instead of
  // throwing.
  if (!fs::is_directory(found, ec)) return std::nullopt;
  return found;
}

Result<exam_manifest::ExamManifestRef, AppError> compose_exam(const std::string& library_root,
                                                              const exam::ExamPlanWire& plan) {
  // A clock failure returns before anything is written, since the time seeds the new id and fills
  // both timestamps.
  auto now = exam::records::read_clock();
  if (!now) return fail(AppError::from(now.error()));
  return as_reply(exam::compose::compose_exam_impl(library_root, plan, *now));
}

Result<exam_manifest::ExamManifestRef, AppError> save_exam_draft(const std::string& library_root,
                                                                 const exam::ExamPlanWire& plan) {
  auto now = exam::records::read_clock();
  if (!now) return fail(AppError::from(now.error()));
  return as_reply(exam::records::save_exam_draft_impl(library_root, plan, *now));
}

Result<exam::ExamPlanWire, AppError> load_exam_draft(const std::string& library_root, const std::string& draft_id) {
  return as_reply(exam::records::load_exam_draft(library_root, draft_id));
}

Result<std::vector<exam_manifest::ExamManifestEntry>, AppError> list_exam_drafts(const std::string& library_root) {
  // The whole folder is read here, drafts and archives alike, and the call below receives all the
  // records read.
  auto records = exam_manifest::read_manifests(library_root);
  if (!records) return fail(AppError::from(records.error()));
  return exam::records::list_exam_drafts(*records);
}

Result<std::vector<exam_manifest::ExamArchiveEntry>, AppError> list_exam_archives(const std::string& library_root) {
  auto records = exam_manifest::read_manifests(library_root);
  if (!records) return fail(AppError::from(records.error()));
  // Takes the library root besides the records, unlike the draft list; its rows also carry the
  // drifted qids.
  return exam::records::list_exam_archives(library_root, *records);
}

std::vector<exam::TemplateInfo> list_exam_templates(const std::string& library_root) {
  return exam::templates::list_exam_templates(library_root, exam_zh_resources_dir());
}

Result<exam::TemplateDetail, AppError> load_exam_template(const std::string& library_root, const std::string& id) {
  return as_reply(exam::templates::load_exam_template(library_root, exam_zh_resources_dir(), id));
}

Result<exam::TemplateInfo, AppError> save_exam_template(const std::string& library_root, const std::string& id,
                                                        const exam::TemplateConfigWire& wire,
                                                        const std::optional<bool>& create_only) {
  // An omitted create_only counts as false.
  return as_reply(exam::templates::save_exam_template(library_root, exam_zh_resources_dir(), id, wire,
                                                      create_only.value_or(false)));
}

Result<void, AppError> delete_exam_template(const std::string& library_root, const std::string& id) {
  return as_reply(exam::templates::delete_exam_template(library_root, exam_zh_resources_dir(), id));
}

}  // namespace lorvix::commands::exam_cmds

namespace lorvix::commands {

// The argument names in each entry stand in the same order as the handler's parameters, for
// example library_root, id, wire, create_only for save_exam_template. Keep both lists in step when
// a parameter is added or moved.
void register_exam_commands(Registry& registry) {
  using namespace exam_cmds;
  registry.add("compose_exam", Mode::Sync, {"library_root", "plan"}, compose_exam);
  registry.add("save_exam_draft", Mode::Sync, {"library_root", "plan"}, save_exam_draft);
  registry.add("load_exam_draft", Mode::Sync, {"library_root", "draft_id"}, load_exam_draft);
  registry.add("list_exam_drafts", Mode::Sync, {"library_root"}, list_exam_drafts);
  registry.add("list_exam_archives", Mode::Sync, {"library_root"}, list_exam_archives);
  registry.add("list_exam_templates", Mode::Sync, {"library_root"}, list_exam_templates);
  registry.add("load_exam_template", Mode::Sync, {"library_root", "id"}, load_exam_template);
  registry.add("save_exam_template", Mode::Sync, {"library_root", "id", "wire", "create_only"}, save_exam_template);
  registry.add("delete_exam_template", Mode::Sync, {"library_root", "id"}, delete_exam_template);
}

}  // namespace lorvix::commands
