// Installing, upgrading, listing and removing plugins on temporary plugins
// roots, with the WAT test plugins as backends; the built-in set is a
// fixture folder.
#include "app/plugin_host/commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/command_table/all.hpp"
#include "app/base/sqlite.hpp"
#include "app/library/plugin_library.hpp"
#include "app/plugin_host/builtin.hpp"
#include "app/plugin_host/plugin_fixture.hpp"
#include "app/plugin_host/runtime.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::plugin::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test_support::read_bytes;
using test_support::write_bytes;

// Declares one hook and two permissions, while install() grants just kv.readwrite by default, so
// the declared and authorized lists differ. The default min_app of 0.1.0 lies below the running
// 0.7.0-594 and passes the version gate. Tests erase "backend" or "panel" from the result to get
// the smaller kinds of plugin.
json manifest_json(std::string id, std::string version = "1.0.0", std::string min_app = "0.1.0") {
  return json{{"id", id},
              {"name", "插件 " + id},
              {"version", version},
              {"minAppVersion", min_app},
              {"author", "t"},
              {"description", "d"},
              {"backend", {{"wasm", "plugin.wasm"}, {"hooks", {"question.beforeSave"}}}},
              {"panel", {{"entry", "ui/index.html"}, {"title", "面板"}}},
              {"permissions", {"kv.readwrite", "question.read"}}};
}

// All files below `dir` with their bytes, by relative path.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A folder that does not exist gives an empty map instead of an exception from the iterator.
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Folders get a marker entry instead of being skipped, so comparing two trees also notices an
    // empty folder that was added or lost.
    out[rel] = it->is_regular_file() && !it->is_symlink() ? read_bytes(it->path()) : std::string("<dir>");
  }
  return out;
}

// Gives each test its own plugins root and state. The members depend on their order: state and lib
// are initialized from plugins, so plugins has to be declared first. Packages are built under
// "src", outside plugins.root, so preparing one never alters a tree taken of the root.
class PluginCommands : public ::testing::Test {
 protected:
  plugin_testing::PluginsRoot plugins;
  std::shared_ptr<PluginState> state = plugins.state();
  host::Services services{plugin_library::index_opener(), {}};
  fs::path lib = plugins.dir.path() / "lib";

  // A package folder with the echo backend and a panel page.
  fs::path package(const std::string& name, const json& manifest, const std::string& module = "echo") {
    const fs::path dir = plugins.dir.path() / "src" / name;
    // Calling this twice with one name reuses the folder: the manifest, module and page are
    // overwritten, but extra files from the earlier call would stay. Tests therefore pick a new
    // name, such as "v2" or "bad2", for each new package.
    fs::create_directories(dir / "ui");
    write_bytes(dir / "manifest.json", manifest.dump());
    fs::copy_file(plugin_testing::wasm(module), dir / "plugin.wasm", fs::copy_options::overwrite_existing);
    // The page carries the version, so reading ui/index.html after an installation tells which
    // package's files are in place: "<p>2.0.0</p>" means the second one.
    write_bytes(dir / "ui/index.html", "<p>" + manifest.value("version", std::string()) + "</p>");
    return dir;
  }
  Result<PluginSummary, Error> install(const fs::path& dir, std::vector<std::string> perms = {"kv.readwrite"}) {
    return plugin_install_from_dir_impl(*state, dir.string(), std::move(perms), PluginSource::user);
  }
  std::vector<std::string> staging_left() const {
    std::vector<std::string> out;
    // Looks at the direct children of the plugins root for names with a leading dot, which is how
    // staging folders such as ".p.install-staging-<pid>" differ from plugin folders named by id.
    for (const auto& e : fs::directory_iterator(plugins.root))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }
  std::string registry_text() const { return read_bytes(plugins.root / "registry.json"); }
};

TEST_F(PluginCommands, FirstInstallThenUpgradeKeepsTheDataFiles) {
  const fs::path v1 = package("v1", manifest_json("p"));
  write_bytes(v1 / "kv.sqlite", "package kv");  // a first install keeps the package's own copies
  auto first = install(v1);
  ASSERT_TRUE(first) << first.error();
  // ordered_json keeps the members in the order to_json adds them, so comparing the dumped text
  // fixes the order of the keys as well as their values, and shows that an absent `broken` is
  // written as null and not left out.
  EXPECT_EQ(ordered_json(*first).dump(),
            R"({"id":"p","name":"插件 p","version":"1.0.0","author":"t","description":"d","enabled":true,"hasPanel":true,)"
            R"("broken":null,"declaredPermissions":["kv.readwrite","question.read"],"authorizedPermissions":["kv.readwrite"]})");
  const fs::path target = plugins.root / "p";
  EXPECT_EQ(read_bytes(target / "kv.sqlite"), "package kv");
  EXPECT_EQ(read_bytes(target / "ui/index.html"), "<p>1.0.0</p>");

  // The installation's data, then an upgrade whose package ships files of those names.
  write_bytes(target / "kv.sqlite", "user kv");
  // Each log holds its own name as content, so carrying one over under another's name would fail
  // the comparison after the upgrade.
  for (const char* log : {"plugin.log", "plugin.log.1", "plugin.log.2"}) write_bytes(target / log, log);
  write_bytes(target / "old-only.txt", "gone after upgrade");
  // Disabled first, so that the enabled flag seen after the upgrade must have been set by the
  // installation and cannot be a leftover of the old entry.
  ASSERT_TRUE(set_enabled(*state, "p", false));
  const fs::path v2 = package("v2", manifest_json("p", "2.0.0"));
  write_bytes(v2 / "plugin.log", "package log");
  // The empty list replaces the kv.readwrite granted at the first installation; permissions are
  // not merged across upgrades.
  auto second = install(v2, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->enabled);  // an installation always enables
  EXPECT_TRUE(second->authorized_permissions.empty());
  EXPECT_EQ(read_bytes(target / "kv.sqlite"), "user kv");
  for (const char* log : {"plugin.log", "plugin.log.1", "plugin.log.2"}) EXPECT_EQ(read_bytes(target / log), log);
  EXPECT_EQ(read_bytes(target / "ui/index.html"), "<p>2.0.0</p>");
  // The name is not in kDataFiles, so the file goes with the old folder: an upgrade replaces the
  // folder and does not copy the new package over it.
  EXPECT_FALSE(fs::exists(target / "old-only.txt"));
  EXPECT_TRUE(staging_left().empty());

  // What the registry file says loads back as the new version.
  auto reloaded = load_plugin_state(plugins.dir.path());
  // Read through a second state built from the folder, so these values come from registry.json and
  // not from the memory of the state that did the installing.
  auto entry = reloaded->entry("p");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->manifest.version, "2.0.0");
  EXPECT_TRUE(entry->enabled);
  EXPECT_TRUE(entry->authorized_permissions.empty());
  EXPECT_EQ(entry->source, PluginSource::user);
}

// Refused installations, each over a working version 1: the installed
// folder, its data and the registry file stay byte for byte.
TEST_F(PluginCommands, RefusedInstallationsChangeNothing) {
  ASSERT_TRUE(install(package("v1", manifest_json("p"))));
  write_bytes(plugins.root / "p/kv.sqlite", "user kv");
  // The root holds registry.json too, so this snapshot covers the plugin folder, the registry and
  // any staging folder a refused installation might leave behind.
  const auto installed = tree(plugins.root);
  const std::string registry = registry_text();

  const fs::path linked = package("linked", manifest_json("p", "2.0.0"));
  // The link sits two levels down, so refusing it needs a check at every depth. Whatever was
  // copied before the link was met has to be removed again, or the tree comparison would show a
  // staging folder.
  fs::create_directories(linked / "deep/er");
  fs::create_symlink("/etc/hosts", linked / "deep/er/hosts");
  const fs::path undeclared = package("undeclared", manifest_json("p", "2.0.0"));
  const fs::path no_manifest = plugins.dir.path() / "src/empty";
  fs::create_directories(no_manifest);

  // `starts` is a prefix because the text for an unreadable manifest goes on after the colon with
  // a detail that the test does not fix.
  struct Case {
    fs::path source;
    std::vector<std::string> perms;
    std::string starts;
  };
  const Case cases[] = {
      {linked, {}, "E-PLUGIN-IO: 复制插件目录失败：插件包含符号链接（" + (linked / "deep/er/hosts").string() + "），出于安全考虑拒绝安装"},
      {undeclared, {"kv.readwrite", "net.fetch"},
       "E-PLUGIN-MANIFEST: 前端传入的 authorized_permissions 里的 net.fetch 不在插件声明的 permissions 里"},
      {plugins.root / "p", {}, "E-PLUGIN-MANIFEST: 安装源目录不能是已安装目录本身或其子目录"},
      {plugins.root / "p/ui", {}, "E-PLUGIN-MANIFEST: 安装源目录不能是已安装目录本身或其子目录"},
      {no_manifest, {}, "E-PLUGIN-MANIFEST: 读 manifest.json 失败："},
  };
  // Gives the "p/ui" case a manifest of its own with id p. Without it that installation would fail
  // on reading the manifest and never reach the refusal of a source inside the installed folder.
  // The snapshot is retaken below because this file is now part of the tree.
  write_bytes(plugins.root / "p/ui/manifest.json", manifest_json("p").dump());
  const auto with_nested = tree(plugins.root);
  for (const Case& c : cases) {
    auto r = install(c.source, c.perms);
    ASSERT_FALSE(r) << c.source;
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error();
    EXPECT_EQ(tree(plugins.root), with_nested) << c.source;
    EXPECT_EQ(registry_text(), registry);
  }
  fs::remove(plugins.root / "p/ui/manifest.json");
  EXPECT_EQ(tree(plugins.root), installed);

  // A copy of the installed folder elsewhere installs.
  const fs::path copy = plugins.dir.path() / "copy";
  // Same contents as the refused source, manifest id included, in a different place: the refusal
  // above concerns where the source lies and not what it holds.
  fs::copy(plugins.root / "p", copy, fs::copy_options::recursive);
  EXPECT_TRUE(install(copy));
}

TEST_F(PluginCommands, AFailedSwapLeavesTheOldInstallWorking) {
  ASSERT_TRUE(install(package("v1", manifest_json("p"))));
  write_bytes(plugins.root / "p/kv.sqlite", "user kv");
  write_bytes(plugins.root / "p/plugin.log", "log");
  const auto installed = tree(plugins.root / "p");
  const std::string registry = registry_text();

  // The replacement is shared by the whole process and stays until it is cleared. EXDEV is what a
  // rename across file systems reports.
  test_hooks::set_swap_rename([](const fs::path&, const fs::path&) -> os::IoResult<> {
    return fail(os::IoError::from_errno(EXDEV));
  });
  auto r = install(package("v2", manifest_json("p", "2.0.0")));
  // Restored before the first assertion on the result: ASSERT_FALSE returns from the test when it
  // fails, and the failing rename would then stay in force for later tests.
  test_hooks::set_swap_rename({});
  ASSERT_FALSE(r);
  // The staging name joins the plugin id and the process id. A later installation of p in this
  // process therefore meets the same folder, which is why the one below can clear it.
  const fs::path staging = plugins.root / (".p.install-staging-" + std::to_string(::getpid()));
  EXPECT_TRUE(r.error().text().starts_with("E-PLUGIN-IO: 安装目录交换失败（新版本已拷贝在临时目录 " + staging.string() +
                                    "，请手动清理）："))
      << r.error();
  // The tree includes kv.sqlite and plugin.log, so carrying the data into the staging folder must
  // not take it away from the installed version.
  EXPECT_EQ(tree(plugins.root / "p"), installed);
  EXPECT_EQ(registry_text(), registry);
  EXPECT_EQ(read_bytes(staging / "ui/index.html"), "<p>2.0.0</p>");
  EXPECT_EQ(staging_left(), std::vector<std::string>{staging.filename().string()});

  // The old version still runs, and the next installation clears the staging folder.
  auto listed = list_plugins(*state, lib, services);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).broken, std::nullopt);
  // Works from a fresh package folder, with the real rename back in place. The user's store still
  // comes from the installed folder, not from the staging copy left by the failure.
  ASSERT_TRUE(install(package("v2b", manifest_json("p", "2.0.0"))));
  EXPECT_TRUE(staging_left().empty());
  EXPECT_EQ(read_bytes(plugins.root / "p/kv.sqlite"), "user kv");
}

// A bad backend file does not refuse the installation; it is reported in `broken` of a summary
// that is still enabled. Each case installs under its own id, so no case upgrades another.
TEST_F(PluginCommands, BackendChecksGiveBrokenButInstall) {
  const std::string big = "声明的 wasm 文件 plugin.wasm 体积 33554433 字节超出上限 33554432 字节";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    std::optional<std::string> broken;
  };
  // Writes a valid header and then stretches the file with zeros to the wanted size. The length 8
  // is spelled out because the literal starts with a NUL, which would otherwise end the string at
  // once.
  auto sparse = [](std::uintmax_t size) {
    return [size](const fs::path& dir) {
      write_bytes(dir / "plugin.wasm", std::string("\0asm\1\0\0\0", 8));
      fs::resize_file(dir / "plugin.wasm", size);
    };
  };
  // The limit is inclusive: 33554432 bytes pass and 33554433 do not. "short" has 3 bytes where the
  // header check needs 4. The literal of "magic" is split after \x7f because the E that follows is
  // a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"exact", sparse(33554432), std::nullopt},
      {"over", sparse(33554433), big},
      {"magic", [](const fs::path& d) { write_bytes(d / "plugin.wasm", "\x7f" "ELF and more"); },
       "声明的 wasm 文件 plugin.wasm 不是合法的 WASM 二进制（文件头不匹配）"},
      {"short", [](const fs::path& d) { write_bytes(d / "plugin.wasm", std::string("\0as", 3)); },
       "声明的 wasm 文件 plugin.wasm 读取失败：文件不足 4 字节"},
      {"missing", [](const fs::path& d) { fs::remove(d / "plugin.wasm"); },
       "声明的 wasm 文件 plugin.wasm 在安装目录中不存在"},
      {"folder", [](const fs::path& d) { fs::remove(d / "plugin.wasm"); fs::create_directory(d / "plugin.wasm"); },
       "声明的 wasm 文件 plugin.wasm 读取失败："},
  };
  for (const Case& c : cases) {
    const fs::path dir = package(c.name, manifest_json(c.name));
    c.edit(dir);
    auto r = install(dir);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_TRUE(r->enabled);
    if (!c.broken) {
      EXPECT_EQ(r->broken, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(r->broken) << c.name;
      EXPECT_TRUE(r->broken->starts_with(*c.broken)) << *r->broken;
    }
  }
  json panel_only = manifest_json("panel-only");
  panel_only.erase("backend");
  auto r = install(package("panel-only", panel_only));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->broken, std::nullopt);
}

TEST_F(PluginCommands, ListReportsTheVersionGateAndRemembersCompileFailures) {
  ASSERT_TRUE(install(package("ok", manifest_json("ok"))));
  ASSERT_TRUE(install(package("newer", manifest_json("newer", "1.0.0", "9.0.0"))));
  // A minimum of two parts: 0.8 is compared with 0.7.0-594 and found newer, and the message
  // repeats it as written, without padding it to 0.8.0.
  ASSERT_TRUE(install(package("newer-off", manifest_json("newer-off", "1.0.0", "0.8"))));
  ASSERT_TRUE(install(package("off", manifest_json("off"), "missing_export")));
  ASSERT_TRUE(install(package("bad", manifest_json("bad"), "missing_export")));
  json panel_only = manifest_json("panel-only");
  panel_only.erase("backend");
  ASSERT_TRUE(install(package("panel-only", panel_only)));
  ASSERT_TRUE(set_enabled(*state, "newer-off", false));
  // Disabled before the first listing, so its missing export is never discovered. "bad" has the
  // same module and stays enabled, which makes the flag the one difference between their results.
  ASSERT_TRUE(set_enabled(*state, "off", false));

  const std::string not_exported =
      "E-PLUGIN-MANIFEST: 插件 bad 声明了钩子 question.beforeSave，但 WASM 中未导出对应函数 question_before_save";
  // The result is kept in `listed` while the loop runs, because the summaries belong to it and a
  // temporary in the loop header could be gone before the first step.
  auto broken_of = [&] {
    std::map<std::string, std::optional<std::string>> out;
    auto listed = list_plugins(*state, lib, services);
    for (const auto& s : listed.value()) out[s.id] = s.broken;
    return out;
  };
  // The two checks differ in reach: the version gate also reports the disabled "newer-off",
  // whereas compiling is left out for the disabled "off".
  const std::map<std::string, std::optional<std::string>> expected = {
      {"bad", not_exported},
      {"newer", "需要 App 版本 >= 9.0.0，当前版本 0.7.0-594"},
      {"newer-off", "需要 App 版本 >= 0.8，当前版本 0.7.0-594"},
      {"off", std::nullopt},
      {"ok", std::nullopt},
      {"panel-only", std::nullopt},
  };
  EXPECT_EQ(broken_of(), expected);
  PluginRuntime& rt = runtime::of(*state);
  // "newer" is enabled and has a backend but is not counted either, so the version gate comes
  // before compiling; the failed "bad" adds nothing to the count.
  EXPECT_EQ(rt.compiled_count(), 1u);  // only "ok": nothing disabled or without backend compiles

  // A fixed module does not clear the remembered failure, not even across a
  // disable and enable; reinstalling does.
  fs::copy_file(plugin_testing::wasm("echo"), plugins.root / "bad/plugin.wasm", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(set_enabled(*state, "bad", false));
  ASSERT_TRUE(set_enabled(*state, "bad", true));
  EXPECT_EQ(broken_of().at("bad"), not_exported);
  // The same id and version as before with a good module, so it is the installation itself that
  // drops the remembered failure, not a change of version.
  ASSERT_TRUE(install(package("bad2", manifest_json("bad"))));
  EXPECT_EQ(broken_of().at("bad"), std::nullopt);
}

TEST_F(PluginCommands, EnableDisableUninstallRewriteTheRegistry) {
  ASSERT_TRUE(install(package("a", manifest_json("a"))));
  ASSERT_TRUE(install(package("b", manifest_json("b"))));
  write_bytes(plugins.root / "a/kv.sqlite", "data");

  ASSERT_TRUE(set_enabled(*state, "a", false));
  ASSERT_TRUE(set_enabled(*state, "a", false));  // the same value again is no error
  EXPECT_FALSE(load_plugin_state(plugins.dir.path())->entry("a")->enabled);
  ASSERT_TRUE(set_enabled(*state, "a", true));
  EXPECT_TRUE(load_plugin_state(plugins.dir.path())->entry("a")->enabled);
  EXPECT_EQ(set_enabled(*state, "zz", true).error(), "E-PLUGIN-NOT-FOUND: 插件 zz 未安装");

  ASSERT_TRUE(uninstall(*state, "a"));
  EXPECT_FALSE(fs::exists(plugins.root / "a"));
  auto reloaded = load_plugin_state(plugins.dir.path());
  EXPECT_FALSE(reloaded->entry("a"));
  EXPECT_TRUE(reloaded->entry("b"));

  // An id that is not installed is no error and still writes the file.
  fs::remove(plugins.root / "registry.json");
  // The file is written from the entries in memory, so "b" returns to a registry.json that had
  // been deleted.
  ASSERT_TRUE(uninstall(*state, "a"));
  EXPECT_TRUE(load_plugin_state(plugins.dir.path())->entry("b"));
}

TEST_F(PluginCommands, PanelAddressNeedsDeveloperModeAndAPanel) {
  ASSERT_TRUE(install(package("p", manifest_json("p"))));
  {
    // The manifest reader refuses a leading "/"; a registry written otherwise may hold one.
    auto registry = state->registry.lock_or_recover();
    // Works on a copy and puts it back with upsert while the lock is held. The enclosing block
    // ends the lock before the installations below use the same state.
    RegistryEntry e = *registry->get("p");
    e.manifest.panel->entry = "///ui/index.html";
    registry->upsert(std::move(e));
  }
  json plain = manifest_json("q");
  plain["panel"]["entry"] = "index.html";
  ASSERT_TRUE(install(package("q", plain)));
  json none = manifest_json("r");
  none.erase("panel");
  ASSERT_TRUE(install(package("r", none)));
  ASSERT_TRUE(set_enabled(*state, "q", false));  // enabled or not plays no part

  // Every leading slash is dropped, not just one: "///ui/index.html" becomes "ui/index.html"
  // before the id and the host go in front.
  EXPECT_EQ(panel_entry_path(*state, "p").value(), "plugin-panel://localhost/p/ui/index.html");
  EXPECT_EQ(panel_entry_path(*state, "q").value(), "plugin-panel://localhost/q/index.html");
  EXPECT_EQ(panel_entry_path(*state, "r").error(), "E-PLUGIN-NOT-FOUND: 插件 r 没有 panel 声明");
  EXPECT_EQ(panel_entry_path(*state, "s").error(), "E-PLUGIN-NOT-FOUND: 插件 s 未安装");
  // "p" has just given an address, so developer mode is the one thing left that can refuse it.
  state->dev_mode = false;
  EXPECT_EQ(panel_entry_path(*state, "p").error(), Error::not_found(std::string(kDevModeOff)));
}

class BuiltinPlugins : public PluginCommands {
 protected:
  fs::path root = plugins.dir.path() / "builtin-plugins";

  // Takes the folder name apart from the manifest, so a test can make the two disagree. No page is
  // written even though the manifest declares a panel.
  void put(const std::string& folder, const json& manifest) {
    fs::create_directories(root / folder);
    write_bytes(root / folder / "manifest.json", manifest.dump());
    fs::copy_file(plugin_testing::wasm("echo"), root / folder / "plugin.wasm", fs::copy_options::overwrite_existing);
  }
};

TEST_F(BuiltinPlugins, ListsTheSetWithWhatIsInstalled) {
  put("zeta", manifest_json("zeta", "1.2.0"));
  put("alpha", manifest_json("alpha", "1.10.0"));
  put("renamed", manifest_json("other-id"));  // listed by its manifest id
  // A folder with unparsable JSON and a plain file beside the folders are both passed over;
  // neither makes the listing fail or appears in it.
  fs::create_directories(root / "broken");
  write_bytes(root / "broken/manifest.json", "{");
  write_bytes(root / "stray-file", "x");
  ASSERT_TRUE(install(package("zeta", manifest_json("zeta", "1.1.0"))));

  auto list = builtin::list_builtin_impl(*state, root);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "other-id", "zeta"}));
  // This zeta was installed from a user's folder, yet it counts as installed: the match is by id,
  // whatever the source. The two versions stay apart, 1.2.0 offered and 1.1.0 installed.
  EXPECT_EQ(ordered_json(list->back()).dump(),
            R"({"id":"zeta","name":"插件 zeta","version":"1.2.0","author":"t","description":"d",)"
            R"("permissions":["kv.readwrite","question.read"],"hasPanel":true,"installed":true,"installedVersion":"1.1.0"})");
  EXPECT_EQ(list->front().installed_version, std::nullopt);

  EXPECT_TRUE(builtin::list_builtin_impl(*state, plugins.dir.path() / "none").value().empty());
  // The root is passed as a result, so a failure to find it arrives here and is wrapped as
  // not_found with its own text at the end. A root that is known but does not exist gives an empty
  // list instead.
  EXPECT_EQ(builtin::list_builtin_impl(*state, fail(Error::plain("no resources"))).error(),
            "E-PLUGIN-NOT-FOUND: 无法定位内置插件目录：no resources");
  state->dev_mode = false;
  EXPECT_EQ(builtin::list_builtin_impl(*state, root).error(), Error::not_found(std::string(kDevModeOff)));
}

TEST_F(BuiltinPlugins, InstallsByIdAndNeverReplacesAUserPlugin) {
  put("alpha", manifest_json("alpha"));
  put("mismatch", manifest_json("other"));
  put("mine", manifest_json("mine"));
  ASSERT_TRUE(install(package("mine", manifest_json("mine", "0.9.0"))));
  const std::string registry = registry_text();

  struct Case {
    std::string id;
    std::string error;
  };
  // The messages show which check stops each id. "../x" fails the character rule and is not looked
  // up as a folder, "nope" has valid characters but no folder, and "mismatch" is found and fails
  // when its manifest id is compared.
  const Case refused[] = {
      {"mine", "E-PLUGIN-MANIFEST: 已存在同 id 的用户插件 mine（版本 0.9.0），内置插件不会覆盖它；"
               "如需安装内置版，请先在「已安装」列表中卸载该用户插件"},
      {"", "非法 id（仅允许小写字母/数字/连字符）："},
      {"Alpha", "非法 id（仅允许小写字母/数字/连字符）：Alpha"},
      {"../x", "非法 id（仅允许小写字母/数字/连字符）：../x"},
      {"nope", "E-PLUGIN-NOT-FOUND: 内置插件 nope 不存在"},
      {"mismatch", "E-PLUGIN-MANIFEST: 内置插件目录 mismatch 的 manifest.id（other）与目录名不一致"},
  };
  for (const Case& c : refused) {
    auto r = builtin::install_builtin_impl(*state, root, c.id, {});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  // The id error is a plain message without a plugin code in front, so the command boundary files
  // it under E-CMD-IO.
  EXPECT_EQ(AppError::from(builtin::install_builtin_impl(*state, root, "Alpha", {}).error()).code(), "E-CMD-IO");
  EXPECT_EQ(registry_text(), registry);

  // A built-in reinstalls over itself, keeping its data and enabling it.
  ASSERT_TRUE(builtin::install_builtin_impl(*state, root, "alpha", {"kv.readwrite"}));
  write_bytes(plugins.root / "alpha/kv.sqlite", "kept");
  ASSERT_TRUE(set_enabled(*state, "alpha", false));
  auto again = builtin::install_builtin_impl(*state, root, "alpha", {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->enabled);
  EXPECT_EQ(read_bytes(plugins.root / "alpha/kv.sqlite"), "kept");
  EXPECT_EQ(state->entry("alpha")->source, PluginSource::builtin);

  // Uninstalled, it is still in the set; a folder install makes it the user's.
  ASSERT_TRUE(uninstall(*state, "alpha"));
  // alpha sorts before "mine" and "other", so front() is its entry.
  EXPECT_FALSE(builtin::list_builtin_impl(*state, root).value().front().installed);
  ASSERT_TRUE(install(root / "alpha"));
  EXPECT_EQ(state->entry("alpha")->source, PluginSource::user);

  state->dev_mode = false;
  // alpha now belongs to the user, which would be refused with a manifest error; getting the
  // developer mode text instead shows that this check comes first.
  EXPECT_EQ(builtin::install_builtin_impl(*state, root, "alpha", {}).error(), Error::not_found(std::string(kDevModeOff)));
}

// The commands as the interface calls them: argument names, replies and errors.
TEST_F(PluginCommands, DispatcherBindsArgumentsAndReportsCodes) {
  lorvix::commands::Registry registry;
  lorvix::commands::register_all_commands(registry);
  lorvix::commands::StateRegistry states;
  states.manage(state);
  lorvix::commands::AppHandle handle{states, nullptr};
  // Turns a reply and an error payload alike into JSON, so the checks below can index either one.
  // A command without a result compares equal to nullptr.
  auto call = [&](std::string_view name, json args) {
    auto r = registry.invoke(name, args, handle);
    return r ? json(*r) : r.error().payload();
  };
  const fs::path dir = package("p", manifest_json("p"));
  EXPECT_EQ(call("plugin_preview_manifest", {{"sourceDir", dir.string()}})["id"], "p");
  EXPECT_EQ(call("plugin_install_from_dir", {{"sourceDir", dir.string()}, {"authorizedPermissions", {"kv.readwrite"}}})
                ["authorizedPermissions"],
            json({"kv.readwrite"}));
  EXPECT_EQ(call("plugin_list", {{"libPath", lib.string()}})[0]["broken"], nullptr);
  EXPECT_EQ(call("plugin_disable", {{"pluginId", "p"}}), nullptr);
  EXPECT_EQ(call("plugin_panel_entry_path", {{"pluginId", "p"}}), "plugin-panel://localhost/p/ui/index.html");
  const json missing = call("plugin_enable", {{"pluginId", "zz"}});
  EXPECT_EQ(missing["code"], "E-PLUGIN-NOT-FOUND");
  // The text "E-PLUGIN-NOT-FOUND: 插件 zz 未安装" reaches the interface split in two, the code before
  // the colon and the detail after it.
  EXPECT_EQ(missing["detail"], "插件 zz 未安装");
  EXPECT_EQ(call("plugin_install_builtin", {{"id", "../x"}, {"authorizedPermissions", json::array()}})["code"],
            "E-CMD-IO");
  // A binding failure is a bare string, unlike the objects with code and detail that failing
  // commands return.
  EXPECT_TRUE(call("plugin_install_from_dir", {{"sourceDir", dir.string()}}).is_string());  // missing argument
  EXPECT_EQ(call("plugin_uninstall", {{"pluginId", "p"}}), nullptr);
  EXPECT_FALSE(fs::exists(plugins.root / "p"));
}

// A panel writing to its plugin's store from the pool, as the window sends
// its calls, while the plugin is upgraded again and again on the window's
// thread: every upgrade answers ok and every write answered ok is in the
// store the upgrades carried over.
TEST_F(PluginCommands, APanelsWritesBesideUpgradesOfItsPluginAreKept) {
  lorvix::commands::Registry registry;
  lorvix::commands::register_all_commands(registry);
  lorvix::commands::StateRegistry states;
  states.manage(state);
  lorvix::commands::ensure_runtime(states);
  lorvix::commands::AppHandle handle{states, nullptr};
  const fs::path v1 = package("v1", manifest_json("p")), v2 = package("v2", manifest_json("p", "2.0.0"));
  // Answers an empty string for success and the dumped payload otherwise, so a failed comparison
  // prints the reason.
  auto upgrade = [&](const fs::path& dir) {
    auto r = registry.invoke("plugin_install_from_dir",
                             json{{"sourceDir", dir.string()}, {"authorizedPermissions", {"kv.readwrite"}}}, handle);
    return r ? std::string() : r.error().payload().dump();
  };
  // The plugin has to be in place before the panel thread starts, or its first writes would be
  // refused for a missing plugin.
  ASSERT_EQ(upgrade(v1), "");

  std::atomic<bool> upgrading{true};
  // `kept` and `refused` need no lock: the panel thread alone fills them, and this thread reads
  // them after join(). `upgrading` is shared while both run and is therefore atomic.
  std::vector<int> kept;
  std::vector<std::string> refused;
  std::thread panel([&] {
    // Each write uses a new key, k0, k1 and so on, so a lost write cannot be hidden by a later one
    // to the same key.
    for (int n = 0; upgrading; ++n) {
      const json args = {{"libPath", lib.string()},
                         {"pluginId", "p"},
                         {"method", "kv.set"},
                         {"params", {{"key", fmt::format("k{}", n)}, {"value", fmt::format("v{}", n)}}}};
      auto r = registry.invoke("plugin_panel_invoke", args, handle);
      if (r) kept.push_back(n);
      else refused.push_back(r.error().payload().dump());
    }
  });
  // Alternates v2 and v1, so half the steps put 1.0.0 over 2.0.0. EXPECT and not ASSERT, because
  // returning here would destroy a thread that has not been joined, and that ends the process.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(upgrade(i % 2 ? v1 : v2), "") << "upgrade " << i;
  upgrading = false;
  panel.join();
  EXPECT_EQ(refused, std::vector<std::string>{});
  // Without a single accepted write the loop at the end would check nothing and pass.
  ASSERT_FALSE(kept.empty());
  auto db = lorvix::sqlite::Connection::open((plugins.root / "p" / "kv.sqlite").string());
  ASSERT_TRUE(db);
  std::map<std::string, std::string> stored;
  auto stmt = db->prepare("SELECT key, value FROM kv");
  // A failing step counts as done and ends the loop; rows not read by then show up below as lost
  // writes.
  while (stmt && stmt->step().value_or(lorvix::sqlite::Step::done) == lorvix::sqlite::Step::row)
    stored[stmt->column_text(0)] = stmt->column_text(1);
  // operator[] adds an empty value for a key that is not there, so if k7 were lost, "" would be
  // compared with "v7" and the write reported.
  for (int n : kept) EXPECT_EQ(stored[fmt::format("k{}", n)], fmt::format("v{}", n)) << "lost write " << n;
}

}  // namespace
}  // namespace lorvix::plugin::commands
