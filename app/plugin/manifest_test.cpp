/*
 * Exercises the manifest reader, the id and path checks and the writer, starting from one small
 * valid manifest. The parse tests edit a fresh copy of that JSON, dump it to text and look at
 * either the parsed fields or the start of the error text. The writer test goes the other way: it
 * compares exact text and then reads its own output back. Nothing here touches the file system, so
 * the paths in the manifests need not exist.
 */
#include "app/plugin/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace lorvix::plugin::manifest {
namespace {

using nlohmann::json;

// Builds a new object per call, so an edit in one case cannot reach the next. It has a backend and
// no panel; setting backend to null therefore leaves a plugin that offers nothing.
json valid() {
  // nlohmann makes an object of a braced list whose elements are all pairs led by a string, and an
  // array of other lists; hence the double braces around the backend's single key.
  return json{{"id", "my-plugin-2"},     {"name", "P"},        {"version", "1"},
              {"minAppVersion", "0.7"},  {"author", ""},       {"description", ""},
              {"backend", {{"wasm", "dist//x.wasm"}}}, {"permissions", {"question.read"}}};
}

TEST(CheckPluginId, LowerLettersDigitsAndHyphens) {
  for (const char* ok : {"a", "0", "-", "my-plugin-2", "--x--"}) EXPECT_TRUE(check_plugin_id(ok)) << ok;
  for (const char* bad : {"", "My-Plugin", "my_plugin", "a.b", "a b", "插件"}) {
    auto r = check_plugin_id(bad);
    ASSERT_FALSE(r) << bad;
    // The refused id is echoed whole and without a code in front, unlike the same fault reported
    // through parse_manifest.
    EXPECT_EQ(r.error(), std::string("非法 id（仅允许小写字母/数字/连字符）：") + bad);
  }
}

TEST(ParseManifest, ReadsAValidManifest) {
  json j = valid();
  j["homepage"] = "x";  // unknown keys are skipped
  auto m = parse_manifest(j.dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, "my-plugin-2");
  ASSERT_TRUE(m->backend);
  EXPECT_TRUE(m->backend->hooks.empty());
  EXPECT_FALSE(m->panel);
  EXPECT_EQ(m->permissions, std::vector<std::string>{"question.read"});

  // A missing permissions key reads as an empty list and is no fault.
  j.erase("permissions");
  EXPECT_TRUE(parse_manifest(j.dump()).value().permissions.empty());
}

// Each fault with the text it is reported by; the first check that fails wins.
TEST(ParseManifest, RefusesInCheckOrder) {
  struct Case {
    std::function<void(json&)> edit;
    std::string starts;
  };
  // Two cases carry two faults to pin the order: a bad id is reported before the missing
  // capability, and a bad backend path before the unknown permission.
  const Case cases[] = {
      {[](json& j) { j["id"] = "My_Plugin"; j["backend"] = nullptr; },
       "E-PLUGIN-MANIFEST: 插件 id 非法（仅允许小写字母/数字/连字符）：My_Plugin"},
      {[](json& j) { j["backend"] = nullptr; },
       "E-PLUGIN-MANIFEST: 插件 my-plugin-2 必须至少声明 backend 或 panel 中的一种能力"},
      {[](json& j) { j["backend"]["wasm"] = "lib/../x.wasm"; j["permissions"] = {"Question.write"}; },
       "E-PLUGIN-MANIFEST: backend.wasm 必须是不含 .. 的相对路径：lib/../x.wasm"},
      {[](json& j) { j["panel"] = {{"entry", "/index.html"}, {"title", "t"}}; },
       "E-PLUGIN-MANIFEST: panel.entry 必须是不含 .. 的相对路径：/index.html"},
      {[](json& j) { j["permissions"] = {"question.read", "Question.write"}; },
       "E-PLUGIN-MANIFEST: 插件 my-plugin-2 声明了未知权限 Question.write"
       "（合法值：question.read/question.write/kv.readwrite/net.fetch）"},
      {[](json& j) { j["backend"].erase("wasm"); }, "E-PLUGIN-MANIFEST: manifest.json 解析失败：missing field `wasm`"},
  };
  for (const auto& c : cases) {
    json j = valid();
    c.edit(j);
    auto m = parse_manifest(j.dump());
    ASSERT_FALSE(m) << c.starts;
    EXPECT_TRUE(m.error().text().starts_with(c.starts)) << m.error();
  }
  EXPECT_TRUE(parse_manifest(valid().dump() + " x").error().text().starts_with(
      "E-PLUGIN-MANIFEST: manifest.json 解析失败：trailing characters"));
  // The repeated key is reported although name, version and the rest are missing too.
  EXPECT_TRUE(parse_manifest(R"({"id":"a","id":"b"})").error().text().find("duplicate field `id`") != std::string::npos);
}

TEST(ValidateRelPath, RefusesOnlyEscapesAndAbsolutePaths) {
  // Only a whole ".." component counts, so "a..wasm" passes, and a backslash is an ordinary
  // character that separates nothing.
  for (const char* ok : {"./x.wasm", "dist//x.wasm", "..x.wasm", "a..wasm", "a\\..\\b"})
    EXPECT_TRUE(validate_rel_path("backend.wasm", ok)) << ok;
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "a", which is a valid path.
  for (const std::string& bad : std::vector<std::string>{"../x.wasm", "/x.wasm", "lib/../x.wasm", "", "a/..", std::string("a\0b", 3)})
    EXPECT_FALSE(validate_rel_path("backend.wasm", bad)) << bad;
}

}  // namespace
}  // namespace lorvix::plugin::manifest

namespace lorvix::plugin::manifest {
namespace {

TEST(WriteManifest, WritesEveryKeyInOrderAndReadsBackEqual) {
  Manifest m = parse_manifest(valid().dump()).value();
  EXPECT_EQ(write_manifest(m),
            R"({"id":"my-plugin-2","name":"P","version":"1","minAppVersion":"0.7","author":"","description":"",)"
            R"("backend":{"wasm":"dist//x.wasm","hooks":[]},"panel":null,"permissions":["question.read"]})");
  m.backend.reset();
  m.panel = PanelSpec{"index.html", "面板", std::nullopt};
  const std::string text = write_manifest(m);
  EXPECT_NE(text.find(R"("backend":null,"panel":{"entry":"index.html","title":"面板","icon":null})"), std::string::npos)
      << text;
  Manifest back = parse_manifest(text).value();
  // Manifest has no equality operator, so writing it a second time and comparing the texts stands
  // in for one.
  EXPECT_EQ(write_manifest(back), text);
}

}  // namespace
}  // namespace lorvix::plugin::manifest
