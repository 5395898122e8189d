// The tool catalogue and the dispatcher against real libraries: the search
// walk over subjects with its caps, reading, listing and linting, and the
// argument errors every tool gives.
#include "app/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/base/sqlite.hpp"
#include "app/mcp/test_library.hpp"
#include "app/storage/library.hpp"

namespace lorvix::mcp {
namespace {

using nlohmann::json;
using namespace mcp_test;

// Checks that list() and dispatch() agree on the tool names, and pins the order and two of the
// schemas. The schemas are compared as dumped text, so a reworded description or a changed type
// fails here too.
TEST(McpCatalogue, SixToolsInOrderWithTheirSchemas) {
  const auto tools = tools::list();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"search", "get_question", "list_libraries", "lint_question",
                                             "compose_draft", "create_question"}));
  EXPECT_EQ(tools[0].input_schema.dump(),
            R"({"properties":{"limit":{"description":"结果条数上限，默认 20，硬顶 100（可选）","type":"integer"},)"
            R"("query":{"description":"全文检索关键词","type":"string"},)"
            R"("subject":{"description":"按学科过滤（可选）","type":"string"},)"
            R"("typeFilter":{"description":"按题型过滤，如「单选题」（可选）","type":"string"}},)"
            R"("required":["query"],"type":"object"})");
  // A tool without required fields leaves the "required" key out; an empty array there would fail
  // the comparison.
  EXPECT_EQ(tools[2].input_schema.dump(), R"({"properties":{},"type":"object"})") << "no required key at all";
  EXPECT_NE(tools[2].description.find("LORVIX_LIBRARY"), std::string::npos);
  EXPECT_EQ(tools[4].input_schema["properties"]["plan"]["type"], "object");
  // Anything that is not an object, here the array [1], becomes an empty object.
  EXPECT_EQ(tools::schema_obj(json::array({1})), json::object());

  // Every catalogue name is a tool of the dispatcher, and only those.
  TempDir dir;
  // has_value() on the outer layer only says that the name is known. "search" without arguments
  // still passes here, since its argument error sits in the inner result.
  for (const auto& n : names) EXPECT_TRUE(tools::dispatch(dir.path(), n, nullptr).has_value()) << n;
  // Names match by exact case, so "Search" is as unknown as a tool that does not exist.
  EXPECT_FALSE(tools::dispatch(dir.path(), "Search", nullptr).has_value());
  EXPECT_FALSE(tools::dispatch(dir.path(), "delete_question", nullptr).has_value());
}

// Subjects by size: 大 (125 questions, 15 with "alpha"), 中 (10, all with
// "alpha"), then fifty subjects z01..z50 of one "alpha" question each.
class McpSearch : public ::testing::Test {
 protected:
  // Runs once for the suite: the tests below share this one library, so they may search it but
  // must not change it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path root = dir_->path();
    // The prefixes big-a, big-b, mid- and z let a test tell from a qid alone which subject and
    // which word a row came from.
    for (int i = 0; i < 15; ++i) add_question(root, fmt::format("big-a{:02}", i), "大", "alpha 题");
    for (int i = 0; i < 110; ++i) add_question(root, fmt::format("big-b{:03}", i), "大", "beta 题");
    // These ten are the ones given the type 判断题, which the typeFilter test relies on.
    for (int i = 0; i < 10; ++i) add_question(root, fmt::format("mid-{:02}", i), "中", "alpha 题", "判断题");
    for (int i = 1; i <= 50; ++i) add_question(root, fmt::format("z{:02}", i), fmt::format("z{:02}", i), "alpha 题");
    // One scan after all 185 questions are added, so the subject sizes that decide the walk's
    // order are complete.
    scan(root);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Unwraps both layers of the answer, the known tool and then its result. A failure is recorded
  // and a null json returned, so the calling test goes on and fails in its own checks as well.
  static json run(const json& args) {
    auto out = tools::dispatch(dir_->path(), "search", &args);
    // The message tests `out` before it reads the error, because the check also fails for an
    // unknown tool, where there is no inner result to ask.
    EXPECT_TRUE(out && *out) << (out && !*out ? out->error().text() : "");
    return out && *out ? **out : json();
  }
  // Keeps the row order, which the walk test compares by position.
  static std::vector<std::string> qids(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["qid"]);
    return out;
  }
  static inline TempDir* dir_ = nullptr;
};

// With the default limit of 20, the 15 "alpha" questions of 大 come first and leave room for 5 of
// the 10 in 中.
TEST_F(McpSearch, WalksSubjectsLargestFirstUntilTheLimit) {
  const auto ids = qids(run({{"query", "alpha"}}));
  ASSERT_EQ(ids.size(), 20u) << "the default limit";
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(ids[i].starts_with("big-a")) << ids[i];
  for (int i = 15; i < 20; ++i) EXPECT_TRUE(ids[i].starts_with("mid-")) << ids[i];

  const auto many = qids(run({{"query", "alpha"}, {"limit", 100}}));
  // There are 52 subjects: 大, 中 and fifty z ones. Visiting 50 leaves 48 of the z subjects, so 15 +
  // 10 + 48 = 73 rows; as that is below the limit of 100, it is the cap on subjects that ends the
  // walk.
  EXPECT_EQ(many.size(), 15u + 10u + 48u) << "only the first 50 subjects are visited";
  const std::set<std::string> seen(many.begin(), many.end());
  // Subjects of equal size are visited in name order, so z48 is the last one reached and z49 and
  // z50 fall outside.
  EXPECT_TRUE(seen.contains("z48"));
  EXPECT_FALSE(seen.contains("z49"));
  EXPECT_FALSE(seen.contains("z50"));

  const json rows = run({{"query", "alpha"}, {"limit", 1}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump().substr(0, 8), R"({"qid":")") << "keys in ascending order";
  EXPECT_NE(rows[0]["raw"].get<std::string>().find("%% id: big-a"), std::string::npos) << "the whole source";
}

TEST_F(McpSearch, LimitsFiltersAndIgnoredKeys) {
  // 110 questions hold "beta", so the 100 rows come from the cap and not from running out of
  // matches.
  EXPECT_EQ(run({{"query", "beta"}, {"limit", 500}}).size(), 100u) << "hard cap";
  // A limit of 0 is valid and gives an empty array, neither an error nor the default of 20.
  EXPECT_EQ(run({{"query", "alpha"}, {"limit", 0}}), json::array());
  EXPECT_EQ(run({{"query", "alpha"}, {"subject", "中"}, {"limit", 3}}).size(), 3u);
  // The 15 matches in the larger subject are of another type and drop out, which leaves the ten of
  // 中 although the limit would allow 50.
  EXPECT_EQ(qids(run({{"query", "alpha"}, {"typeFilter", "判断题"}, {"limit", 50}})).size(), 10u);
  // The unknown key "page" is ignored, and a null limit counts as absent: the default of 20
  // applies and all ten matches of the subject come back.
  EXPECT_EQ(run({{"query", "alpha"}, {"subject", "中"}, {"page", 2}, {"limit", nullptr}}).size(), 10u);
}

TEST_F(McpSearch, BadArgumentsAreArgumentErrors) {
  // In turn: a negative limit, a fraction, a number given as text, a query that is not text, and
  // no query at all.
  for (const json& args : {json{{"query", "alpha"}, {"limit", -1}}, json{{"query", "alpha"}, {"limit", 2.5}},
                           json{{"query", "alpha"}, {"limit", "5"}}, json{{"query", 3}}, json::object()}) {
    auto out = tools::dispatch(dir_->path(), "search", &args);
    // The tool itself is known, so the outer layer must hold a value even when the arguments are
    // refused.
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out) << args.dump();
    EXPECT_TRUE(out->error().text().starts_with("E-MCP-ARGS: search 参数解析失败：")) << out->error();
  }
  const json none = json::object();
  EXPECT_EQ(tools::dispatch(dir_->path(), "search", &none)->error(), "E-MCP-ARGS: search 参数解析失败：missing field `query`");
}

TEST(McpTools, ReadListAndLint) {
  TempDir dir;
  const fs::path root = scanned_sample(dir.path());

  const json id{{"id", "chn-idiom-001"}};
  auto got = tools::dispatch(root, "get_question", &id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["qid"], "chn-idiom-001");
  const std::string file = read_bytes(root / "items/chn-idiom-001.q/source.lrq");
  // Newlines at the end are cut before comparing: for "a\n\n" the last other character is at 0, so
  // substr(0, 1) leaves "a".
  EXPECT_EQ((**got)["raw"], file.substr(0, file.find_last_not_of('\n') + 1)) << "the source as indexed";

  const json missing{{"id", "No Such Id"}};
  EXPECT_EQ(tools::dispatch(root, "get_question", &missing)->error(), "E-MCP-NOTFOUND: 题目 No Such Id 不存在");

  // Without a marker the entry carries the failure; with one, the record.
  const fs::path bare = dir.path() / "bare";
  fs::create_directory(bare);
  // A folder that is no library does not fail the call. The list still has its one entry, with
  // "meta" null and the reason in "error".
  auto listed = tools::dispatch(bare, "list_libraries", nullptr);
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((**listed)[0]["path"], bare.string());
  EXPECT_TRUE((**listed)[0]["meta"].is_null());
  EXPECT_TRUE((**listed)[0]["error"].is_string());
  fs::create_directory(dir.path() / "marked");
  auto made = library::create_library(dir.path() / "marked", "示例", "数学", "高中");
  ASSERT_TRUE(made) << made.error();
  listed = tools::dispatch(dir.path() / "marked", "list_libraries", nullptr);
  ASSERT_TRUE(listed && *listed);
  const json entry = (**listed)[0];
  EXPECT_TRUE(entry["error"].is_null());
  EXPECT_EQ(entry["meta"]["name"], "示例");
  // Both keys are present in either case, with the one that does not apply set to null; "error"
  // sorts before "meta" and so opens the text.
  EXPECT_EQ(entry.dump().substr(0, 9), R"({"error":)");
  EXPECT_EQ(entry["meta"].begin().key(), "createdAt") << "the marker's keys sorted";

  const json clean{{"source", read_bytes(root / "items/chn-idiom-001.q/source.lrq")}};
  EXPECT_EQ(**tools::dispatch(root, "lint_question", &clean), json::array());
  // The header can break more rules than the one on ids, so the loop below looks for V-ID among
  // all findings and does not expect it at a fixed place.
  const json broken{{"source", "%%LORVIX-META v=0.2\n%% id: Bad Id\n%%END-META\n"}};
  auto findings = tools::dispatch(root, "lint_question", &broken);
  ASSERT_TRUE(findings && *findings);
  ASSERT_FALSE((*findings)->empty());
  const json first = (**findings)[0];
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first.begin().key(), "level");
  EXPECT_TRUE(first["line"].is_number_unsigned());
  bool has_id_error = false;
  for (const auto& f : **findings) has_id_error |= f["rule"] == "V-ID" && f["level"] == "error";
  EXPECT_TRUE(has_id_error) << (**findings).dump();
}

// One plan is changed step by step, and each step depends on what the earlier ones left in it. The
// two scores of 5 add up to the total of 10.
TEST(McpTools, ComposeDraftRendersWithoutWriting) {
  TempDir dir;
  const fs::path root = scanned_sample(dir.path());
  json plan = {{"name", "期中测验"}, {"subject", "语文"}, {"totalScore", 10}, {"variant", "student"},
               {"groups", {{{"title", "一、判断题"},
                            {"items", {{{"qid", "chn-idiom-001"}, {"score", 5}}, {{"qid", "gone-001"}, {"score", 5}}}}}}}};
  // Wraps the plan as the tool's argument and strips the outer layer, so callers see the draft or
  // its error directly.
  auto draft = [&](const json& p) {
    const json args{{"plan", p}};
    return *tools::dispatch(root, "compose_draft", &args);
  };
  EXPECT_EQ(draft(plan).error(), "[E_CMD_MISSING_QID] qid gone-001 在题库中不存在(开启 allowMissing 可跳过)");

  plan["allowMissing"] = true;
  // The same plan is drafted twice to show that the generated exam id differs between calls.
  const auto first = draft(plan), second = draft(plan);
  ASSERT_TRUE(first && second) << (first ? second.error().text() : first.error().text());
  EXPECT_EQ(first->begin().key(), "examId");
  EXPECT_NE((*first)["examId"], (*second)["examId"]) << "a fresh id for a plan without one";
  const std::string tex = (*first)["tex"];
  EXPECT_NE(tex.find("chn-idiom-001"), std::string::npos);
  EXPECT_NE(tex.find("%% created_at: "), std::string::npos);
  // Two drafts have succeeded by now, so a folder of exam records would exist if drafting stored
  // anything.
  EXPECT_FALSE(fs::exists(root / ".index/exams")) << "no exam record";

  plan["examId"] = "midterm-1";
  EXPECT_EQ((*draft(plan))["examId"], "midterm-1");
  plan["template"] = "no-such-layout";
  EXPECT_TRUE(draft(plan).error().text().starts_with("[E_CMD_NO_TEMPLATE] 排版模板 'no-such-layout' 不存在")) << draft(plan).error();
  // Taken out again so that the next error can only come from the total score.
  plan.erase("template");
  // A score of 0 is read without complaint and refused when the plan is converted, hence the inner
  // E_CMD_PARSE code behind the argument error.
  plan["totalScore"] = 0;
  EXPECT_TRUE(draft(plan).error().text().starts_with("E-MCP-ARGS: plan 转换失败：[E_CMD_PARSE] ")) << draft(plan).error();
  // A plan that is an array already fails while the arguments are read, so the message names
  // compose_draft and carries no inner code.
  EXPECT_TRUE(draft(json::array()).error().text().starts_with("E-MCP-ARGS: compose_draft 参数解析失败：invalid type: sequence"))
      << draft(json::array()).error();
}

// An index another connection holds is no failed disk: an agent's draft is
// refused as locked (after the connection's wait of 5 s).
TEST(McpTools, AnIndexAnotherConnectionHoldsAnswersLocked) {
  TempDir dir;
  const fs::path root = scanned_sample(dir.path());
  // The sample was already scanned, so its index is dropped and an empty folder left for the other
  // connection to start a new database in.
  fs::remove_all(root / ".index");
  fs::create_directory(root / ".index");
  // Must stay open until the draft has answered: closing the connection would roll its transaction
  // back and free the lock.
  auto other = sqlite::Connection::open((root / ".index/lib.db").string());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once, and without a COMMIT it stays held.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; CREATE TABLE held(x);"));  // the index cannot turn to WAL
  const json args{{"plan", {{"name", "期中测验"}, {"subject", "语文"}, {"totalScore", 5}, {"variant", "student"},
                            {"groups", {{{"title", "一"}, {"items", {{{"qid", "chn-idiom-001"}, {"score", 5}}}}}}}}}};
  const auto draft = *tools::dispatch(root, "compose_draft", &args);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().text(), "E-FILE-LOCKED: 打开题库索引失败: database is locked");
  // The code survives the conversion to an application error, so it is more than a prefix of the
  // text.
  EXPECT_EQ(to_app_error(draft.error()).code(), "E-FILE-LOCKED");
}

// Three cases in turn: a new id is added, a known id is refused, and an id that is a path is
// refused.
TEST(McpTools, CreateQuestionOnlyEverAdds) {
  TempDir dir;
  const fs::path root = scanned_sample(dir.path());
  auto create = [&](const std::string& source) {
    const json args{{"source", source}};
    return *tools::dispatch(root, "create_question", &args);
  };
  const std::string text =
      "%%LORVIX-META v=0.1\n%% id: mcp-new-1\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
      "\\begin{question}\n求 $x^2=4$ 的解。\n\\end{question}\n";
  const auto made = create(text);
  ASSERT_TRUE(made) << made.error();
  // The answer's path is relative to the library root and built from the id, with "/" as
  // separator.
  EXPECT_EQ(*made, json({{"file", "items/mcp-new-1.q/source.lrq"}, {"qid", "mcp-new-1"}}));
  // The source is stored byte for byte, including its final newline.
  EXPECT_EQ(read_bytes(root / "items/mcp-new-1.q/source.lrq"), text);
  const json id{{"id", "mcp-new-1"}};
  EXPECT_TRUE(*tools::dispatch(root, "get_question", &id)) << "indexed at once";

  // Read before the attempt, so the check afterwards can prove that the file kept its bytes.
  const std::string before = read_bytes(root / "items/chn-idiom-001.q/source.lrq");
  const auto again = create(before);  // a text whose id the library has
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("E-CMD-IMPORT-LINT: ")) << again.error();
  EXPECT_NE(again.error().text().find("chn-idiom-001"), std::string::npos);
  EXPECT_EQ(read_bytes(root / "items/chn-idiom-001.q/source.lrq"), before) << "an existing question is never replaced";

  const auto bad = create("%%LORVIX-META v=0.1\n%% id: ../../escape\n%%END-META\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("E-CMD-IMPORT-LINT: ")) << bad.error();
  EXPECT_NE(bad.error().text().find("入库前校验未通过"), std::string::npos) << bad.error();
  // Used as a folder name under items/, this id would climb out of the library, so the test looks
  // for the folder it would have made outside.
  EXPECT_FALSE(fs::exists(dir.path() / "escape.q"));
}

// The folder holds no library, yet each tool here answers with its argument error: null arguments
// are reported as the first required field.
TEST(McpTools, AbsentArgumentsNameTheMissingField) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"search", "E-MCP-ARGS: search 参数解析失败：missing field `query`"},
      {"get_question", "E-MCP-ARGS: get_question 参数解析失败：missing field `id`"},
      {"lint_question", "E-MCP-ARGS: lint_question 参数解析失败：missing field `source`"},
      {"compose_draft", "E-MCP-ARGS: compose_draft 参数解析失败：missing field `plan`"},
      {"create_question", "E-MCP-ARGS: create_question 参数解析失败：missing field `source`"},
  };
  for (const auto& [name, message] : cases) {
    auto out = tools::dispatch(dir.path(), name, nullptr);
    ASSERT_TRUE(out) << name;
    ASSERT_FALSE(*out) << name;
    EXPECT_EQ(out->error(), message);
  }
  // Not in the table above because it has no required field, so null arguments succeed.
  auto listed = tools::dispatch(dir.path(), "list_libraries", nullptr);
  ASSERT_TRUE(listed && *listed) << "list_libraries reads no arguments";
}

}  // namespace
}  // namespace lorvix::mcp
