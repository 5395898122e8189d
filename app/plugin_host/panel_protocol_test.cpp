// Panel files served from a real install folder, and the panel's calls into
// the host operations on a real library.
#include "app/plugin_host/panel_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/index/scan_cmds.hpp"
#include "app/library/plugin_library.hpp"
#include "app/plugin_host/commands.hpp"
#include "app/storage/library_folder.hpp"

namespace lorvix::plugin::panel_protocol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage_test::write_bytes;

// Registers three plugins that differ in one respect each: "p" is enabled and has a panel, "off"
// is disabled, and "no-panel" declares no panel. The tests use "ghost" for an id that is not
// registered.
class PanelFiles : public storage_test::LibraryFolder {
 protected:
  void SetUp() override {
    LibraryFolder::SetUp();
    state = PluginState::empty(dir.path() / "plugins");
    state->dev_mode = true;
    add("p", true, true, {"kv.readwrite", "question.read"});
    add("off", false, true, {"kv.readwrite"});
    add("no-panel", true, false, {"kv.readwrite"});
  }
  void add(const std::string& id, bool enabled, bool panel, std::vector<std::string> perms) {
    RegistryEntry e;
    e.manifest.id = id;
    e.manifest.version = "1.0.0";
    e.manifest.min_app_version = "0.1.0";
    if (panel) e.manifest.panel = manifest::PanelSpec{"index.html", "t", std::nullopt};
    // The same list for each plugin, wider than what is granted below. The invoke test relies on
    // the gap: "question.write" and "net.fetch" are declared here, yet "p" is denied question.save
    // and net.fetch.
    e.manifest.permissions = {"kv.readwrite", "question.read", "question.write", "net.fetch"};
    e.authorized_permissions = std::move(perms);
    e.install_dir = state->plugins_root / id;
    e.enabled = enabled;
    fs::create_directories(e.install_dir);
    // The text carries the id, so a served body shows whose folder it came from.
    write_bytes(e.install_dir / "index.html", "<p>" + id + "</p>");
    state->registry.lock_or_recover()->upsert(std::move(e));
  }
  fs::path folder(const std::string& id = "p") const { return state->plugins_root / id; }
  // Folds success and failure into one JSON value, an error becoming a string of its text, so that
  // a test can compare either with a single EXPECT_EQ.
  json invoke(std::string_view id, std::string_view method, const json& params) {
    auto r = commands::plugin_panel_invoke_impl(*state, root, id, method, params,
                                                host::Services{plugin_library::index_opener(), {}});
    return r ? *r : json(r.error().text());
  }

  std::shared_ptr<PluginState> state;
};

TEST_F(PanelFiles, AnswersEachRequestWithItsStatus) {
  const fs::path p = folder();
  fs::create_directories(p / "sub");
  for (const char* name : {"plugin.log", "plugin.log.1", "plugin.log.2", "plugin.log.3", "sub/kv.sqlite", "kv.sqlite",
                           "INDEX.HTML", ".htaccess", "my page.html", "a.js", "b.MJS", "c.cjs", "d.css", "e.json",
                           "f.map", "g.wasm", "h.ico", "i.png", "j.PDF", "noext", "k.weird"})
    write_bytes(p / name, name);
  // A relative link target is read from the link's own folder, so these two stay inside the
  // plugin: the first leads to a page and is served, the second to a data file and is refused.
  fs::create_symlink("index.html", p / "inside.html");
  fs::create_symlink("kv.sqlite", p / "notes.txt");
  // The next two links lead out, to a file above the plugins root and to another plugin's folder.
  // Both targets exist, so the 403 comes from where they lie, not from a missing file.
  write_bytes(dir.path() / "secret.txt", "secret");
  fs::create_symlink(dir.path() / "secret.txt", p / "outside.txt");
  fs::create_symlink("../off", p / "sibling");

  struct Case {
    std::string path;
    int status;
    std::string type;  // for 200
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  // Some rows need a second look. "/p/sub/../index.html" would end inside the folder but is
  // refused for its spelling. "/p/plugin.log.3" is served because data files are matched by whole
  // name. "/p/sub" lies inside but gives 404, being a folder and not a regular file.
  // "/p/my%20page.html" gives 404 although "my page.html" exists, since nothing is decoded.
  const Case cases[] = {
      {"/p", 400, ""},
      {"/p/", 400, ""},
      {"/", 400, ""},
      {"", 400, ""},
      {"//p/index.html", 200, html},
      {"/p/index.html", 200, html},
      {"/p/sub/../index.html", 403, ""},
      {"/p/..", 403, ""},
      {"/p//etc/hosts", 403, ""},
      {"/p/inside.html", 200, html},
      {"/p/outside.txt", 403, ""},
      {"/p/sibling/index.html", 403, ""},
      {"/p/notes.txt", 403, ""},  // a link onto a data file
      {"/p/plugin.log", 403, ""},
      {"/p/plugin.log.1", 403, ""},
      {"/p/plugin.log.2", 403, ""},
      {"/p/sub/kv.sqlite", 403, ""},
      {"/p/kv.sqlite", 403, ""},
      {"/p/plugin.log.3", 200, "application/octet-stream"},
      {"/p/my%20page.html", 404, ""},
      {"/p/missing.html", 404, ""},
      {"/p/sub", 404, ""},
      {"/p/INDEX.HTML", 200, html},
      {"/p/.htaccess", 200, "application/octet-stream"},
      {"/p/a.js", 200, js},
      {"/p/b.MJS", 200, js},
      {"/p/c.cjs", 200, js},
      {"/p/d.css", 200, "text/css; charset=utf-8"},
      {"/p/e.json", 200, "application/json"},
      {"/p/f.map", 200, "application/json"},
      {"/p/g.wasm", 200, "application/wasm"},
      {"/p/h.ico", 200, "image/x-icon"},
      {"/p/i.png", 200, "image/png"},
      {"/p/j.PDF", 200, "application/pdf"},
      {"/p/noext", 200, "application/octet-stream"},
      {"/p/k.weird", 200, "application/octet-stream"},
      {"/off/index.html", 404, ""},
      {"/no-panel/index.html", 404, ""},
      {"/ghost/index.html", 404, ""},
  };
  for (const Case& c : cases) {
    const Response r = handler(*state, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status != 200) {
      EXPECT_TRUE(r.headers.empty()) << c.path;
      EXPECT_TRUE(r.body.empty()) << c.path;
      continue;
    }
    // A wrong count ends the test here, since the next lines index into the headers.
    ASSERT_EQ(r.headers.size(), 2u) << c.path;
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type})) << c.path;
    EXPECT_EQ(r.headers[1].first, "Content-Security-Policy");
  }
  EXPECT_EQ(handler(*state, "/p/inside.html").body, "<p>p</p>");

  // Names are looked up as spelled.
  write_bytes(p / "my%20page.html", "literal");
  EXPECT_EQ(handler(*state, "/p/my%20page.html").body, "literal");

  state->dev_mode = false;
  EXPECT_EQ(handler(*state, "/p/index.html").status, 404);
  // Still 400, as the path's form is checked before the mode.
  EXPECT_EQ(handler(*state, "/p").status, 400);
}

TEST_F(PanelFiles, PolicyNamesBothOriginsOfTheRequestedPlugin) {
  // The doubled slash must leave no trace in the policy: the sources name the id as "p".
  const Response r = handler(*state, "//p/index.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers[1].second,
            "default-src 'none'; "
            "script-src plugin-panel://localhost/p/ http://plugin-panel.localhost/p/; "
            "style-src plugin-panel://localhost/p/ http://plugin-panel.localhost/p/ 'unsafe-inline'; "
            "img-src plugin-panel://localhost/p/ http://plugin-panel.localhost/p/ data:; "
            "font-src plugin-panel://localhost/p/ http://plugin-panel.localhost/p/ data:; "
            "connect-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'");
}

// The refused rows follow the order of the checks: plugin present and enabled, then permission,
// then parameters. "off" is granted kv.readwrite, so being disabled is what refuses it.
TEST_F(PanelFiles, InvokeChecksInOrderThenRunsTheOperation) {
  struct Case {
    std::string id;
    std::string method;
    json params;
    std::string error;
  };
  const Case refused[] = {
      {"ghost", "kv.get", {{"key", "k"}}, "E-PLUGIN-NOT-FOUND: 插件 ghost 未安装"},
      {"off", "kv.get", {{"key", "k"}}, "E-PLUGIN-NOT-FOUND: 插件 off 当前已禁用"},
      {"p", "net.fetch", {{"url", "https://example.com/"}}, "E-PLUGIN-PERM-DENIED: 插件 p 未获得 net.fetch 所需权限"},
      {"p", "question.save", {{"qid", "q"}, {"content", "x"}},
       "E-PLUGIN-PERM-DENIED: 插件 p 未获得 question.save 所需权限"},
      {"p", "kv.delete", {{"key", "k"}}, "E-PLUGIN-PERM-DENIED: 插件 p 未获得 kv.delete 所需权限"},
      {"p", "kv.set", {{"key", "k"}}, "E-PLUGIN-TRAP: 参数缺少字符串字段 value"},
      {"p", "kv.set", {{"key", 1}, {"value", "v"}}, "E-PLUGIN-TRAP: 参数缺少字符串字段 key"},
      {"p", "kv.get", json::array({"k"}), "E-PLUGIN-TRAP: 参数缺少字符串字段 key"},
      {"p", "question.read", json::object(), "E-PLUGIN-TRAP: 参数缺少字符串字段 qid"},
  };
  for (const Case& c : refused) EXPECT_EQ(invoke(c.id, c.method, c.params), c.error) << c.method;
  // Two kv.set rows and a kv.get row get as far as the parameters, so this also shows that those
  // are checked before the store is opened.
  EXPECT_FALSE(fs::exists(folder() / "kv.sqlite"));  // a refused call touches nothing

  // The unknown field "extra" is ignored, and this first call to go through creates the store's
  // file.
  EXPECT_EQ(invoke("p", "kv.set", {{"key", "k"}, {"value", "值"}, {"extra", 1}}), json::object());
  EXPECT_TRUE(fs::exists(folder() / "kv.sqlite"));
  EXPECT_EQ(invoke("p", "kv.get", {{"key", "k"}}), json({{"value", "值"}}));
  // A key that was not set is no error; it answers null.
  EXPECT_EQ(invoke("p", "kv.get", {{"key", "none"}}), json({{"value", nullptr}}));

  // The question goes in before the index is built, so that the index has it when the search below
  // runs.
  add_question("q1", "已知函数 f(x) 的定义域。");
  ASSERT_TRUE(scan_cmds::build_index(root));
  EXPECT_EQ(invoke("p", "question.read", {{"qid", "q1"}})["question"]["qid"], "q1");
  // The whole value goes to the search, also when it is not an object.
  EXPECT_EQ(invoke("p", "question.search", json::array({"函数"}))["questions"][0]["qid"], "q1");

  state->dev_mode = false;
  // The same call succeeded above, so the mode alone accounts for the refusal.
  EXPECT_EQ(invoke("p", "kv.get", {{"key", "k"}}), Error::not_found(std::string(commands::kDevModeOff)).text());
}

}  // namespace
}  // namespace lorvix::plugin::panel_protocol
