// The runtime and its hook chains on real plugins (the WAT test plugins),
// installed into a temporary plugins root.
#include "app/plugin_host/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "app/command_table/all.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/plugin_library.hpp"
#include "app/logging/sink.hpp"
#include "app/plugin_host/commands.hpp"
#include "app/plugin_host/plugin_fixture.hpp"
#include "app/storage/library_folder.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::plugin::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugin_testing::PluginsRoot;

TEST(PluginVersion, ParsesThreeNumbersAndGatesOnThisBuild) {
  // The fourth piece is dropped, and a "+" before a number is accepted.
  EXPECT_EQ(parse_version("1.2.3.4"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("+1.+2.3"), (Version{1, 2, 3}));
  // Two pieces are too few, an empty piece is not a number, and signs other than "+", spaces and
  // trailing letters are refused. 4294967296 is 2^32, one more than a std::uint32_t holds, so it
  // must fail instead of wrapping to 0.
  for (const char* bad : {"0.7", "abc", "1..2", "1.2.-3", " 1.2.3", "1.2.3x", "4294967296.0.0", ""})
    EXPECT_FALSE(parse_version(bad)) << bad;
  for (const char* ok : {"0.7.0", "0.6.99.1", "0.0.0"}) EXPECT_TRUE(app_version_satisfies(ok)) << ok;
  // "0.7" and "abc" are not newer; they do not parse, and a minimum that cannot be read closes the
  // gate.
  for (const char* newer : {"0.7.1", "0.8.0", "1.0.0", "0.7", "abc"}) EXPECT_FALSE(app_version_satisfies(newer)) << newer;
}

TEST(PluginVersion, HookNamesBecomeExportNames) {
  EXPECT_EQ(hook_to_export_fn("question.beforeSave"), "question_before_save");
  EXPECT_EQ(hook_to_export_fn("import.afterParse"), "import_after_parse");
  EXPECT_EQ(hook_to_export_fn("export.beforeRender"), "export_before_render");
  // The underscore that stands for the dot is added even when there is no dot, which gives "foo_".
  EXPECT_EQ(hook_to_export_fn("foo"), "foo_");
  // Text before the first dot keeps its capitals; after it, each capital becomes an underscore and
  // its small letter, so "cD" turns into "c_d".
  EXPECT_EQ(hook_to_export_fn("Ab.cD"), "Ab_c_d");
  // Only the first dot is replaced. The second stays in the name, and the capital after it still
  // gets its own underscore.
  EXPECT_EQ(hook_to_export_fn("a.b.Cx"), "a_b._cx");
  // Lowercasing covers letters outside ASCII: "É" gives "_é", which follows the underscore of the
  // dot.
  EXPECT_EQ(hook_to_export_fn("a.Ég"), "a__ég");
}

// `plugins` is declared first because the library paths are built from its temporary folder.
class PluginRuntimeTest : public ::testing::Test {
 protected:
  PluginsRoot plugins;
  host::Services services{plugin_library::index_opener(), {}};
  fs::path lib_a = plugins.dir.path() / "lib-a";
  fs::path lib_b = plugins.dir.path() / "lib-b";
};

TEST_F(PluginRuntimeTest, CompilesOncePerLibraryRemembersFailuresAndEvicts) {
  const RegistryEntry echo = plugins.install("echo", "echo", {"question.beforeSave"});
  const RegistryEntry missing = plugins.install("missing", "missing_export", {"question.beforeSave"});
  const RegistryEntry newer = plugins.install("newer", "echo", {}, {}, "0.8.0");
  PluginRuntime rt;
  // Three calls leave two backends: the second finds lib_a's already compiled, while lib_b needs
  // its own because the library is part of the key.
  ASSERT_TRUE(rt.ensure_compiled(echo, lib_a, plugins.root, services));
  ASSERT_TRUE(rt.ensure_compiled(echo, lib_a, plugins.root, services));
  ASSERT_TRUE(rt.ensure_compiled(echo, lib_b, plugins.root, services));
  EXPECT_EQ(rt.compiled_count(), 2u);
  EXPECT_EQ(rt.call("echo", lib_a, "question_before_save", "{}").value().value(), "{}");
  // The outer optional is empty here: nothing was compiled for this library, and `call` does not
  // compile on demand. An error from a call that did run would sit in the inner Result.
  EXPECT_FALSE(rt.call("echo", plugins.dir.path() / "other", "question_before_save", "{}"));

  const std::string not_exported =
      "E-PLUGIN-MANIFEST: 插件 missing 声明了钩子 question.beforeSave，但 WASM 中未导出对应函数 question_before_save";
  // The module itself is readable; it is refused because each hook declared in the manifest must
  // have its export.
  EXPECT_EQ(rt.ensure_compiled(missing, lib_a, plugins.root, services).error(), not_exported);
  EXPECT_EQ(rt.ensure_compiled(newer, lib_a, plugins.root, services).error(),
            "E-PLUGIN-MANIFEST: 插件 newer 需要 App 版本 >= 0.8.0，当前版本 0.7.0-594");

  // A fixed module does not help a remembered failure; evicting does.
  fs::copy_file(plugin_testing::wasm("echo"), missing.install_dir / "plugin.wasm", fs::copy_options::overwrite_existing);
  // The module on disk is good by now, yet the same text comes back, which shows that the answer
  // is the remembered failure and not a new attempt.
  EXPECT_EQ(rt.ensure_compiled(missing, lib_a, plugins.root, services).error(), not_exported);
  rt.evict("missing");
  EXPECT_TRUE(rt.ensure_compiled(missing, lib_a, plugins.root, services));

  rt.evict("echo");
  // Before this there were three backends: echo for lib_a and lib_b, and the repaired "missing"
  // for lib_a. One evict removes both of echo's, leaving 3 - 2 = 1.
  EXPECT_EQ(rt.compiled_count(), 1u);
  EXPECT_FALSE(rt.call("echo", lib_a, "question_before_save", "{}"));

  // A copy under another id, so that nothing kept for "echo" can answer for it.
  RegistryEntry no_backend = echo;
  no_backend.manifest.id = "panel-only";
  no_backend.manifest.backend.reset();
  EXPECT_EQ(rt.ensure_compiled(no_backend, lib_a, plugins.root, services).error(),
            "E-PLUGIN-MANIFEST: 插件 panel-only 无 backend 声明");
  // This manifest declares no hooks, so the failure comes from the module's import, which the host
  // does not offer. Only the start of the text is compared.
  RegistryEntry broken = plugins.install("broken", "unknown_import", {});
  EXPECT_TRUE(rt.ensure_compiled(broken, lib_a, plugins.root, services).error().text().starts_with(
      "E-PLUGIN-MANIFEST: 编译插件 broken 失败：unknown import lorvix.no_such_function"));
}

// Runs hooks directly on a PluginState, without commands. `run` reads `state` and `services` at
// each call, so a test may replace either one before running.
class HookChain : public PluginRuntimeTest {
 protected:
  std::shared_ptr<PluginState> state = plugins.state();
  Result<json, Error> run(const json& input, std::string_view hook = kBeforeSave) {
    return run_hooks(*state, hook, lib_a, input, services);
  }
  const json input = {{"content", "一道 TODO 题"}, {"qid", "q-1"}};
};

TEST_F(HookChain, WithDeveloperModeOffNothingRuns) {
  plugins.install_into(*state, "rewrite", "rewrite", {"question.beforeSave"});
  state->dev_mode = false;
  auto guard = state->registry.lock();  // a held registry lock is never asked for
  EXPECT_EQ(run(input).value(), input);
  EXPECT_EQ(run_hooks_extract_field(*state, kBeforeSave, lib_a, input, "content", services).value(), "一道 TODO 题");
  EXPECT_FALSE(state->runtime);  // nothing compiled, not even a runtime made
}

// The plugins are installed with "b" before "a", so that the order of installing cannot pass for
// the order of ids.
TEST_F(HookChain, PassesTextThroughEveryPluginInIdOrder) {
  plugins.install_into(*state, "b-rewrite", "rewrite", {"question.beforeSave"});
  plugins.install_into(*state, "a-notjson", "notjson", {"question.beforeSave"});
  // Installed switched off. If it ran it would come last and replace the text with valid JSON, and
  // the chain would succeed instead of failing to parse.
  plugins.install_into(*state, "c-off", "content5", {"question.beforeSave"}, {}, "0.1.0", false);
  // "a-notjson" answers "not json", which reaches "b-rewrite" unparsed.
  auto out = run(input);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("E-PLUGIN-TRAP: 插件返回值不是合法 JSON：")) << out.error();

  // Starting from an empty state drops "a-notjson", which would otherwise spoil the chains below.
  state = plugins.state();
  plugins.install_into(*state, "a-rewrite", "rewrite", {"question.beforeSave"});
  plugins.install_into(*state, "b-echo", "echo", {"question.beforeSave", "export.beforeRender"});
  // "b-echo" receives what "a-rewrite" answered, so the DONE text has to survive a second plugin.
  EXPECT_EQ(run_hooks_extract_field(*state, kBeforeSave, lib_a, input, "content", services).value(), "一道 DONE 题");
  // Only "b-echo" declares this hook; the rewriting plugin is not called for it.
  EXPECT_EQ(run(json{{"examId", "e"}}, kExportBeforeRender).value(), (json{{"examId", "e"}}));
  EXPECT_EQ(run(input, kImportAfterParse).value(), input);  // no plugin declares it
}

TEST_F(HookChain, SkipsAPluginThatFailsToCompileWithAWarning) {
  // Captures from here on, so the warnings of both runs below are counted.
  logging::sink::ScopedCapture log;
  plugins.install_into(*state, "a-missing", "missing_export", {"question.beforeSave"});
  plugins.install_into(*state, "b-rewrite", "rewrite", {"question.beforeSave"});
  EXPECT_EQ(run(input).value()["content"], "一道 DONE 题");
  EXPECT_EQ(run(input).value()["content"], "一道 DONE 题");  // the remembered failure, warned again
  std::vector<std::string> warnings;
  for (const auto& e : log.entries())
    if (e.target == "lorvix_local_lib::plugin" && e.level == "warn") warnings.push_back(e.msg);
  // One warning for each run: remembering the failure saves the compiling, not the warning.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "[plugin] 插件 a-missing 声明了钩子 question.beforeSave 但编译/校验失败，跳过（不影响其它插件与本次操作）："
            "E-PLUGIN-MANIFEST: 插件 a-missing 声明了钩子 question.beforeSave，但 WASM 中未导出对应函数 "
            "question_before_save");
}

// The cases fail at different places. "content5" answers normally and fails only when the field is
// taken out of its JSON, so its text names no plugin; the other three fail inside the call, and
// their text names the plugin and the export.
TEST_F(HookChain, AFailingCallFailsTheChainWithItsCode) {
  struct Case {
    const char* plugin;
    std::string text;
  };
  const Case cases[] = {
      {"content5", "E-PLUGIN-TRAP: 插件返回值缺少 content 字段"},
      {"status", "E-PLUGIN-TRAP: 插件 p 调用 question_before_save 失败：plugin says no"},
      {"trap", "E-PLUGIN-TRAP: 插件 p 调用 question_before_save 失败：wasm trap: unreachable executed"},
      {"nonutf8", "E-PLUGIN-TRAP: 插件 p 调用 question_before_save 失败：output is not valid UTF-8 (byte 0)"},
  };
  for (const auto& c : cases) {
    // Every case reuses the id "p", so each needs a state whose runtime has not compiled an
    // earlier module under it.
    state = plugins.state();
    plugins.install_into(*state, "p", c.plugin, {"question.beforeSave"});
    auto out = run_hooks_extract_field(*state, kBeforeSave, lib_a, input, "content", services);
    ASSERT_FALSE(out) << c.plugin;
    EXPECT_EQ(out.error(), c.text) << c.plugin;
  }
}

TEST_F(HookChain, AnEndlessLoopTimesOutAfterFiveSecondsOfGuestTime) {
  // The counter is shared by pointer because the clock function is copied into the services and
  // outlives this scope's use of it.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  // Time moves only when the clock is read: at 1 ms a reading, about 5000 readings pass the 5000
  // ms limit, with no real waiting. It is set before the first run because the backend is compiled
  // with these services.
  services.clock = [now] { return std::chrono::nanoseconds(*now += 1'000'000); };  // 1 ms a reading
  plugins.install_into(*state, "p", "loop", {"question.beforeSave"});
  auto out = run(input);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "E-PLUGIN-TIMEOUT: 插件 p 调用 question_before_save 超时（超过 5s）：timeout: guest code ran longer than "
            "5000 ms");
}

// "host_driver" stores its input under the key "last" and logs it, so both effects can be checked
// from outside after the hook returns.
TEST_F(HookChain, PluginsUseTheirGrantedHostFunctions) {
  plugins.install_into(*state, "p", "host_driver", {"question.beforeSave"}, {"kv.readwrite"});
  EXPECT_EQ(run(input).value(), input);
  // A second context for the same plugin and library reads what the hook stored through its own.
  const auto reader = host::HostContext::for_plugin(plugins.root, "p", lib_a, {"kv.readwrite"}, services);
  EXPECT_EQ(host::kv_get_checked(reader, "last").value(), (json{{"value", input.dump()}}.dump()));
  // Only the end of the log is compared, as what stands before the level is not fixed.
  EXPECT_TRUE(test_support::read_bytes(plugins.root / "p" / "plugin.log").ends_with("] [info] " + input.dump() + "\n"));

  state = plugins.state();
  plugins.install_into(*state, "q", "host_driver", {"question.beforeSave"});  // nothing granted
  // The denial carries its own code inside the message, while the chain's error keeps the code of
  // a failed call.
  EXPECT_EQ(run(input).error(),
            "E-PLUGIN-TRAP: 插件 q 调用 question_before_save 失败：E-PLUGIN-PERM-DENIED: kv_set 需要 kv.readwrite 权限");
}

// Uninstalling while a hook of the plugin runs: the hook loses its store,
// and once uninstall answers the folder is gone, not made again by the
// hook's next read.
TEST_F(HookChain, UninstallDuringARunningHookLeavesNoFolder) {
  // The server keeps its answer back until `release`, which stops the hook in the middle of its
  // fetch, between two uses of its store.
  auto hold = std::make_shared<test_http_server::Hold>();
  test_http_server::Server peer([&](const auto&) {
    auto r = test_http_server::Response::text("held");
    r.hold = hold;
    return r;
  });
  auto route = http_agent::testing::Route::create("http://hold.example", peer.base_url());
  ASSERT_TRUE(route) << route.error();
  plugins.install_into(*state, "p", "kv_around_fetch", {"question.beforeSave"}, {"kv.readwrite", "net.fetch"});
  const fs::path folder = plugins.root / "p";

  // Written by the hook's thread and read only after its join, which is what makes reading it
  // without a lock correct; `removed` follows the same rule.
  std::optional<Result<json, Error>> hooked;
  std::thread hook([&] { hooked = run(input); });
  // Once the request has arrived, the hook has passed its first use of the store and is waiting
  // for the answer, so the database file must exist.
  ASSERT_TRUE(test_support::wait_until([&] { return peer.requests() == 1; }, test_support::budget::kServerStart));
  EXPECT_TRUE(fs::exists(folder / "kv.sqlite"));
  std::optional<Result<void, Error>> removed;
  // Uninstalling waits for the running call, and that call waits for the release below. Made on
  // this thread, it would never return.
  std::thread remover([&] { removed = commands::uninstall(*state, "p"); });
  // Time for an uninstall that does not wait for the hook to take the folder away.
  (void)test_support::wait_until([&] { return !fs::exists(folder); }, std::chrono::milliseconds(500));
  // Has to come before the joins, since both threads are waiting for it directly or indirectly.
  hold->release();
  hook.join();
  remover.join();

  ASSERT_TRUE(removed && *removed) << (removed ? removed->error().text() : "");
  EXPECT_FALSE(fs::exists(folder)) << "the hook made the plugin's folder again";
  ASSERT_TRUE(hooked);
  ASSERT_FALSE(*hooked);
  // The fetch itself succeeds; the hook fails at its next use of the store, whose gate was closed
  // meanwhile.
  EXPECT_EQ(hooked->error(),
            "E-PLUGIN-TRAP: 插件 p 调用 question_before_save 失败：E-PLUGIN-KV: 插件已卸载，不能再读写它的数据");
  // Installed again (installing reinstates it), it works again.
  plugins.install_into(*state, "p", "host_driver", {"question.beforeSave"}, {"kv.readwrite"});
  // This is still the same state, so "p" stays retired in its runtime until this call opens its
  // gate and lets it compile again.
  runtime::of(*state).reinstate("p");
  EXPECT_EQ(run(input).value(), input);
  EXPECT_TRUE(fs::exists(folder / "kv.sqlite"));
}

}  // namespace
}  // namespace lorvix::plugin::runtime

// The hooks as the command table installs them, driven through its commands.
namespace lorvix::plugin {
namespace {

namespace commands = ::lorvix::commands;  // the table's, not the plugin commands

namespace fs = std::filesystem;
using nlohmann::json;

// A whole save through the command registry: the hook runner is found among the managed states,
// calls the plugins, and the question file on disk shows the outcome.
class HooksThroughCommands : public storage_test::LibraryFolder {
 protected:
  void SetUp() override {
    LibraryFolder::SetUp();
    commands::register_all_commands(registry);
    state = plugins.state();
    // An injected clock (1 ms a reading), so that a time-out comes at once.
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    host::Services services{plugin_library::index_opener(),
                            [now] { return std::chrono::nanoseconds(*now += 1'000'000); }};
    // The PluginState is looked up when a hook runs, not here, so the runner may be registered
    // before the state on the next line.
    states.manage<HookRunner>(std::make_shared<RuntimeHooks>([this] { return states.shared<PluginState>(); }, services));
    states.manage(state);
    commands::manage_all_states(states);
    add_question("q-a", "TODO 题干。");
    // Indexes the question just added, so that saving "q-a" finds it. The result is moved into
    // SearchState, which has to be managed by then.
    auto scanned = scan_cmds::build_index(root);
    ASSERT_TRUE(scanned) << scanned.error();
    **states.find<SearchState>()->index.lock() = std::move(scanned->index);
  }

  Result<json, commands::Failure> save(std::string_view body) {
    commands::AppHandle app{states, nullptr};
    json args = {{"libPath", root.string()}, {"id", "q-a"}, {"content", storage_test::question("q-a", body)}};
    return registry.invoke("save_question", commands::Payload{std::move(args)}, app);
  }
  // For saves that must fail. A save that goes through is recorded as a test failure and yields
  // null, as there is no error to read then.
  json refusal(std::string_view body) {
    auto r = save(body);
    EXPECT_FALSE(r);
    return r ? json() : r.error().payload();
  }

  plugin_testing::PluginsRoot plugins;
  std::shared_ptr<PluginState> state;
  commands::StateRegistry states;
  commands::Registry registry;
};

TEST_F(HooksThroughCommands, ARewriteLandsInTheSavedFileWithItsBackup) {
  plugins.install_into(*state, "rewrite", "rewrite", {"question.beforeSave"});
  auto saved = save("新的 TODO 题干。");
  ASSERT_TRUE(saved) << saved.error().payload().dump();
  // The whole file is compared, so the rewrite may change the body and nothing around it.
  EXPECT_EQ(storage_test::read_bytes(item("q-a")), storage_test::question("q-a", "新的 DONE 题干。"));
  EXPECT_TRUE((*saved)["backupPath"].is_string()) << saved->dump();
}

TEST_F(HooksThroughCommands, AFailingChainSavesNothing) {
  // Read once, before the loop: no case may write, so the same bytes must hold after each of them.
  const std::string before = storage_test::read_bytes(item("q-a"));
  struct Case {
    std::vector<std::pair<const char*, const char*>> plugins;  // id, module
    const char* code;
    const char* detail_starts;
  };
  // These failures come from all stages: the field missing from good JSON, text that does not
  // parse, and a call that runs out of time.
  const Case cases[] = {
      {{{"p", "content5"}}, "E-PLUGIN-TRAP", "插件返回值缺少 content 字段"},
      // The first one's text that is not JSON reaches the second unparsed.
      {{{"a", "notjson"}, {"b", "content5"}}, "E-PLUGIN-TRAP", "插件返回值缺少 content 字段"},
      {{{"p", "notjson"}}, "E-PLUGIN-TRAP", "插件返回值不是合法 JSON："},
      {{{"p", "loop"}}, "E-PLUGIN-TIMEOUT", "插件 p 调用 question_before_save 超时（超过 5s）：timeout"},
  };
  for (const auto& c : cases) {
    {
      // The inner block ends the lock before plugins are installed and the save runs, since both
      // use the registry.
      auto registry_guard = state->registry.lock_or_recover();
      for (const auto* e : registry_guard->list()) {
        // Copied first, because `e` points at the entry being removed and the id is still needed
        // for evicting.
        const std::string id = e->manifest.id;
        registry_guard->remove(id);
        // Needed because "p" stands for three different modules in these cases; a backend left
        // from one would answer for the next.
        runtime::of(*state).evict(id);  // as uninstalling does
      }
    }
    for (const auto& [id, module] : c.plugins) plugins.install_into(*state, id, module, {"question.beforeSave"});
    const json e = refusal("别的题干。");
    EXPECT_EQ(e["code"], c.code) << e.dump();
    EXPECT_TRUE(e["detail"].get<std::string>().starts_with(c.detail_starts)) << e.dump();
    EXPECT_EQ(storage_test::read_bytes(item("q-a")), before);
  }
}

TEST_F(HooksThroughCommands, WithDeveloperModeOffTheSaveIsUntouched) {
  logging::sink::ScopedCapture log;
  plugins.install_into(*state, "rewrite", "rewrite", {"question.beforeSave"});
  // Compiling this one would log a warning, so the empty log below shows that it was not even
  // tried.
  plugins.install_into(*state, "broken", "missing_export", {"question.beforeSave"});
  state->dev_mode = false;
  ASSERT_TRUE(save("保持 TODO。"));
  EXPECT_EQ(storage_test::read_bytes(item("q-a")), storage_test::question("q-a", "保持 TODO。"));
  // The runtime is made on first use, so its absence means the save never reached the plugins.
  EXPECT_FALSE(state->runtime);
  for (const auto& e : log.entries()) EXPECT_NE(e.target, "lorvix_local_lib::plugin") << e.msg;
}

}  // namespace
}  // namespace lorvix::plugin
