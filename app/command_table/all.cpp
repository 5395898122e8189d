// The command table, the areas' registrations and the stand-ins of the
// commands whose areas have not landed (see all.hpp).
#include "app/command_table/all.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/ai/commands.hpp"
#include "app/ai/feature_commands.hpp"
#include "app/auth/auth_cmds.hpp"
#include "app/base/url_opener.hpp"
#include "app/sync_engine/commands.hpp"
#include "app/exam/exam_cmds.hpp"
#include "app/exam/render_cmds.hpp"
#include "app/handout/export_cmds.hpp"
#include "app/handout/handout_cmds.hpp"
#include "app/import_model/gate.hpp"
#include "app/import_model/staging_cmds.hpp"
#include "app/import/excel.hpp"
#include "app/import/inbox_cmds.hpp"
#include "app/import/pack.hpp"
#include "app/import_stage/stage_cmds.hpp"
#include "app/import_word/word_cmd.hpp"
#include "app/import_web/web_cmd.hpp"
#include "app/library/scan_library.hpp"
#include "app/index/search_cmds.hpp"
#include "app/interface_log/interface_log.hpp"
#include "app/http_api/commands.hpp"
#include "app/mcp/commands.hpp"
#include "app/logging/log.hpp"
#include "app/logging_commands/commands.hpp"
#include "app/commands/event_auth.hpp"
#include "app/library/conflict_cmds.hpp"
#include "app/library/exam_preview_cmds.hpp"
#include "app/library/folder_cmds.hpp"
#include "app/library/plugin_library.hpp"
#include "app/panic/panic.hpp"
#include "app/plugin_host/commands.hpp"
#include "app/plugin_host/runtime.hpp"
#include "app/render/render_settings.hpp"
#include "app/storage/library_cmds.hpp"
#include "app/library/question_cmds.hpp"
#include "app/storage/media_cmds.hpp"
#include "app/ocr/commands.hpp"
#include "app/ocr_commands/commands.hpp"
#include "app/telemetry/commands.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::commands {

namespace {

constexpr TableRow kTable[] = {
    {"create_library", "storage", Mode::Sync},
    {"list_libraries", "storage", Mode::Sync},
    {"read_library", "storage", Mode::Sync},
    {"update_library_meta", "storage", Mode::Sync},
    {"list_question_revisions", "library", Mode::Sync},
    {"lint_text", "library", Mode::Sync},
    {"start_media_server", "storage", Mode::Sync},
    {"stop_media_server", "storage", Mode::Sync},
    {"media_server_status", "storage", Mode::Sync},
    {"folder_tree", "library", Mode::Async},
    {"folder_create", "library", Mode::Async},
    {"folder_rename", "library", Mode::Async},
    {"folder_move", "library", Mode::Async},
    {"folder_delete", "library", Mode::Async},
    {"folder_add_question", "library", Mode::Async},
    {"folder_remove_question", "library", Mode::Async},
    {"folder_set_question_folders", "library", Mode::Async},
    {"folders_of_question", "library", Mode::Async},
    {"save_question", "library", Mode::Async},
    {"snapshot_now", "library", Mode::Async},
    {"restore_question", "library", Mode::Async},
    {"list_conflicts", "library", Mode::Async},
    {"get_conflict", "library", Mode::Async},
    {"resolve_conflict", "library", Mode::Async},
    {"discard_conflict_copy", "library", Mode::Async},
    {"resolve_asset_conflict", "library", Mode::Async},
    {"resolve_dir_conflict", "library", Mode::Async},
    {"list_recoverable_deletions", "library", Mode::Async},
    {"restore_from_backup", "library", Mode::Async},
    {"dismiss_deletion", "library", Mode::Async},
    {"ensure_media_db", "storage", Mode::Async},
    {"scan_media_integrity", "storage", Mode::Async},
    {"ingest_media", "storage", Mode::Async},
    {"resolve_media", "storage", Mode::Async},
    {"scan_library", "library", Mode::Sync},
    {"rebuild_index", "library", Mode::Async},
    {"search", "index", Mode::Async},
    {"subjects", "index", Mode::Async},
    {"facets", "index", Mode::Async},
    {"get_questions", "index", Mode::Async},
    {"quality_matrix", "index", Mode::Async},
    {"accuracy_distribution", "index", Mode::Async},
    {"knowledge_point_trend", "index", Mode::Async},
    {"knowledge_point_aggregation", "index", Mode::Async},
    {"window_sync_theme", "app_setup", Mode::Sync},
    {"event_nonce", "commands", Mode::Sync},
    {"dev_mode_get", "app_setup", Mode::Async},
    {"dev_mode_set", "app_setup", Mode::Async},
    {"render_concurrency_limit", "render", Mode::Sync},
    {"check_toolchain", "render", Mode::Sync},
    {"render_settings_get", "render", Mode::Async},
    {"render_settings_set", "render", Mode::Async},
    {"render_rich_block", "render", Mode::Async},
    {"compose_exam", "exam", Mode::Sync},
    {"list_exam_drafts", "exam", Mode::Sync},
    {"load_exam_draft", "exam", Mode::Sync},
    {"save_exam_draft", "exam", Mode::Sync},
    {"list_exam_archives", "exam", Mode::Sync},
    {"list_exam_templates", "exam", Mode::Sync},
    {"load_exam_template", "exam", Mode::Sync},
    {"save_exam_template", "exam", Mode::Sync},
    {"delete_exam_template", "exam", Mode::Sync},
    {"export_exam_tex", "exam", Mode::Sync},
    {"export_exam_bundle", "exam", Mode::Sync},
    {"copy_exam_pdf", "exam", Mode::Sync},
    {"copy_exam_tex", "exam", Mode::Sync},
    {"read_exam_pdf", "exam", Mode::Sync},
    {"render_exam_pdf", "exam", Mode::Async},
    {"render_exam_pdf_from_source", "exam", Mode::Async},
    {"render_exam_preview", "library", Mode::Async},
    {"clear_exam_preview_session", "library", Mode::Async},
    {"compose_handout", "handout", Mode::Sync},
    {"load_handout", "handout", Mode::Sync},
    {"copy_handout_pdf", "handout", Mode::Sync},
    {"render_handout_pdf", "handout", Mode::Async},
    {"export_library", "handout", Mode::Async},
    {"save_question_card_png", "handout", Mode::Async},
    {"open_provider_key_url", "ai", Mode::Async},
    {"ai_list_models", "ai", Mode::Async},
    {"ai_detect_ollama", "ai", Mode::Async},
    {"ai_detect_lmstudio", "ai", Mode::Async},
    {"ai_custom_list", "ai", Mode::Sync},
    {"ai_custom_upsert", "ai", Mode::Sync},
    {"ai_custom_delete", "ai", Mode::Sync},
    {"ai_log_query", "ai", Mode::Sync},
    {"ai_log_count", "ai", Mode::Sync},
    {"ai_log_export_csv", "ai", Mode::Sync},
    {"ai_log_purge", "ai", Mode::Sync},
    {"ai_set_consent", "ai", Mode::Sync},
    {"ai_update_settings", "ai", Mode::Sync},
    {"ai_get_fallback_models", "ai", Mode::Sync},
    {"ai_set_fallback_models", "ai", Mode::Sync},
    {"ai_get_settings", "ai", Mode::Async},
    {"ai_set_key", "ai", Mode::Async},
    {"ai_clear_key", "ai", Mode::Async},
    {"ai_ping_key", "ai", Mode::Async},
    {"ai_ping_key_pool", "ai", Mode::Async},
    {"ai_invoke", "ai", Mode::Async},
    {"ai_rag_query", "ai", Mode::Async},
    {"ai_generate_tikz", "ai", Mode::Async},
    {"ai_generate_typst_figure", "ai", Mode::Async},
    {"ai_admin_logs_query", "ai", Mode::Async},
    {"import_list_pending", "import_model", Mode::Sync},
    {"import_estimate_windows", "import_stage", Mode::Sync},
    {"import_history", "import_model", Mode::Sync},
    {"inbox_complete_review", "import", Mode::Async},
    {"import_stage_text", "import_stage", Mode::Async},
    {"inbox_list", "import", Mode::Async},
    {"import_stage_files", "import_stage", Mode::Async},
    {"import_stage_texts", "import_stage", Mode::Async},
    {"import_structure", "import_stage", Mode::Async},
    {"import_resplit", "import_stage", Mode::Async},
    {"import_check_semantic", "import_stage", Mode::Async},
    {"import_ocr_reprocess", "import_stage", Mode::Async},
    {"import_update_ocr_region", "import", Mode::Async},
    {"import_update_pending", "import", Mode::Async},
    {"import_discard", "import", Mode::Async},
    {"import_approve", "import", Mode::Async},
    {"import_approve_batch", "import", Mode::Async},
    {"import_approve_cancel", "import", Mode::Sync},
    {"inbox_retry", "import", Mode::Async},
    {"inbox_batch_approve_for_review", "import", Mode::Async},
    {"import_excel_preview", "import", Mode::Sync},
    {"import_excel_cancel", "import", Mode::Sync},
    {"import_pack", "import", Mode::Async},
    {"check_library_export", "import", Mode::Async},
    {"import_excel_commit", "import", Mode::Async},
    {"import_word_extract", "import_word", Mode::Async},
    {"import_web_fetch", "import_web", Mode::Async},
    {"ocr_list_presets", "ocr", Mode::Sync},
    {"ocr_custom_list", "ocr", Mode::Sync},
    {"ocr_custom_upsert", "ocr", Mode::Sync},
    {"ocr_custom_delete", "ocr", Mode::Sync},
    {"ocr_key_set", "ocr", Mode::Sync},
    {"ocr_key_get_masked", "ocr", Mode::Sync},
    {"ocr_key_clear", "ocr", Mode::Sync},
    {"ocr_settings_get", "ocr", Mode::Sync},
    {"ocr_settings_set_active_provider", "ocr", Mode::Sync},
    {"import_batch_list_unfinished", "ocr_commands", Mode::Sync},
    {"import_batch_dismiss", "ocr_commands", Mode::Sync},
    {"import_batch_recovery_preview", "ocr_commands", Mode::Sync},
    {"ocr_import", "ocr_commands", Mode::Async},
    {"ocr_import_batch", "ocr_commands", Mode::Async},
    {"mcp_get_settings", "mcp", Mode::Sync},
    {"mcp_set_enabled", "mcp", Mode::Sync},
    {"mcp_call_count", "mcp", Mode::Sync},
    {"mcp_http_start", "mcp", Mode::Sync},
    {"mcp_http_stop", "mcp", Mode::Sync},
    {"mcp_http_status", "mcp", Mode::Sync},
    {"mcp_set_http_bind", "mcp", Mode::Sync},
    {"mcp_regenerate_http_token", "mcp", Mode::Sync},
    {"http_api_get_settings", "http_api", Mode::Sync},
    {"http_api_set_enabled", "http_api", Mode::Sync},
    {"http_api_start", "http_api", Mode::Sync},
    {"http_api_stop", "http_api", Mode::Sync},
    {"http_api_status", "http_api", Mode::Sync},
    {"http_api_set_bind", "http_api", Mode::Sync},
    {"http_api_create_token", "http_api", Mode::Sync},
    {"http_api_list_tokens", "http_api", Mode::Sync},
    {"http_api_revoke_token", "http_api", Mode::Sync},
    {"http_api_call_count", "http_api", Mode::Sync},
    {"cloud_sync_status", "sync_engine", Mode::Async},
    {"cloud_sync_list_conflicts", "sync_engine", Mode::Async},
    {"cloud_sync_resolve_conflict", "sync_engine", Mode::Async},
    {"cloud_sync_register_library", "sync_engine", Mode::Async},
    {"cloud_sync_list_organizations", "sync_engine", Mode::Async},
    {"cloud_sync_push", "sync_engine", Mode::Async},
    {"cloud_sync_pull", "sync_engine", Mode::Async},
    {"cloud_sync_confirm_deletions", "sync_engine", Mode::Async},
    {"cloud_api_environment", "auth", Mode::Sync},
    {"auth_start_login", "auth", Mode::Async},
    {"open_account_url", "auth", Mode::Async},
    {"open_doc_url", "auth", Mode::Async},
    {"auth_get_session", "auth", Mode::Async},
    {"auth_refresh_session", "auth", Mode::Async},
    {"auth_get_avatar", "auth", Mode::Async},
    {"auth_logout", "auth", Mode::Async},
    {"auth_prepare_for_update", "auth", Mode::Async},
    {"admin_config_fetch", "auth", Mode::Async},
    {"email_get_status", "auth", Mode::Async},
    {"email_set_api_key", "auth", Mode::Async},
    {"email_clear_api_key", "auth", Mode::Async},
    {"email_set_from_email", "auth", Mode::Async},
    {"email_clear_from_email", "auth", Mode::Async},
    {"email_send_test", "auth", Mode::Async},
    {"wechat_bind_status", "auth", Mode::Async},
    {"wechat_bind_request_qrcode", "auth", Mode::Async},
    {"wechat_unbind", "auth", Mode::Async},
    {"wechat_subscribe_status", "auth", Mode::Async},
    {"wechat_subscribe_authorize", "auth", Mode::Async},
    {"wechat_set_preferences", "auth", Mode::Async},
    {"wechat_notify_sync_event", "auth", Mode::Async},
    {"contribution_list", "auth", Mode::Async},
    {"contribution_create", "auth", Mode::Async},
    {"contribution_revoke", "auth", Mode::Async},
    {"plugin_list", "plugin_host", Mode::Sync},
    {"plugin_list_builtin", "plugin_host", Mode::Sync},
    {"plugin_install_builtin", "plugin_host", Mode::Sync},
    {"plugin_install_from_dir", "plugin_host", Mode::Sync},
    {"plugin_preview_manifest", "plugin_host", Mode::Sync},
    {"plugin_enable", "plugin_host", Mode::Sync},
    {"plugin_disable", "plugin_host", Mode::Sync},
    {"plugin_uninstall", "plugin_host", Mode::Sync},
    {"plugin_panel_entry_path", "plugin_host", Mode::Sync},
    {"plugin_panel_invoke", "plugin_host", Mode::Async},
    {"log", "logging_commands", Mode::Sync},
    {"export_logs_bundle", "logging_commands", Mode::Sync},
    {"crash_consent_state", "panic", Mode::Sync},
    {"crash_set_consent", "panic", Mode::Sync},
    {"interface_log_recent", "interface_log", Mode::Sync},
    {"telemetry_get_consent", "telemetry", Mode::Sync},
    {"telemetry_capture", "telemetry", Mode::Sync},
    {"telemetry_record_app_start", "telemetry", Mode::Sync},
    {"telemetry_view_history", "telemetry", Mode::Sync},
    {"telemetry_export_history", "telemetry", Mode::Sync},
    {"crash_send_pending", "panic", Mode::Async},
    {"telemetry_clear_cloud", "telemetry", Mode::Async},
    {"telemetry_set_consent", "telemetry", Mode::Async},
    {"telemetry_consent_set", "telemetry", Mode::Async},
};

// Finds a row by exact name and returns null for a name that is not listed. The callers treat null
// differently: register_owned lets it pass, register_all_commands stops on it. The pointer leads
// into the constant table and stays valid as long as the program runs.
const TableRow* row_of(std::string_view name) {
  // The scan goes from the top and the first match wins, so a second row with the same name would
  // have no effect on the checks. The rows may stand in any order.
  for (const auto& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

// Ends the program for a mismatch between code and table. Such a mismatch is a programming error,
// not something a user's input can cause, so there is no error value to handle. Being noreturn, it
// also lets callers use a row right after testing it for null.
[[noreturn]] void table_fault(std::string_view name, const char* why) {
  // A string_view need not end in a zero byte, so the length is passed along with the pointer;
  // printf expects that precision as an int, hence the cast.
  std::fprintf(stderr, "command table: %.*s: %s\n", static_cast<int>(name.size()), name.data(), why);
  // Abort runs no destructors, so nothing that was half registered is torn down in an orderly way;
  // the message has to be written before it.
  std::abort();
}

// Each area's registration with the folder its rows name as their owner.
struct AreaRegistration {
  // Compared as text with the owner in the rows, so the spelling must match exactly.
  std::string_view owner;
  // A plain function pointer keeps the list a compile-time constant. A lambda fits only if it
  // captures nothing.
  void (*add)(Registry&);
};

// One owner may appear several times, as library does with its scan, question, folder, conflict
// and exam preview registrations. Each entry is run and checked by itself, from top to bottom. The
// owner is the one named in the rows, which the command's name need not suggest:
// render_exam_preview belongs to library, not to exam.
constexpr AreaRegistration kAreas[] = {
    {"ai", register_ai_commands},
    {"ai", register_ai_feature_commands},
    {"library", register_scan_commands},
    {"index", register_search_commands},
    {"commands", register_shell_commands},
    {"storage", register_storage_commands},
    {"library", register_question_commands},
    {"library", register_folder_commands},
    {"library", register_conflict_commands},
    {"storage", register_media_commands},
    {"render", register_render_commands},
    {"logging_commands", logging::commands::register_logging_commands},
    {"exam", register_exam_commands},
    {"exam", register_exam_render_commands},
    {"library", register_exam_preview_commands},
    {"handout", register_export_commands},
    {"handout", register_handout_commands},
    {"import", register_pack_commands},
    {"import", register_excel_commands},
    {"import_word", register_word_commands},
    {"import_web", register_web_commands},
    {"import_model", register_import_staging_commands},
    {"import", register_import_inbox_commands},
    {"import_stage", register_import_stage_commands},
    {"ocr", register_ocr_settings_commands},
    {"ocr_commands", register_ocr_import_commands},
    {"telemetry", telemetry::register_telemetry_commands},
    {"panic", panic::register_crash_commands},
    {"interface_log", register_interface_log_commands},
    {"mcp", register_mcp_commands},
    {"http_api", register_http_api_commands},
    {"auth", auth_cmds::register_auth_commands},
    {"plugin_host",
     [](Registry& registry) {
       // This registration takes a second argument and so does not fit the pointer type by itself;
       // the lambda supplies the services. The library opener is the same one that
       // manage_all_states gives to the hooks, so plugin commands and hooks reach the library by
       // one route.
       plugin::commands::register_plugin_commands(registry,
                                                  plugin::host::Services{.library = plugin_library::index_opener()});
     }},
    {"sync_engine", register_cloud_sync_commands},
};

// The hosting program's own commands (the desktop's window and developer
// mode) live in app/app_setup/.
constexpr std::string_view kHostOwner = "app_setup";

// Runs one area's registration; a name it adds whose row names another
// area stops the program.
void register_owned(Registry& registry, const AreaRegistration& area) {
  // Taken before the area runs, because the registry does not tell who added a name; the
  // difference between the two lists does. The binary search below depends on the sorted order.
  const std::vector<std::string> before = registry.names();  // sorted
  area.add(registry);
  for (const auto& name : registry.names()) {
    // Names that were there before belong to earlier areas and were checked in their turn. Without
    // this line the second area to run would be blamed for the commands of the first.
    if (std::binary_search(before.begin(), before.end(), name)) continue;
    // If the search registration added save_question, the row would say library while the area
    // says index, and the program would stop. A name without any row passes here;
    // register_all_commands reports it with a message of its own.
    if (const TableRow* row = row_of(name); row && row->owner != area.owner)
      table_fault(name, "registered by another area than its row names");
  }
}

}  // namespace

std::span<const TableRow> command_table() { return kTable; }

// The one error for a command that has a row but no code behind it. The name travels as the
// detail, so whoever gets the error can see which command was asked for.
AppError unimplemented(std::string_view name) {
  return AppError::command("E-CMD-UNIMPLEMENTED", "errors.cmd.unimplemented", std::string(name));
}

void register_area_commands(Registry& registry) {
  for (const AreaRegistration& area : kAreas) register_owned(registry, area);
}

// Fills the gaps, so that each name in the table can be found in the registry. It has to run after
// the real registrations: it skips names already taken, and run earlier it would take them itself.
void register_stand_ins(Registry& registry) {
  for (const auto& row : kTable) {
    if (registry.find(row.name)) continue;
    registry.add(row.name, row.mode, {}, [name = row.name]() -> Result<json, AppError> { return fail(unimplemented(name)); });
  }
}

void register_all_commands(Registry& registry, void (*host)(Registry&)) {
  register_area_commands(registry);
  // The host's commands pass the same ownership check as an area's: a name it adds whose row does
  // not say app_setup stops the program.
  if (host) register_owned(registry, {kHostOwner, host});
  for (const auto& name : registry.names()) {
    const TableRow* row = row_of(name);
    if (!row) table_fault(name, "registered but not in the command table");
    // The lookup needs no null test because the name comes from the registry itself. As an
    // example, search has an async row; registering it as sync ends the program here, at start,
    // instead of giving its callers a command that runs in another way than the table says.
    if (registry.find(name)->mode != row->mode) table_fault(name, "registered with another mode than its row");
  }
  register_stand_ins(registry);
}

// Puts the states that the commands share into one registry. The plugin state is not among those
// added by name here; the hooks receive a lambda that fetches it from the registry. That lambda
// holds states by reference, so the registry must stay in place for as long as the hooks can run.
void manage_all_states(StateRegistry& states) {
  scan_library::manage_scan_states(states);
  // The hooks run the plugins of the plugin state the host registers (none,
  // or developer mode off: every hook answers its input); before the
  // question states, whose pass-through runner then stays out.
  states.manage<plugin::HookRunner>(std::make_shared<plugin::RuntimeHooks>(
      [&states] { return states.shared<plugin::PluginState>(); },
      plugin::host::Services{.library = plugin_library::index_opener()}));
  manage_question_states(states);
  // This state and the next three are created without arguments; they take nothing from this
  // function or from one another.
  states.emplace<import::ImportGate>();
  states.emplace<import::web::ExtractionHostSlot>();
  states.emplace<MediaServerState>();
  states.emplace<exam::preview::PreviewRenderState>();
  manage_exam_render_states(states);
  // The opener is shared and gets a callback for what xdg-open prints. The callback captures
  // nothing, so it does not depend on this function's locals or on the registry when it runs
  // later.
  states.emplace<url_opener::State>(url_opener::State{std::make_shared<url_opener::XdgOpen>(
      url_opener::XdgOpen::kVerdict, [](std::string_view said) {
        // An outside program may print bytes that are not valid UTF-8, so they are repaired before
        // they reach the log; the repair is lossy, and broken bytes do not survive it. The named
        // copy also keeps the text alive through the log call below.
        const std::string text = utf8::to_valid_lossy(said);
        // Trimmed because command line output usually ends in a newline. It is logged as
        // information only; nothing here decides from the text whether the opening worked.
        log::info("url_opener", "[url_opener] xdg-open 的输出", {{"output", utf8::trim(text)}});
      })});
  // The remaining areas list their states in functions of their own and are handed only the
  // registry, at a point where the hooks and the question states are already in it.
  manage_mcp_states(states);
  manage_http_api_states(states);
  auth_cmds::manage_auth_states(states);
  manage_cloud_sync_states(states);
}

}  // namespace lorvix::commands
