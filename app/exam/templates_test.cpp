// The template operations on real folders: listing with overrides and broken
// files, loading, the render loader, saving and deleting with their
// refusals, and a create-only save raced by two processes.
#include "app/exam/templates.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/exam/render.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::exam::templates {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// Neither folder exists until a test puts a file into it, so tests can also cover missing folders
// and check that a refused save created none.
class Templates : public ::testing::Test {
 protected:
  fs::path root() const { return dir / "lib"; }
  fs::path res() const { return dir / "res"; }
  void user(std::string_view name, std::string_view text) { write_bytes(user_layouts_dir(root()) / name, std::string(text)); }
  void builtin(std::string_view name, std::string_view text) { write_bytes(res() / "_layouts" / name, std::string(text)); }

  // Packs id, source and flag into one string, such as "huge:builtin!" for a built-in whose
  // library file is broken.
  std::vector<std::string> ids(const std::vector<TemplateInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id + ":" + r.source + (r.bad_override ? "!" : ""));
    return out;
  }
  std::vector<std::string> listed() { return ids(list_exam_templates(root(), res())); }

  TempDir dir;
};

TEST_F(Templates, ListWithoutFoldersIsTheDefaultRow) {
  auto rows = list_exam_templates(root(), std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(to_json(rows[0]).dump(),
            R"({"id":"default","name":"默认（A4·小四）","source":"builtin","paper":"a4","sealline":false,)"
            R"("badOverride":false,"hasRawPreamble":false})");
  // This time a resource path is given but nothing exists there, with the same result as no path.
  EXPECT_EQ(listed(), std::vector<std::string>{"default:builtin"});
}

TEST_F(Templates, ListOverridesFlagsBrokenOverridesAndSortsByBytes) {
  // None of these names yields an id. The library copy is broken and the built-in copy usable, so
  // a name accepted by mistake would appear as a flagged row.
  for (std::string_view bad : {"Default.json", "a b.json", "x.JSON", ".json", "-x.json", "con.json"}) {
    user(bad, "{");
    builtin(bad, "{}");
  }
  builtin("b.json", R"({"name":"内置 B"})");
  builtin("a_1.json", "{}");
  // The A3 paper must not show: the default row does not come from a file.
  builtin("default.json", R"({"paper":"a3"})");
  user("a1.json", "{}");
  user("a-1.json", R"({"paper":"A3"})");
  user("b.json", R"({"name":"我的 B","sealline":true})");
  builtin("broken-json.json", "{}");
  user("broken-json.json", "{not json");
  builtin("bad-paper.json", "{}");
  user("bad-paper.json", R"({"paper":"letter"})");
  builtin("half-scenario.json", "{}");
  // Scenario and variant are set without a title preset, which makes the file unusable; the
  // built-in in the next test has all three and is accepted.
  user("half-scenario.json", R"({"scenario":"workbook","defaultVariant":"mixed"})");
  builtin("huge.json", "{}");
  // The name alone fills the size limit, so the rest of the object takes the file over it.
  user("huge.json", R"({"name":")" + std::string(kMaxTemplateFileBytes, 'x') + R"("})");
  // Has no built-in counterpart, so it is missing from the expected list.
  user("lonely-broken.json", "[1,");

  // Byte order decides: '-' is 2D, '1' is 31 and '_' is 5F, hence a-1, a1, a_1.
  EXPECT_EQ(listed(), (std::vector<std::string>{"default:builtin", "a-1:user", "a1:user", "a_1:builtin", "b:user",
                                                "bad-paper:builtin!", "broken-json:builtin!", "half-scenario:builtin!",
                                                "huge:builtin!"}));
  auto rows = list_exam_templates(root(), res());
  EXPECT_EQ(rows[1].paper, exam_template::Paper::A3);
  EXPECT_EQ(rows[4].name, "我的 B");
  EXPECT_TRUE(rows[4].sealline);
  EXPECT_EQ(rows[2].name, "a1") << "a row without name shows its id";
}

TEST_F(Templates, BrokenOverrideFailsLoadButTheRenderUsesTheBuiltIn) {
  builtin("exam.json", R"({"paper":"a3","scenario":"workbook","defaultVariant":"mixed","titlePreset":"minimal"})");
  user("exam.json", R"({"paper":"b5"})");
  // The built-in is usable, but loading stops at the library's broken file, so that its fault is
  // seen and not covered up.
  auto loaded = load_exam_template(root(), res(), "exam");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), R"([E_CMD_PARSE] 模板 paper 非法: "b5"（允许 a4/a3）)");

  // The render's loader goes on to the built-in instead; A3 and the workbook scenario can only
  // come from there.
  auto layout = render::load_layout_config_with_scenario(root(), res(), "exam");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->config.paper, exam_template::Paper::A3);
  EXPECT_EQ(layout->scenario, TemplateScenario::Workbook);

  // With no resources there is nothing to fall back on, and the error is the library file's own
  // fault, not "not found".
  auto only_user = render::load_layout_config_with_scenario(root(), std::nullopt, "exam");
  ASSERT_FALSE(only_user);
  EXPECT_EQ(only_user.error(), R"([E_CMD_PARSE] 模板 paper 非法: "b5"（允许 a4/a3）)") << "the noted fault";
}

TEST_F(Templates, LoaderDefaultsAndNotFoundMessage) {
  // No name and the name "default" must give the same layout.
  for (std::optional<std::string> name : {std::optional<std::string>{}, std::optional<std::string>("default")}) {
    auto layout = render::load_layout_config_with_scenario(root(), res(), name);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->config.zihao, "-4");
    EXPECT_EQ(layout->config.paper, exam_template::Paper::A4);
    EXPECT_FALSE(layout->config.sealline);
    EXPECT_FALSE(layout->config.raw_preamble);
    EXPECT_FALSE(layout->scenario);
  }
  // The message lists both places in the order they are searched, the library first.
  auto missing = render::load_layout_config_with_scenario(root(), res(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "[E_CMD_NO_TEMPLATE] 排版模板 'nope' 不存在,已查找:\n  - " +
                                 user_layout_file(root(), "nope").string() + "\n  - " +
                                 resources_layout_file(res(), "nope").string());
  EXPECT_FALSE(render::load_layout_config_with_scenario(root(), res(), "Bad"));
}

TEST_F(Templates, SizeLimitByteOrderMarksAndStoredValues) {
  // The empty object text has 11 bytes, so 262,133 letters make the file exactly 262,144 bytes;
  // "over" has one letter more.
  const std::string pad_exact(kMaxTemplateFileBytes - std::string_view(R"({"name":""})").size(), 'n');
  user("exact.json", R"({"name":")" + pad_exact + R"("})");
  user("over.json", R"({"name":")" + pad_exact + R"(n"})");
  // Two marks in a row test the repeated skipping, and the blanks tell normalized values from
  // stored ones: the paper becomes a3, zihao stays " -4 ".
  user("bom.json", "\xEF\xBB\xBF\xEF\xBB\xBF" R"({"paper":" A3Paper ","zihao":" -4 ","rawPreamble":"  "})");

  auto exact = render::load_layout_config_with_scenario(root(), std::nullopt, "exact");
  EXPECT_TRUE(exact) << "the loader does not apply the name limit";
  // Its name is far too long as well, but the size is checked first and gives the error.
  auto over = load_exam_template(root(), std::nullopt, "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "[E_CMD_PARSE] 模板文件过大（262145 bytes > 262144）: " + user_layout_file(root(), "over").string());

  auto bom = load_exam_template(root(), std::nullopt, "bom");
  ASSERT_TRUE(bom) << bom.error();
  EXPECT_EQ(to_json(*bom).dump(),
            R"({"id":"bom","source":"user","name":null,"paper":"a3","zihao":" -4 ","sealline":false,"rawPreamble":"  "})");
  auto rows = list_exam_templates(root(), std::nullopt);
  // "exact" is listed in spite of its huge name, as the list has no name limit; "over" is unusable
  // and gets no row.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"default:builtin", "bom:user", "exact:user"}));
  // A preamble of blanks does not count as one in the row, though the detail above still returns
  // it.
  EXPECT_FALSE(rows[1].has_raw_preamble);
}

TEST_F(Templates, NameLimitBindsSaveAndLoadButNotTheList) {
  TemplateConfigWire wire;
  wire.name = std::string(129, 'n');
  auto saved = save_exam_template(root(), std::nullopt, "long", wire, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), R"([E_CMD_PARSE] 模板 "long" name 长度超限（129 > 128 bytes）)");
  EXPECT_FALSE(fs::exists(user_layout_file(root(), "long")));

  // Written directly, because saving refuses this name; load, list and render can then be compared
  // on the same file.
  user("long.json", R"({"name":")" + std::string(129, 'n') + R"("})");
  auto loaded = load_exam_template(root(), std::nullopt, "long");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            R"([E_CMD_PARSE] 模板 "long" name 长度超限（129 > 128 bytes）: )" + user_layout_file(root(), "long").string());
  EXPECT_EQ(listed().back(), "long:user");
  EXPECT_TRUE(render::load_layout_config_with_scenario(root(), std::nullopt, "long"));

  // The name now sits exactly on its limit, so the check goes on to the preamble, which is one
  // byte over.
  wire.name = std::string(128, 'n');
  wire.raw_preamble = std::string(kMaxRawPreambleBytes + 1, 'p');
  EXPECT_EQ(save_exam_template(root(), std::nullopt, "long", wire, false).error(),
            R"([E_CMD_PARSE] 模板 "long" raw_preamble 长度超限（65537 > 65536 bytes）)");
  // Back to 65,536 bytes, which is allowed. The letter p needs no escaping, so the written text
  // also stays within its limit.
  wire.raw_preamble->pop_back();
  EXPECT_TRUE(save_exam_template(root(), std::nullopt, "long", wire, false));
}

TEST_F(Templates, SaveWritesTheObjectAsReceivedAndRefusesBuiltIns) {
  builtin("shipped.json", "{}");
  TemplateConfigWire wire;
  wire.paper = " A3 ";
  // No resources are passed, so these refusals rest on the reserved list alone.
  for (std::string_view id : {"default", "mock", "workbook"}) {
    auto r = save_exam_template(root(), std::nullopt, id, wire, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("[E_CMD_TEMPLATE_BUILTIN] 内置模板 \"{}\" 禁改（打包的内置排版模板不可覆盖）", id));
  }
  // "shipped" is not a reserved id; its file in the resource folder is what causes the refusal.
  EXPECT_EQ(save_exam_template(root(), res(), "shipped", wire, false).error(),
            R"([E_CMD_TEMPLATE_BUILTIN] 内置模板 "shipped" 禁改（同名存在于打包 resources）)");
  // The refusals come before the folder is made, so a failed save leaves no trace.
  EXPECT_FALSE(fs::exists(user_layouts_dir(root())));

  auto row = save_exam_template(root(), res(), "mine", wire, false);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(to_json(*row).dump(),
            R"({"id":"mine","name":"mine","source":"user","paper":"a3","sealline":false,"badOverride":false,)"
            R"("hasRawPreamble":false})");
  // The file keeps the blanks of " A3 ", while the row above shows the normalized a3.
  EXPECT_EQ(read_bytes(user_layout_file(root(), "mine")), *write_template(wire));

  auto again = save_exam_template(root(), res(), "mine", wire, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), R"([E_CMD_TEMPLATE_EXISTS] 模板 "mine" 已存在，请编辑原模板或使用其他 ID)");
  wire.name = "新名";
  // Without create-only the same id is overwritten, and the next load sees the new name at once.
  ASSERT_TRUE(save_exam_template(root(), res(), "mine", wire, false));
  EXPECT_EQ(load_exam_template(root(), res(), "mine")->name, "新名");

  // An empty value is not an absent one: it is checked and fails, before a file is written.
  wire.zihao = "";
  EXPECT_EQ(save_exam_template(root(), res(), "other", wire, false).error(),
            R"([E_CMD_PARSE] 模板 zihao 非法: ""（允许 [0-9-] 长度 1..=8）)");
  EXPECT_FALSE(fs::exists(user_layout_file(root(), "other")));
}

TEST_F(Templates, DeleteRefusalsComeInOrderAndAnOverrideCanGo) {
  builtin("shipped.json", R"({"name":"内置"})");
  // No library file exists yet, so these calls go through the refusals in turn: reserved id, file
  // in the resources, unknown id.
  EXPECT_EQ(delete_exam_template(root(), res(), "mock").error(),
            R"([E_CMD_TEMPLATE_BUILTIN] 内置模板 "mock" 无用户 override 可删（打包资源本身不可删）)");
  EXPECT_EQ(delete_exam_template(root(), res(), "shipped").error(),
            R"([E_CMD_TEMPLATE_BUILTIN] 内置模板 "shipped" 无用户 override 可删（打包 resources 本身不可删）)");
  EXPECT_EQ(delete_exam_template(root(), res(), "none").error(), R"([E_CMD_NO_TEMPLATE] 用户模板 "none" 不存在)");
  EXPECT_EQ(delete_exam_template(root(), res(), "Bad").error(), validate_template_id("Bad").error());

  user("shipped.json", R"({"name":"我的"})");
  // Placed by hand, since saving under this reserved id is refused; deleting it further down must
  // still work.
  user("mock.json", "{}");
  EXPECT_EQ(listed(), (std::vector<std::string>{"default:builtin", "mock:user", "shipped:user"}));
  ASSERT_TRUE(delete_exam_template(root(), res(), "shipped"));
  ASSERT_TRUE(delete_exam_template(root(), res(), "mock"));
  // "shipped" returns as the built-in, whereas "mock" disappears: a reserved id without a file has
  // no row.
  EXPECT_EQ(listed(), (std::vector<std::string>{"default:builtin", "shipped:builtin"}));
  EXPECT_EQ(load_exam_template(root(), res(), "shipped")->source, "builtin");
  EXPECT_EQ(load_exam_template(root(), res(), "gone").error(), R"([E_CMD_NO_TEMPLATE] 排版模板 "gone" 不存在)");
}

// Two processes save the same new id with createOnly at the same moment:
// exactly one wins, and the file is the winner's whole.
TEST_F(Templates, CreateOnlyRaceHasOneWinner) {
  // Made beforehand, so the children compete for the file and not for the folder.
  fs::create_directories(user_layouts_dir(root()));
  for (int round = 0; round < 8; ++round) {
    // Each round needs a fresh id, because the file left by one round would make both children of
    // the next one lose.
    const std::string id = "race-" + std::to_string(round);
    // Serves as a starting gate: nothing is ever written to it, and the children wait for its end.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
      children[c] = ::fork();
      ASSERT_GE(children[c], 0);
      // A child must close its own copy of the write end; the reads return only when the parent
      // and both children have closed theirs.
      if (children[c] == 0) {
        ::close(go[1]);
        char byte;
        (void)::read(go[0], &byte, 1);  // both start when the pipe closes
        TemplateConfigWire wire;
        wire.name = "child-" + std::to_string(c);
        // Below the 65,536 limit, yet long enough, with a letter of its own for each child, for a
        // mixed or cut file to show up.
        wire.raw_preamble = std::string(60'000, static_cast<char>('a' + c));
        auto r = save_exam_template(root(), std::nullopt, id, wire, true);
        ::_exit(r ? 0 : (r.error().text().starts_with("[E_CMD_TEMPLATE_EXISTS]") ? 1 : 2));
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    // Exit code 0 is a win and 1 the expected refusal. Any other error exits with 2 and counts as
    // neither, so one of the sums below fails.
    int wins = 0, losses = 0;
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) ++wins;
      if (WEXITSTATUS(status) == 1) ++losses;
    }
    EXPECT_EQ(wins, 1) << id;
    EXPECT_EQ(losses, 1) << id;
    auto detail = load_exam_template(root(), std::nullopt, id);
    ASSERT_TRUE(detail) << detail.error();
    // The name tells which child won, and the whole preamble must then consist of that child's
    // letter.
    const char winner = detail->name == "child-0" ? 'a' : 'b';
    EXPECT_EQ(detail->raw_preamble, std::string(60'000, winner));
  }
}

TEST(ShippedLayouts, EveryBuiltInFileListsAndLoads) {
  // The real folder from the source tree, combined with an empty library, so the rows can only be
  // built-ins.
  const fs::path res = fs::path(LORVIX_SOURCE_DIR) / "resources" / "exam-zh";
  TempDir lib;
  auto rows = list_exam_templates(lib.path(), res);
  EXPECT_GT(rows.size(), 1u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(res / "_layouts")) files += e.path().extension() == ".json";
  // One more than the files because of the fixed default row. The count is off if a shipped file
  // is unusable, has a name that gives no id, or is called "default.json", which adds no row.
  EXPECT_EQ(rows.size(), files + 1);
  for (const auto& row : rows) {
    EXPECT_EQ(row.source, "builtin");
    EXPECT_TRUE(load_exam_template(lib.path(), res, row.id)) << row.id;
    EXPECT_TRUE(render::load_layout_config_with_scenario(lib.path(), res, row.id)) << row.id;
    EXPECT_TRUE(is_reserved_builtin_id(row.id)) << row.id << " is shipped, so it must be reserved";
  }
}

}  // namespace
}  // namespace lorvix::exam::templates
