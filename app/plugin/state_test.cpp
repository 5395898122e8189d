/*
 * Pins the registry's ordering, the exact layout of its file, the way back through
 * load_plugin_state and the report of a poisoned lock. Entries are made in memory with folders
 * under "/plugins" that no test creates; real files are written only inside a scratch folder. The
 * steps of the saving test depend on each other: the text of its second save is what the file must
 * still hold after the failed third.
 */
#include "app/plugin/state.hpp"

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::plugin {
namespace {

namespace fs = std::filesystem;

// The authorized permission is also a declared one, so loading a saved entry drops nothing.
RegistryEntry entry(std::string id, std::vector<std::string> hooks, bool enabled = true) {
  RegistryEntry e;
  e.manifest = manifest::Manifest{.id = id, .name = "n", .version = "1", .min_app_version = "0.7.0", .author = "a",
                                  .description = "", .backend = manifest::BackendSpec{"p.wasm", std::move(hooks)},
                                  .panel = std::nullopt, .permissions = {"kv.readwrite"}};
  e.authorized_permissions = {"kv.readwrite"};
  e.install_dir = fs::path("/plugins") / id;
  e.enabled = enabled;
  return e;
}

TEST(PluginRegistry, SelectsEnabledPluginsOfAHookInFolderOrder) {
  PluginRegistry r;
  // Inserted out of order, so the sorted results below cannot come from insertion order.
  for (const char* id : {"b", "a-2", "a"}) r.upsert(entry(id, {"question.beforeSave"}));
  // Disabled: it must show up in the full list but not among a hook's plugins.
  r.upsert(entry("c", {"question.beforeSave"}, false));
  // The shared hook stands second here, so the selection has to look past the first.
  r.upsert(entry("d", {"export.beforeRender", "question.beforeSave"}));
  auto ids = [](const std::vector<const RegistryEntry*>& v) {
    std::vector<std::string> out;
    for (const auto* e : v) out.push_back(e->manifest.id);
    return out;
  };
  EXPECT_EQ(ids(r.list()), (std::vector<std::string>{"a", "a-2", "b", "c", "d"}));
  EXPECT_EQ(ids(r.enabled_with_hook("question.beforeSave")), (std::vector<std::string>{"a", "a-2", "b", "d"}));
  EXPECT_EQ(ids(r.enabled_with_hook("export.beforeRender")), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(r.enabled_with_hook("Question.beforeSave").empty());
  r.remove("a-2");
  r.remove("not-there");
  EXPECT_EQ(ids(r.list()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(PluginRegistry, SavesRegistryJsonInIdOrderWithItsExactLayout) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "data" / "plugins";
  PluginRegistry r;
  // Neither "data" nor "plugins" exists yet; save makes both levels.
  ASSERT_TRUE(r.save(root));
  EXPECT_EQ(test_support::read_bytes(root / "registry.json"), "{\n  \"entries\": []\n}");

  r.upsert(entry("z", {}));
  RegistryEntry a = entry("a", {"question.beforeSave"}, false);
  a.source = PluginSource::builtin;
  r.upsert(a);
  ASSERT_TRUE(r.save(root));
  const std::string manifest_a =
      R"({\"id\":\"a\",\"name\":\"n\",\"version\":\"1\",\"minAppVersion\":\"0.7.0\",\"author\":\"a\",)"
      R"(\"description\":\"\",\"backend\":{\"wasm\":\"p.wasm\",\"hooks\":[\"question.beforeSave\"]},)"
      R"(\"panel\":null,\"permissions\":[\"kv.readwrite\"]})";
  const std::string text = test_support::read_bytes(root / "registry.json");
  // The manifest is a JSON string inside JSON, hence the escaped quotes. "a" comes first although
  // "z" was inserted before it.
  EXPECT_TRUE(text.starts_with("{\n  \"entries\": [\n    {\n      \"manifest_json\": \"" + manifest_a +
                               "\",\n      \"enabled\": false,\n      \"authorized_permissions\": [\n"
                               "        \"kv.readwrite\"\n      ],\n      \"install_dir\": \"/plugins/a\",\n"
                               "      \"source\": \"builtin\"\n    },\n    {\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\"source\": \"user\"\n    }\n  ]\n}")) << text;

  // What was saved loads back as it was.
  auto state = load_plugin_state(dir.path() / "data");
  auto loaded = state->entry("a");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->source, PluginSource::builtin);
  // The file says "/plugins/a", yet the loaded folder is the root joined with the id: the stored
  // path is not used.
  EXPECT_EQ(loaded->install_dir, root / "a");
  EXPECT_EQ(state->entry("nope").error(), "E-PLUGIN-NOT-FOUND: 插件 nope 未安装");

  RegistryEntry bad = entry("bad", {});
  // The byte 0xFF never occurs in UTF-8, so turning the registry into text fails before anything
  // is written.
  bad.install_dir = fs::path(std::string("/plugins/\xff"));
  r.upsert(bad);
  auto refused = r.save(root);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("E-PLUGIN-IO: 序列化 registry.json 失败：")) << refused.error();
  EXPECT_EQ(test_support::read_bytes(root / "registry.json"), text);  // the previous file stays
}

TEST(PluginState, EntryReportsAPoisonedRegistryLock) {
  auto state = PluginState::empty("plugins");
  try {
    // The guard is released while the exception unwinds, and that is what poisons the lock.
    auto guard = state->registry.lock();
    throw std::runtime_error("fails while holding it");
  } catch (const std::runtime_error&) {
  }
  // "a" is not installed either, but the lock is taken before the lookup and so its failure is the
  // one reported.
  EXPECT_EQ(state->entry("a").error(), "E-CMD-LOCK: 题库锁已被污染：poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace lorvix::plugin
