// One call of every command that runs on the window's thread, with the
// arguments the interface would send for a library, and the states the
// desktop's start-up adds for them: what the test of those commands under
// held locks and the benchmark of them at library scale both make.
// Header-only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ai/consent.hpp"
#include "app/commands/state.hpp"
#include "app/logging/logging.hpp"
#include "app/plugin/state.hpp"
#include "app/storage/app_config.hpp"
#include "app/telemetry/state.hpp"
#include "tests/support/scoped_env.hpp"

namespace lorvix::test_support {

// The user folders of a test that runs the whole command table, all below
// `dir`, and a cloud address where nothing answers.
struct DesktopEnv {
  // Each initialiser saves the variable's present value in its ScopedEnv and then sets the new
  // one, so the environment has changed for the whole process once this returns. With `dir`
  // /tmp/t, HOME becomes /tmp/t/home and LORVIX_APP_CONFIG_DIR becomes
  // /tmp/t/config/app.lorvix.local. Only the variables are set; no folder is made here. setenv
  // must not run while another thread reads the environment, so build this before other threads
  // start.
  explicit DesktopEnv(const std::filesystem::path& dir)
      : home{"HOME", (dir / "home").string()},
        config{"XDG_CONFIG_HOME", (dir / "config").string()},
        data{"XDG_DATA_HOME", (dir / "data").string()},
        cache{"XDG_CACHE_HOME", (dir / "cache").string()},
        state{"XDG_STATE_HOME", (dir / "state").string()},
        cli_config{"LORVIX_APP_CONFIG_DIR", (dir / "config" / "app.lorvix.local").string()},
        cloud{"LORVIX_CLOUD_API_BASE", "http://127.0.0.1:9"} {}
  // The variables go back one by one when the object ends, the last declared first. Their names
  // differ, so that order does not matter within one object. Two objects alive at once must end in
  // reverse order of their making, or the one that ends last puts back the other's folders.
  ScopedEnv home, config, data, cache, state, cli_config, cloud;
};

// What the desktop's setup hook adds besides the areas' states (logging,
// the configuration folder, analytics, the plugins), in folders below `dir`.
inline void manage_desktop_states(commands::StateRegistry& states, const std::filesystem::path& dir) {
  // Given the same `dir` as DesktopEnv, these are the folders its XDG_CONFIG_HOME and
  // XDG_DATA_HOME name; the environment is not read here to check that.
  const std::filesystem::path config = dir / "config", data = dir / "data";
  // Both calls also make missing parents and accept a folder that is already there, so a second
  // run over one `dir` gets past them; a file system error throws.
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(data);
  // This folder and the consent one are set without `states`, so they are not tied to the
  // registry's life: a later test with another `dir` has to set them again.
  app_config::set_dir(config);
  ai::consent::set_dir(config);
  states.manage(std::make_shared<logging::LoggingHandle>());
  telemetry::state::Environment env;
  env.config_dir = config;
  // A service name of its own keeps entries made under it apart from those under the application's
  // identifier.
  env.keychain_service = "lorvix-window-thread";
  // The folder argument is ignored and the id is fixed, so none is looked up or made and each run
  // reports the same device.
  env.device_id = [](const std::filesystem::path&) -> Result<std::string> { return std::string("device-1"); };
  // When init fails, no telemetry state is managed and the function goes on without reporting it.
  // `env` is moved from and must not be used after this. The variable may share its name with the
  // namespace because a name before `::` is not looked up as a variable.
  if (auto telemetry = telemetry::state::TelemetryState::init(std::move(env))) states.manage(std::move(*telemetry));
  // The loader takes a Result, so the folder is handed over wrapped as a success.
  states.manage(plugin::load_plugin_state(Result<std::filesystem::path>(data)));
}

// The arguments of each synchronous command for the library `lib`, with
// `scratch` (an empty folder outside it) for the files some of them write,
// and `qids`, a few questions of the library, for the papers they compose.
inline std::map<std::string, nlohmann::json> window_thread_calls(const std::filesystem::path& lib,
                                                                  const std::filesystem::path& scratch,
                                                                  const std::vector<std::string>& qids) {
  using nlohmann::json;
  const std::string l = lib.string(), s = scratch.string();
  json exam_items = json::array(), practice = json::array();
  // Each id goes into both lists, in two shapes: ids a and b give
  // [{"qid":"a","score":5},{"qid":"b","score":5}] for the exam and ["a","b"] for the handout.
  for (const auto& q : qids) {
    exam_items.push_back({{"qid", q}, {"score", 5}});
    practice.push_back(q);
  }
  // The total follows from the score of 5 given to each item above: three ids make 15, and no ids
  // make 0 with an empty item list. Change both fives together. The cast keeps the product a
  // signed int, where size_t would make it unsigned.
  const json exam_plan = {{"name", "期中练习"},
                          {"subject", "数学"},
                          {"totalScore", 5 * static_cast<int>(qids.size())},
                          {"durationMin", 90},
                          {"layout", {{"paper", "a4"}, {"titlePreset", "standard"}, {"sealline", false}}},
                          {"variant", "student"},
                          {"allowMissing", false},
                          {"groups", json::array({{{"title", "一、解答题"}, {"items", exam_items}}})}};
  // One block holds all the ids in their given order, without scores; with no ids the block stays,
  // its list empty.
  const json handout_plan = {{"documentKind", "handout"},
                             {"title", "函数复习"},
                             {"subject", "数学"},
                             {"answerDisplay", "hidden"},
                             {"blocks", json::array({{{"kind", "practice"}, {"qids", practice}}})}};
  // The double braces matter here and in the two values below: a list of pairs that start with a
  // string becomes an object, while single braces would make the array ["kind","mineru_saas"].
  const json ocr_provider = {{"kind", "mineru_saas"}};
  // The commands do not agree on the key for the library, so the same path is kept under two
  // names; a few entries below spell out "path" or "library" themselves.
  const json lib_path = {{"libPath", l}};
  const json root = {{"libraryRoot", l}};
  // `base` is taken by value, so the shared `lib_path` and `root` stay as they are for the next
  // entry. A key in `more` wins over the same key in `base`: with(lib_path, {{"limit", 50}}) gives
  // libPath and limit. `more` must be an object, as update throws on anything else.
  auto with = [](json base, json more) {
    base.update(more);
    return base;
  };
  // The map sorts by command name, so a caller that walks it meets delete_exam_template before
  // save_exam_template, whatever the order here, though start_media_server still precedes
  // stop_media_server. A name listed twice keeps only its first entry. Ids and paths with "none"
  // in them name nothing this function creates, so an error can be a proper answer to those calls.
  // With no `qids`, list_question_revisions falls back to the id "q", since front() on an empty
  // vector is undefined.
  return {
      {"create_library", {{"location", s + "/new-library"}, {"name", "新题库"}, {"subject", "数学"}, {"stage", "高中"},
                          {"force", false}}},
      {"list_libraries", {{"paths", json::array({l})}}},
      {"read_library", {{"path", l}}},
      {"update_library_meta", {{"path", l}, {"name", nullptr}, {"subject", nullptr}, {"stage", nullptr}}},
      {"list_question_revisions", with(lib_path, {{"id", qids.empty() ? "q" : qids.front()}})},
      {"lint_text", {{"text", "%%LORVIX-META v=0.2\n%% id: t1\n%%END-META\n\\begin{question}\n题\n\\end{question}\n"}}},
      {"start_media_server", {{"library", l}}},
      {"stop_media_server", json::object()},
      {"media_server_status", json::object()},
      {"scan_library", {{"path", l}}},
      {"window_sync_theme", {{"dark", false}}},
      {"event_nonce", json::object()},
      {"render_concurrency_limit", json::object()},
      {"check_toolchain", json::object()},
      {"compose_exam", with(root, {{"plan", exam_plan}})},
      {"list_exam_drafts", root},
      {"load_exam_draft", with(root, {{"draftId", "exam-none"}})},
      {"save_exam_draft", with(root, {{"plan", exam_plan}})},
      {"list_exam_archives", root},
      {"list_exam_templates", root},
      {"load_exam_template", with(root, {{"id", "default"}})},
      {"save_exam_template", with(root, {{"id", "window-test"}, {"wire", json::object()}, {"createOnly", true}})},
      {"delete_exam_template", with(root, {{"id", "window-test"}})},
      {"export_exam_tex", {{"sourceTex", "\\documentclass{exam-zh}"}, {"destinationPath", s + "/paper.tex"}}},
      {"export_exam_bundle", with(root, {{"pdfPath", l + "/.index/build/none/paper.pdf"}, {"texPath", nullptr},
                                         {"destinationPath", s + "/bundle.zip"}})},
      {"copy_exam_pdf", with(root, {{"sourcePath", l + "/.index/build/none/paper.pdf"},
                                    {"destinationPath", s + "/paper.pdf"}})},
      {"copy_exam_tex", with(root, {{"sourcePath", l + "/.index/build/none/paper.tex"},
                                    {"destinationPath", s + "/paper.tex"}})},
      {"read_exam_pdf", {{"pdfPath", l + "/.index/build/none/paper.pdf"}}},
      {"compose_handout", with(root, {{"plan", handout_plan}})},
      {"load_handout", with(root, {{"documentId", "handout-none"}})},
      {"copy_handout_pdf", with(root, {{"sourcePath", l + "/.index/build/none/handout.pdf"},
                                       {"destinationPath", s + "/handout.pdf"}})},
      {"ai_custom_list", lib_path},
      {"ai_custom_upsert", with(lib_path, {{"config", {{"ident", ""}, {"name", "本地"}, {"base_url", "http://127.0.0.1:9/v1"},
                                                        {"model", "m"}, {"api_format", "openai_compatible"}}}})},
      {"ai_custom_delete", with(lib_path, {{"ident", "custom-none"}})},
      {"ai_log_query", with(lib_path, {{"filter", json::object()}})},
      {"ai_log_count", with(lib_path, {{"filter", json::object()}})},
      {"ai_log_export_csv", with(lib_path, {{"filter", json::object()}, {"destPath", s + "/ai-log.csv"}})},
      {"ai_log_purge", with(lib_path, {{"filter", json::object()}, {"beforeTs", 0}})},
      {"ai_set_consent", with(lib_path, {{"consented", false}})},
      {"ai_update_settings", lib_path},
      {"ai_get_fallback_models", lib_path},
      {"ai_set_fallback_models", {{"models", json::array()}}},
      {"import_list_pending", lib_path},
      {"import_estimate_windows", {{"paths", json::array()}, {"aiProvider", nullptr}, {"aiModel", nullptr}}},
      {"import_history", with(lib_path, {{"limit", 50}})},
      {"import_approve_cancel", lib_path},
      {"import_excel_preview", {{"path", s + "/none.xlsx"}}},
      {"import_excel_cancel", lib_path},
      {"ocr_list_presets", json::object()},
      {"ocr_custom_list", lib_path},
      {"ocr_custom_upsert", with(lib_path, {{"config", {{"ident", ""}, {"name", "本地"}, {"base_url", "http://127.0.0.1:9"},
                                                         {"api_format", "mineru_compatible"}}}})},
      {"ocr_custom_delete", with(lib_path, {{"ident", "custom-none"}})},
      {"ocr_key_set", {{"provider", {{"kind", "custom"}, {"name", "custom-none"}}}, {"key", "k"}}},
      {"ocr_key_get_masked", {{"provider", {{"kind", "custom"}, {"name", "custom-none"}}}}},
      {"ocr_key_clear", {{"provider", {{"kind", "custom"}, {"name", "custom-none"}}}}},
      {"ocr_settings_get", lib_path},
      {"ocr_settings_set_active_provider", with(lib_path, {{"provider", ocr_provider}})},
      {"import_batch_list_unfinished", lib_path},
      {"import_batch_dismiss", with(lib_path, {{"batchId", "batch-none"}})},
      {"import_batch_recovery_preview", with(lib_path, {{"batchId", "batch-none"}})},
      {"mcp_get_settings", lib_path},
      {"mcp_set_enabled", with(lib_path, {{"enabled", false}})},
      {"mcp_call_count", lib_path},
      {"mcp_http_start", lib_path},
      {"mcp_http_stop", json::object()},
      {"mcp_http_status", lib_path},
      {"mcp_set_http_bind", with(lib_path, {{"bind", "127.0.0.1"}, {"confirmWord", nullptr}})},
      {"mcp_regenerate_http_token", lib_path},
      {"http_api_get_settings", lib_path},
      {"http_api_set_enabled", with(lib_path, {{"enabled", false}})},
      {"http_api_start", lib_path},
      {"http_api_stop", json::object()},
      {"http_api_status", json::object()},
      {"http_api_set_bind", with(lib_path, {{"bind", "127.0.0.1"}, {"confirmWord", nullptr}})},
      {"http_api_create_token", with(lib_path, {{"name", "脚本"}, {"scope", "read"}})},
      {"http_api_list_tokens", lib_path},
      {"http_api_revoke_token", with(lib_path, {{"id", 999999}})},
      {"http_api_call_count", lib_path},
      {"cloud_api_environment", json::object()},
      {"plugin_list", lib_path},
      {"plugin_list_builtin", json::object()},
      {"plugin_install_builtin", {{"id", "none"}, {"authorizedPermissions", json::array()}}},
      {"plugin_install_from_dir", {{"sourceDir", s + "/no-plugin"}, {"authorizedPermissions", json::array()}}},
      {"plugin_preview_manifest", {{"sourceDir", s + "/no-plugin"}}},
      {"plugin_enable", {{"pluginId", "none"}}},
      {"plugin_disable", {{"pluginId", "none"}}},
      {"plugin_uninstall", {{"pluginId", "none"}}},
      {"plugin_panel_entry_path", {{"pluginId", "none"}}},
      {"log", {{"level", "info"}, {"message", "[window] 界面日志"}, {"fields", nullptr}}},
      {"export_logs_bundle", {{"path", s + "/logs.zip"}}},
      {"crash_consent_state", json::object()},
      // The window tests share the session keychain under the application's
      // identifier: a declined consent there would keep their crash reports unwritten.
      {"crash_set_consent", {{"consented", true}}},
      {"interface_log_recent", with(lib_path, {{"limit", 20}})},
      {"telemetry_get_consent", json::object()},
      {"telemetry_capture", {{"event", {{"event", "window.test"}, {"distinct_id", "d"}, {"properties", json::object()}}}}},
      {"telemetry_record_app_start", json::object()},
      {"telemetry_view_history", {{"limit", 20}}},
      {"telemetry_export_history", {{"path", s + "/history.json"}}},
  };
}

}  // namespace lorvix::test_support
