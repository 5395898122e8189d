// The command table, the areas' registrations and the stand-ins of the
// commands whose areas have not landed (see all.hpp).
#include "app/command_table/all.hpp"

#include <cstdio>
#include <cstdlib>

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
    {"create_library", 2, Mode::Sync},
    {"list_libraries", 2, Mode::Sync},
    {"read_library", 2, Mode::Sync},
    {"update_library_meta", 2, Mode::Sync},
    {"list_question_revisions", 2, Mode::Sync},
    {"lint_text", 2, Mode::Sync},
    {"start_media_server", 2, Mode::Sync},
    {"stop_media_server", 2, Mode::Sync},
    {"media_server_status", 2, Mode::Sync},
    {"folder_tree", 2, Mode::Async},
    {"folder_create", 2, Mode::Async},
    {"folder_rename", 2, Mode::Async},
    {"folder_move", 2, Mode::Async},
    {"folder_delete", 2, Mode::Async},
    {"folder_add_question", 2, Mode::Async},
    {"folder_remove_question", 2, Mode::Async},
    {"folder_set_question_folders", 2, Mode::Async},
    {"folders_of_question", 2, Mode::Async},
    {"save_question", 2, Mode::Async},
    {"snapshot_now", 2, Mode::Async},
    {"restore_question", 2, Mode::Async},
    {"list_conflicts", 2, Mode::Async},
    {"get_conflict", 2, Mode::Async},
    {"resolve_conflict", 2, Mode::Async},
    {"discard_conflict_copy", 2, Mode::Async},
    {"resolve_asset_conflict", 2, Mode::Async},
    {"resolve_dir_conflict", 2, Mode::Async},
    {"list_recoverable_deletions", 2, Mode::Async},
    {"restore_from_backup", 2, Mode::Async},
    {"dismiss_deletion", 2, Mode::Async},
    {"ensure_media_db", 2, Mode::Async},
    {"scan_media_integrity", 2, Mode::Async},
    {"ingest_media", 2, Mode::Async},
    {"resolve_media", 2, Mode::Async},
    {"scan_library", 3, Mode::Sync},
    {"rebuild_index", 3, Mode::Async},
    {"search", 3, Mode::Async},
    {"subjects", 3, Mode::Async},
    {"facets", 3, Mode::Async},
    {"get_questions", 3, Mode::Async},
    {"quality_matrix", 3, Mode::Async},
    {"accuracy_distribution", 3, Mode::Async},
    {"knowledge_point_trend", 3, Mode::Async},
    {"knowledge_point_aggregation", 3, Mode::Async},
    {"window_sync_theme", 4, Mode::Sync},
    {"event_nonce", 4, Mode::Sync},
    {"dev_mode_get", 4, Mode::Async},
    {"dev_mode_set", 4, Mode::Async},
    {"render_concurrency_limit", 6, Mode::Sync},
    {"check_toolchain", 6, Mode::Sync},
    {"render_settings_get", 6, Mode::Async},
    {"render_settings_set", 6, Mode::Async},
    {"render_rich_block", 6, Mode::Async},
    {"compose_exam", 7, Mode::Sync},
    {"list_exam_drafts", 7, Mode::Sync},
    {"load_exam_draft", 7, Mode::Sync},
    {"save_exam_draft", 7, Mode::Sync},
    {"list_exam_archives", 7, Mode::Sync},
    {"list_exam_templates", 7, Mode::Sync},
    {"load_exam_template", 7, Mode::Sync},
    {"save_exam_template", 7, Mode::Sync},
    {"delete_exam_template", 7, Mode::Sync},
    {"export_exam_tex", 7, Mode::Sync},
    {"export_exam_bundle", 7, Mode::Sync},
    {"copy_exam_pdf", 7, Mode::Sync},
    {"copy_exam_tex", 7, Mode::Sync},
    {"read_exam_pdf", 7, Mode::Sync},
    {"render_exam_pdf", 7, Mode::Async},
    {"render_exam_pdf_from_source", 7, Mode::Async},
    {"render_exam_preview", 7, Mode::Async},
    {"clear_exam_preview_session", 7, Mode::Async},
    {"compose_handout", 8, Mode::Sync},
    {"load_handout", 8, Mode::Sync},
    {"copy_handout_pdf", 8, Mode::Sync},
    {"render_handout_pdf", 8, Mode::Async},
    {"export_library", 8, Mode::Async},
    {"save_question_card_png", 8, Mode::Async},
    {"open_provider_key_url", 9, Mode::Async},
    {"ai_list_models", 9, Mode::Async},
    {"ai_detect_ollama", 9, Mode::Async},
    {"ai_detect_lmstudio", 9, Mode::Async},
    {"ai_custom_list", 10, Mode::Sync},
    {"ai_custom_upsert", 10, Mode::Sync},
    {"ai_custom_delete", 10, Mode::Sync},
    {"ai_log_query", 10, Mode::Sync},
    {"ai_log_count", 10, Mode::Sync},
    {"ai_log_export_csv", 10, Mode::Sync},
    {"ai_log_purge", 10, Mode::Sync},
    {"ai_set_consent", 10, Mode::Sync},
    {"ai_update_settings", 10, Mode::Sync},
    {"ai_get_fallback_models", 10, Mode::Sync},
    {"ai_set_fallback_models", 10, Mode::Sync},
    {"ai_get_settings", 10, Mode::Async},
    {"ai_set_key", 10, Mode::Async},
    {"ai_clear_key", 10, Mode::Async},
    {"ai_ping_key", 10, Mode::Async},
    {"ai_ping_key_pool", 10, Mode::Async},
    {"ai_invoke", 10, Mode::Async},
    {"ai_rag_query", 10, Mode::Async},
    {"ai_generate_tikz", 10, Mode::Async},
    {"ai_generate_typst_figure", 10, Mode::Async},
    {"ai_admin_logs_query", 10, Mode::Async},
    {"import_list_pending", 11, Mode::Sync},
    {"import_estimate_windows", 11, Mode::Sync},
    {"import_history", 11, Mode::Sync},
    {"inbox_complete_review", 11, Mode::Async},
    {"import_stage_text", 11, Mode::Async},
    {"inbox_list", 11, Mode::Async},
    {"import_stage_files", 11, Mode::Async},
    {"import_stage_texts", 11, Mode::Async},
    {"import_structure", 11, Mode::Async},
    {"import_resplit", 11, Mode::Async},
    {"import_check_semantic", 11, Mode::Async},
    {"import_ocr_reprocess", 11, Mode::Async},
    {"import_update_ocr_region", 11, Mode::Async},
    {"import_update_pending", 11, Mode::Async},
    {"import_discard", 11, Mode::Async},
    {"import_approve", 11, Mode::Async},
    {"import_approve_batch", 11, Mode::Async},
    {"import_approve_cancel", 11, Mode::Sync},
    {"inbox_retry", 11, Mode::Async},
    {"inbox_batch_approve_for_review", 11, Mode::Async},
    {"import_excel_preview", 12, Mode::Sync},
    {"import_excel_cancel", 12, Mode::Sync},
    {"import_pack", 12, Mode::Async},
    {"import_excel_commit", 12, Mode::Async},
    {"import_word_extract", 12, Mode::Async},
    {"import_web_fetch", 12, Mode::Async},
    {"ocr_list_presets", 14, Mode::Sync},
    {"ocr_custom_list", 14, Mode::Sync},
    {"ocr_custom_upsert", 14, Mode::Sync},
    {"ocr_custom_delete", 14, Mode::Sync},
    {"ocr_key_set", 14, Mode::Sync},
    {"ocr_key_get_masked", 14, Mode::Sync},
    {"ocr_key_clear", 14, Mode::Sync},
    {"ocr_settings_get", 14, Mode::Sync},
    {"ocr_settings_set_active_provider", 14, Mode::Sync},
    {"import_batch_list_unfinished", 14, Mode::Sync},
    {"import_batch_dismiss", 14, Mode::Sync},
    {"import_batch_recovery_preview", 14, Mode::Sync},
    {"ocr_import", 14, Mode::Async},
    {"ocr_import_batch", 14, Mode::Async},
    {"mcp_get_settings", 15, Mode::Sync},
    {"mcp_set_enabled", 15, Mode::Sync},
    {"mcp_call_count", 15, Mode::Sync},
    {"mcp_http_start", 15, Mode::Sync},
    {"mcp_http_stop", 15, Mode::Sync},
    {"mcp_http_status", 15, Mode::Sync},
    {"mcp_set_http_bind", 15, Mode::Sync},
    {"mcp_regenerate_http_token", 15, Mode::Sync},
    {"http_api_get_settings", 15, Mode::Sync},
    {"http_api_set_enabled", 15, Mode::Sync},
    {"http_api_start", 15, Mode::Sync},
    {"http_api_stop", 15, Mode::Sync},
    {"http_api_status", 15, Mode::Sync},
    {"http_api_set_bind", 15, Mode::Sync},
    {"http_api_create_token", 15, Mode::Sync},
    {"http_api_list_tokens", 15, Mode::Sync},
    {"http_api_revoke_token", 15, Mode::Sync},
    {"http_api_call_count", 15, Mode::Sync},
    {"cloud_sync_status", 16, Mode::Async},
    {"cloud_sync_list_conflicts", 16, Mode::Async},
    {"cloud_sync_resolve_conflict", 16, Mode::Async},
    {"cloud_sync_register_library", 16, Mode::Async},
    {"cloud_sync_list_organizations", 16, Mode::Async},
    {"cloud_sync_push", 16, Mode::Async},
    {"cloud_sync_pull", 16, Mode::Async},
    {"cloud_sync_confirm_deletions", 16, Mode::Async},
    {"cloud_api_environment", 17, Mode::Sync},
    {"auth_start_login", 17, Mode::Async},
    {"open_account_url", 17, Mode::Async},
    {"open_doc_url", 17, Mode::Async},
    {"auth_get_session", 17, Mode::Async},
    {"auth_refresh_session", 17, Mode::Async},
    {"auth_get_avatar", 17, Mode::Async},
    {"auth_logout", 17, Mode::Async},
    {"auth_prepare_for_update", 17, Mode::Async},
    {"admin_config_fetch", 17, Mode::Async},
    {"email_get_status", 17, Mode::Async},
    {"email_set_api_key", 17, Mode::Async},
    {"email_clear_api_key", 17, Mode::Async},
    {"email_set_from_email", 17, Mode::Async},
    {"email_clear_from_email", 17, Mode::Async},
    {"email_send_test", 17, Mode::Async},
    {"wechat_bind_status", 17, Mode::Async},
    {"wechat_bind_request_qrcode", 17, Mode::Async},
    {"wechat_unbind", 17, Mode::Async},
    {"wechat_subscribe_status", 17, Mode::Async},
    {"wechat_subscribe_authorize", 17, Mode::Async},
    {"wechat_set_preferences", 17, Mode::Async},
    {"wechat_notify_sync_event", 17, Mode::Async},
    {"contribution_list", 17, Mode::Async},
    {"contribution_create", 17, Mode::Async},
    {"contribution_revoke", 17, Mode::Async},
    {"plugin_list", 18, Mode::Sync},
    {"plugin_list_builtin", 18, Mode::Sync},
    {"plugin_install_builtin", 18, Mode::Sync},
    {"plugin_install_from_dir", 18, Mode::Sync},
    {"plugin_preview_manifest", 18, Mode::Sync},
    {"plugin_enable", 18, Mode::Sync},
    {"plugin_disable", 18, Mode::Sync},
    {"plugin_uninstall", 18, Mode::Sync},
    {"plugin_panel_entry_path", 18, Mode::Sync},
    {"plugin_panel_invoke", 18, Mode::Async},
    {"log", 19, Mode::Sync},
    {"export_logs_bundle", 19, Mode::Sync},
    {"crash_consent_state", 19, Mode::Sync},
    {"crash_set_consent", 19, Mode::Sync},
    {"interface_log_recent", 19, Mode::Sync},
    {"telemetry_get_consent", 19, Mode::Sync},
    {"telemetry_capture", 19, Mode::Sync},
    {"telemetry_record_app_start", 19, Mode::Sync},
    {"telemetry_view_history", 19, Mode::Sync},
    {"telemetry_export_history", 19, Mode::Sync},
    {"crash_send_pending", 19, Mode::Async},
    {"telemetry_clear_cloud", 19, Mode::Async},
    {"telemetry_set_consent", 19, Mode::Async},
    {"telemetry_consent_set", 19, Mode::Async},
};

const TableRow* row_of(std::string_view name) {
  for (const auto& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

[[noreturn]] void table_fault(std::string_view name, const char* why) {
  std::fprintf(stderr, "command table: %.*s: %s\n", static_cast<int>(name.size()), name.data(), why);
  std::abort();
}

}  // namespace

std::span<const TableRow> command_table() { return kTable; }

AppError unimplemented(std::string_view name) {
  return AppError::command("E-CMD-UNIMPLEMENTED", "errors.cmd.unimplemented", std::string(name));
}

void register_area_commands(Registry& registry) {
  register_ai_commands(registry);
  register_ai_feature_commands(registry);
  register_scan_commands(registry);
  register_search_commands(registry);
  register_shell_commands(registry);
  register_storage_commands(registry);
  register_question_commands(registry);
  register_folder_commands(registry);
  register_conflict_commands(registry);
  register_media_commands(registry);
  register_render_commands(registry);
  logging::commands::register_logging_commands(registry);
  register_exam_commands(registry);
  register_exam_render_commands(registry);
  register_exam_preview_commands(registry);
  register_export_commands(registry);
  register_handout_commands(registry);
  register_pack_commands(registry);
  register_excel_commands(registry);
  register_word_commands(registry);
  register_web_commands(registry);
  register_import_staging_commands(registry);
  register_import_inbox_commands(registry);
  register_import_stage_commands(registry);
  register_ocr_settings_commands(registry);
  register_ocr_import_commands(registry);
  telemetry::register_telemetry_commands(registry);
  panic::register_crash_commands(registry);
  register_interface_log_commands(registry);
  register_mcp_commands(registry);
  register_http_api_commands(registry);
  auth_cmds::register_auth_commands(registry);
  plugin::commands::register_plugin_commands(registry, plugin::host::Services{.library = plugin_library::index_opener()});
  register_cloud_sync_commands(registry);
}

void register_stand_ins(Registry& registry) {
  for (const auto& row : kTable) {
    if (registry.find(row.name)) continue;
    registry.add(row.name, row.mode, {}, [name = row.name]() -> Result<json, AppError> { return fail(unimplemented(name)); });
  }
}

void register_all_commands(Registry& registry, void (*host)(Registry&)) {
  register_area_commands(registry);
  if (host) host(registry);
  for (const auto& name : registry.names()) {
    const TableRow* row = row_of(name);
    if (!row) table_fault(name, "registered but not in the command table");
    if (registry.find(name)->mode != row->mode) table_fault(name, "registered with another mode than its row");
  }
  register_stand_ins(registry);
}

void manage_all_states(StateRegistry& states) {
  scan_library::manage_scan_states(states);
  // The hooks run the plugins of the plugin state the host registers (none,
  // or developer mode off: every hook answers its input); before the
  // question states, whose pass-through runner then stays out.
  states.manage<plugin::HookRunner>(std::make_shared<plugin::RuntimeHooks>(
      [&states] { return states.shared<plugin::PluginState>(); },
      plugin::host::Services{.library = plugin_library::index_opener()}));
  manage_question_states(states);
  states.emplace<import::ImportGate>();
  states.emplace<import::web::ExtractionHostSlot>();
  states.emplace<MediaServerState>();
  states.emplace<exam::preview::PreviewRenderState>();
  manage_exam_render_states(states);
  states.emplace<url_opener::State>(url_opener::State{std::make_shared<url_opener::XdgOpen>(
      url_opener::XdgOpen::kVerdict, [](std::string_view said) {
        const std::string text = utf8::to_valid_lossy(said);
        log::info("url_opener", "[url_opener] xdg-open 的输出", {{"output", utf8::trim(text)}});
      })});
  manage_mcp_states(states);
  manage_http_api_states(states);
  auth_cmds::manage_auth_states(states);
  manage_cloud_sync_states(states);
}

}  // namespace lorvix::commands
