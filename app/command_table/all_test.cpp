// The table of all commands against the lists of the owners, the stand-ins
// of commands whose areas have not landed, and the binding order of the
// commands whose argument lists are fixed.
#include "app/command_table/all.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "app/index/search_state.hpp"

namespace lorvix::commands {
namespace {

// Owning area, mode and names, one line per list, as the areas' lists give them.
constexpr std::string_view kOwnersLists = R"(
storage Synchronous: create_library, list_libraries, read_library, update_library_meta, start_media_server, stop_media_server, media_server_status
storage Asynchronous: ensure_media_db, scan_media_integrity, ingest_media, resolve_media
library Synchronous: list_question_revisions, lint_text, scan_library
library Asynchronous: folder_tree, folder_create, folder_rename, folder_move, folder_delete, folder_add_question, folder_remove_question, folder_set_question_folders, folders_of_question, save_question, snapshot_now, restore_question, list_conflicts, get_conflict, resolve_conflict, discard_conflict_copy, resolve_asset_conflict, resolve_dir_conflict, list_recoverable_deletions, restore_from_backup, dismiss_deletion, rebuild_index, render_exam_preview, clear_exam_preview_session
index Asynchronous: search, subjects, facets, get_questions, quality_matrix, accuracy_distribution, knowledge_point_trend, knowledge_point_aggregation
app_setup Synchronous: window_sync_theme
app_setup Asynchronous: dev_mode_get, dev_mode_set
commands Synchronous: event_nonce
render Synchronous: render_concurrency_limit, check_toolchain
render Asynchronous: render_settings_get, render_settings_set, render_rich_block
exam Synchronous: compose_exam, list_exam_drafts, load_exam_draft, save_exam_draft, list_exam_archives, list_exam_templates, load_exam_template, save_exam_template, delete_exam_template, export_exam_tex, export_exam_bundle, copy_exam_pdf, copy_exam_tex, read_exam_pdf
exam Asynchronous: render_exam_pdf, render_exam_pdf_from_source
handout Synchronous: compose_handout, load_handout, copy_handout_pdf
handout Asynchronous: render_handout_pdf, export_library, save_question_card_png
ai Synchronous: ai_custom_list, ai_custom_upsert, ai_custom_delete, ai_log_query, ai_log_count, ai_log_export_csv, ai_log_purge, ai_set_consent, ai_update_settings, ai_get_fallback_models, ai_set_fallback_models
ai Asynchronous: open_provider_key_url, ai_list_models, ai_detect_ollama, ai_detect_lmstudio, ai_get_settings, ai_set_key, ai_clear_key, ai_ping_key, ai_ping_key_pool, ai_invoke, ai_rag_query, ai_generate_tikz, ai_generate_typst_figure, ai_admin_logs_query
import_model Synchronous: import_list_pending, import_history
import_stage Synchronous: import_estimate_windows
import_stage Asynchronous: import_stage_text, import_stage_files, import_stage_texts, import_structure, import_resplit, import_check_semantic, import_ocr_reprocess
import Synchronous: import_approve_cancel, import_excel_preview, import_excel_cancel
import Asynchronous: inbox_complete_review, inbox_list, import_update_ocr_region, import_update_pending, import_discard, import_approve, import_approve_batch, inbox_retry, inbox_batch_approve_for_review, import_pack, check_library_export, import_excel_commit
import_word Asynchronous: import_word_extract
import_web Asynchronous: import_web_fetch
ocr Synchronous: ocr_list_presets, ocr_custom_list, ocr_custom_upsert, ocr_custom_delete, ocr_key_set, ocr_key_get_masked, ocr_key_clear, ocr_settings_get, ocr_settings_set_active_provider
ocr_commands Synchronous: import_batch_list_unfinished, import_batch_dismiss, import_batch_recovery_preview
ocr_commands Asynchronous: ocr_import, ocr_import_batch
mcp Synchronous: mcp_get_settings, mcp_set_enabled, mcp_call_count, mcp_http_start, mcp_http_stop, mcp_http_status, mcp_set_http_bind, mcp_regenerate_http_token
http_api Synchronous: http_api_get_settings, http_api_set_enabled, http_api_start, http_api_stop, http_api_status, http_api_set_bind, http_api_create_token, http_api_list_tokens, http_api_revoke_token, http_api_call_count
sync_engine Asynchronous: cloud_sync_status, cloud_sync_list_conflicts, cloud_sync_resolve_conflict, cloud_sync_register_library, cloud_sync_list_organizations, cloud_sync_push, cloud_sync_pull, cloud_sync_confirm_deletions
auth Synchronous: cloud_api_environment
auth Asynchronous: auth_start_login, open_account_url, open_doc_url, auth_get_session, auth_refresh_session, auth_get_avatar, auth_logout, auth_prepare_for_update, admin_config_fetch, email_get_status, email_set_api_key, email_clear_api_key, email_set_from_email, email_clear_from_email, email_send_test, wechat_bind_status, wechat_bind_request_qrcode, wechat_unbind, wechat_subscribe_status, wechat_subscribe_authorize, wechat_set_preferences, wechat_notify_sync_event, contribution_list, contribution_create, contribution_revoke
plugin_host Synchronous: plugin_list, plugin_list_builtin, plugin_install_builtin, plugin_install_from_dir, plugin_preview_manifest, plugin_enable, plugin_disable, plugin_uninstall, plugin_panel_entry_path
plugin_host Asynchronous: plugin_panel_invoke
logging_commands Synchronous: log, export_logs_bundle
panic Synchronous: crash_consent_state, crash_set_consent
panic Asynchronous: crash_send_pending
interface_log Synchronous: interface_log_recent
telemetry Synchronous: telemetry_get_consent, telemetry_capture, telemetry_record_app_start, telemetry_view_history, telemetry_export_history
telemetry Asynchronous: telemetry_clear_cloud, telemetry_set_consent, telemetry_consent_set
)";

// The value type of both maps the first test compares, one parsed from the lists and one copied
// from the rows. `owner` is an owning string because the parsed word comes from a stream local to
// owners_lists, so a view of it would dangle.
struct Expected {
  std::string owner;
  Mode mode;
};

// Parses kOwnersLists by whitespace into a map keyed by command name: the first word of a line is
// the owner, the second the mode, the rest are names. "commands Synchronous: event_nonce" gives
// event_nonce the owner "commands" and Mode::Sync.
std::map<std::string, Expected> owners_lists() {
  std::map<std::string, Expected> out;
  std::istringstream in{std::string(kOwnersLists)};
  std::string line;
  while (std::getline(in, line)) {
    // The raw string opens with a newline, so the first line read is empty.
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string owner, mode;
    // Extraction splits at whitespace only, so `mode` keeps its colon, and the comparison below
    // has to include it.
    words >> owner >> mode;
    std::string name;
    while (words >> name) {
      // The separating comma sticks to the name before it: "search," becomes "search", while the
      // last name of a line has none. A successful extraction yields at least one character, so
      // back() is valid.
      if (name.back() == ',') name.pop_back();
      // emplace keeps the first entry and reports false for a repeat, so a name listed under two
      // owners or two modes fails here. A mode word other than "Synchronous:" is read as Async.
      EXPECT_TRUE(out.emplace(name, Expected{owner, mode == "Synchronous:" ? Mode::Sync : Mode::Async}).second)
          << name << " listed twice";
    }
  }
  return out;
}

// Compares names, owners and modes as maps, so the order of the rows is free.
TEST(CommandTable, HoldsExactlyTheOwnersLists) {
  const auto expected = owners_lists();
  // Pins the total on its own: a name dropped from both the lists and the table would still leave
  // the two equal, and only this number would notice. Adding or removing a command means changing
  // it too.
  ASSERT_EQ(expected.size(), 219u);
  std::map<std::string, Expected> table;
  for (const auto& row : command_table()) {
    EXPECT_TRUE(table.emplace(std::string(row.name), Expected{std::string(row.owner), row.mode}).second) << row.name;
    // The bounds fit the present names exactly: "log" has 3 characters and
    // "ocr_settings_set_active_provider" has 32.
    EXPECT_GE(row.name.size(), 3u);
    EXPECT_LE(row.name.size(), 32u);
  }
  // With equal sizes, finding each expected name below proves the two sets are the same; a row
  // outside the lists would fail here.
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [name, want] : expected) {
    auto it = table.find(name);
    // Must be fatal, since the iterator is dereferenced next.
    ASSERT_NE(it, table.end()) << name;
    EXPECT_EQ(it->second.owner, want.owner) << name;
    EXPECT_EQ(it->second.mode, want.mode) << name;
  }
}

// Each test gets a fresh fixture, so `states` starts empty and a command that needs managed state
// is refused until the test adds it. `app` is built from `states`, which therefore has to be
// declared before it.
struct Registered : ::testing::Test {
  StateRegistry states;
  AppHandle app{states, nullptr};
  Registry areas;
  Registry all;

  void SetUp() override {
    register_area_commands(areas);
    // No host is passed, so the hosting program's own commands are not part of these tests.
    register_all_commands(all);
  }
  // Invokes through the full table and returns the error payload as JSON text. A success comes
  // back with the "accepted: " prefix, which no JSON text starts with, so it cannot match an
  // expected error and the failure message shows the reply.
  std::string rejection(std::string_view name, json args) {
    auto r = all.invoke(name, Payload{std::move(args)}, app);
    if (r) return "accepted: " + r->dump();
    return r.error().payload().dump();
  }
  static std::string unimplemented_text(std::string_view name) { return unimplemented(name).to_json().dump(); }
};

// Every name answers: a landed one with its own body, the others with the
// stand-in, in the row's mode; nothing beyond the rows is registered.
TEST_F(Registered, EveryNameAnswersInItsMode) {
  std::set<std::string> rows;
  for (const auto& row : command_table()) {
    rows.insert(std::string(row.name));
    const Command* c = all.find(row.name);
    ASSERT_NE(c, nullptr) << row.name;
    EXPECT_EQ(c->mode, row.mode) << row.name;
  }
  // Each row was found above, so equal counts leave no room for a registered name outside the
  // rows.
  EXPECT_EQ(all.names().size(), rows.size());
  for (const auto& name : areas.names()) EXPECT_TRUE(rows.contains(name)) << name;

  const std::set<std::string> fixed = {"inbox_list"};
  int stand_ins = 0;
  for (const auto& row : command_table()) {
    if (areas.find(row.name) || fixed.contains(std::string(row.name))) continue;
    ++stand_ins;
    EXPECT_EQ(rejection(row.name, json{{"libPath", "/x"}}), unimplemented_text(row.name)) << row.name;
  }
  EXPECT_GT(stand_ins, 0);
  // The loop above takes its expected text from unimplemented() itself, so a changed field could
  // go unnoticed there; these lines pin the literal values. The direct call works whether or not
  // ai_invoke has landed.
  const json e = unimplemented("ai_invoke").to_json();
  EXPECT_EQ(e["kind"], "command");
  EXPECT_EQ(e["code"], "E-CMD-UNIMPLEMENTED");
  EXPECT_EQ(e["messageKey"], "errors.cmd.unimplemented");
  EXPECT_EQ(e["detail"], "ai_invoke");
}

// The fixed argument lists bind in their order and stop at the first
// failure, with or without a body behind them.
TEST_F(Registered, FixedArgumentListsBindInTheirOrder) {
  // Builds the expected refusal, which is a bare JSON string and not an object; dump() adds the
  // quotes. For "log" and "level" it reads "invalid args `level` for command `log`: command log
  // missing required key level".
  auto missing = [](std::string_view name, std::string_view key) {
    return json(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, name, name,
                            key))
        .dump();
  };
  struct Case {
    const char* name;
    json args;
    const char* key;  // the key the rejection names
  };
  // Rows of one command supply the earlier keys step by step to expose the order: restore_question
  // names id, then timestamp once id is given, then libPath once both are. The two provider rows
  // leave out one key each.
  const Case cases[] = {
      {"log", json::object(), "level"},
      {"log", json{{"level", "info"}}, "message"},
      {"lint_text", json{{"libPath", "/x"}}, "text"},
      {"list_question_revisions", json::object(), "id"},
      {"list_question_revisions", json{{"id", "q1"}}, "libPath"},
      {"restore_question", json::object(), "id"},
      {"restore_question", json{{"id", "q1"}}, "timestamp"},
      {"restore_question", json{{"id", "q1"}, {"timestamp", "t"}}, "libPath"},
      {"knowledge_point_aggregation", json{{"chapter", "c"}}, "subject"},
      {"inbox_list", json::object(), "libPath"},
      {"ocr_settings_set_active_provider", json{{"provider", {{"kind", "mathpix"}}}}, "libPath"},
      {"ocr_settings_set_active_provider", json{{"libPath", "/x"}}, "provider"},
  };
  // Each row ends at a missing key before a body runs, so "/x" need not exist.
  for (const auto& c : cases) EXPECT_EQ(rejection(c.name, c.args), missing(c.name, c.key)) << c.name << c.args;

  // A provider that does not read names its key and the reader's text.
  const std::string bad = rejection("ocr_settings_set_active_provider",
                                    json{{"libPath", "/x"}, {"provider", {{"kind", "tesseract"}}}});
  // Only the start is compared, because the rest is the reader's own wording. The first quote
  // inside the raw string is the one dump() puts around the message. An unknown kind is refused
  // while binding, before the path is looked at.
  EXPECT_TRUE(bad.starts_with(R"("invalid args `provider` for command `ocr_settings_set_active_provider`: unknown variant)"))
      << bad;

  // The state parameters: named when missing, and then the body (or the stand-in) answers.
  const std::string no_state = rejection("inbox_list", json{{"libPath", "/x"}});
  // Two separate searches leave the wording between the command's name and "never registered"
  // free.
  EXPECT_NE(no_state.find("inbox_list"), std::string::npos) << no_state;
  EXPECT_NE(no_state.find("never registered"), std::string::npos) << no_state;
  // Has to follow the no_state check, which needs the state absent. `app` sees the addition
  // although it was built earlier, so the same call now binds and reaches the body, whose error is
  // an object with a code.
  states.emplace<SearchState>();
  // "/x" is no library: the body's first step refuses it.
  EXPECT_EQ(json::parse(rejection("inbox_list", json{{"libPath", "/x"}}))["code"], "E-CMD-NOT-LIBRARY-ROOT");
}

}  // namespace
}  // namespace lorvix::commands
