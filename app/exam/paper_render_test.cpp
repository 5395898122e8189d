// The whole-paper render up to and through the Typst route (the real Typst
// helper, no TeX): the PDF and its lock, what the hook may change and how
// its results are refused, and the refusals that come before any tool runs.
#include "tests/support/paper_render_fixture.hpp"

#include "app/base/sqlite.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam/render_lock.hpp"

#include <functional>

namespace lorvix::exam::render_test {
namespace {

using test_support::names_in;
using test_support::read_bytes;
using test_support::write_bytes;

// The Typst route answers without a TeX source or build log. The two names expected in the build
// folder are the whole listing, so a leftover work folder would fail the test too.
TEST_F(PaperRender, TheTypstRouteWritesThePdfUnderTheLock) {
  const std::string id = compose(plan_of({{"q-a", 5}, {"q-b", 5}}));
  auto r = render(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pdf_path, output(id, "pdf").string());
  EXPECT_EQ(r->tex_path, std::nullopt);
  EXPECT_EQ(r->build_log_path, std::nullopt);
  EXPECT_EQ(r->estimated_duration_ms, 120'000u);
  EXPECT_TRUE(read_bytes(r->pdf_path).starts_with("%PDF-"));
  const std::string text = pdf_text(r->pdf_path);
  EXPECT_NE(text.find("单元测验"), std::string::npos) << text;
  EXPECT_NE(text.find("的值"), std::string::npos) << text;
  // Read after the render has returned: the lock file stays behind, holding this process's pid.
  EXPECT_EQ(read_bytes(build_of(id) / ".render.lock"), fmt::format("version=2\npid={}\n", ::getpid()));
  EXPECT_EQ(names_in(build_of(id)), (std::vector<std::string>{".render.lock", fmt::format("exam-{}.pdf", kStamp)}));
  EXPECT_TRUE(fallback_events().empty());
  // The macro package now has its copy in the library, for later edits.
  EXPECT_TRUE(fs::is_regular_file(root / ".templates" / "exam-zh" / "default" / "lorvix-macros.sty"));
}

TEST_F(PaperRender, ABlankRawPreambleDoesNotStopTypst) {
  ExamPlanWire plan = plan_of({{"q-a", 5}});
  plan.template_id = "blank";
  // The literal is raw, so the JSON parser, not C++, turns \n into a line break. The preamble is
  // therefore present but holds only white space.
  write_bytes(user_layout_file(root, "blank"), R"({"paper":"a4","zihao":"-4","rawPreamble":"  \n "})");
  auto r = render(compose(plan));
  ASSERT_TRUE(r) << r.error();
  // A blank preamble counts as none: nothing in it needs TeX, so no fallback is reported.
  EXPECT_TRUE(fallback_events().empty());
}

TEST_F(PaperRender, RefusalsBeforeAnyToolRuns) {
  // The record can be composed with q-gone in its plan; only the render looks the question up and
  // refuses.
  const std::string id = compose(plan_of({{"q-a", 5}, {"q-gone", 5}}));
  auto missing = render(id);
  EXPECT_EQ(missing.error(), "[E_CMD_MISSING_QID] qid q-gone 在题库中不存在(开启 allowMissing 可跳过)");
  // This is the same record, still with its missing question, yet the variant is what gets
  // refused: the override is checked before the questions are looked up.
  EXPECT_EQ(render(id, {.variant_override = "solution"}).error(),
            "[E_CMD_PARSE] variant 值无效: solution,允许: student/teacher/answersOnly/mixed");
  EXPECT_TRUE(render("no-such-exam").error().text().starts_with("[E_CMD_IO] 读试卷记录 "));

  ExamPlanWire unsafe = plan_of({{"q-a", 5}});
  unsafe.template_id = "unsafe";
  // JSON turns each doubled backslash into one, so the preamble's second line is \openout5=x.tex.
  // A TeX command name ends at the first character that is not a letter, which is why the message
  // names \openout without the 5.
  write_bytes(user_layout_file(root, "unsafe"),
              R"({"paper":"a4","rawPreamble":"\\documentclass{exam-zh}\n\\openout5=x.tex\n"})");
  EXPECT_EQ(render(compose(unsafe)).error(),
            "E-RENDER-UNSAFE-TEX: 排版模板 rawPreamble 含文件读写原语 \\openout，出于安全拒绝装配。题目内容只应包含排版内容，"
            "不应读写外部文件；请移除该原语或改用受管资源。");

  // Goes last, because the renders above need the resources that are dropped here.
  resources.reset();
  EXPECT_TRUE(
      render(compose(plan_of({{"q-a", 5}}))).error().text().starts_with("[E_CMD_NO_TEMPLATE] 找不到 exam-zh 模板"));
}

// What a plan says goes into the TeX source as LaTeX: it meets the check of
// question sources before anything is written or run. (A template's fields
// are checked too: its raw preamble above, its font size by its own rule.)
TEST_F(PaperRender, PlanTextsWithFileAccessAreRefusedOnTheTexRoute) {
  struct Case {
    std::function<void(ExamPlanWire&)> edit;
    std::string_view primitive;
  };
  // Each row puts one command into a different plan text or spells it differently. In TeX, ^^5c is
  // another way to write the backslash (hex 5c), so $^^5cinput must be found as input. With
  // \csname the command name is only put together while TeX runs, so \csname itself is what gets
  // refused. \read16 is reported as read, without its number.
  const Case cases[] = {
      {[](ExamPlanWire& p) { p.name = "期中\\input{/etc/hostname}"; }, "input"},
      {[](ExamPlanWire& p) { p.notice = "\\openin5=/etc/hostname"; }, "openin"},
      {[](ExamPlanWire& p) { p.exam_date = "\\InputIfFileExists{/etc/hostname}{}{}"; }, "InputIfFileExists"},
      {[](ExamPlanWire& p) { p.groups[0].title = "一、\\include{x}"; }, "include"},
      {[](ExamPlanWire& p) { p.groups[0].instruction = "\\read16 to \\x"; }, "read"},
      {[](ExamPlanWire& p) { p.name = "甲 $^^5cinput{/etc/hostname}$ 乙"; }, "input"},
      {[](ExamPlanWire& p) { p.name = "丙 \\csname input\\endcsname{/etc/hostname} 丁"; }, "csname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primitive);
    ExamPlanWire plan = plan_of({{"q-a", 5}});
    c.edit(plan);
    const std::string id = compose(plan);
    auto r = render(id, {}, render_settings::RenderEngine::XeLaTeX);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), render::unsafe_tex_message(
                             "试卷方案的文字（名称、科目、日期、注意事项、大题标题与说明）", c.primitive));
    // Other names may be in the folder, but a .tex file would mean the source was written before
    // the check.
    for (const auto& name : names_in(build_of(id))) EXPECT_FALSE(name.ends_with(".tex")) << name;
  }
}

TEST_F(PaperRender, ABusyBuildFolderIsAConflict) {
  const std::string id = compose(plan_of({{"q-a", 5}}));
  // No render has run for this paper yet, so the folder the lock goes into has to be made first.
  fs::create_directories(build_of(id));
  // The lock lives in this variable until the test ends. The render below runs in the same process
  // and must still be turned away, so the lock also works between two renders of one process.
  auto held = render::acquire_exam_lock(build_of(id));
  ASSERT_TRUE(held);
  auto r = render(id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("[E_CMD_CONFLICT] build dir ")) << r.error();
}

// Work folders of renders killed midway go at the next render, of this paper
// or another; a running render's stay.
TEST_F(PaperRender, ARenderSweepsTheWorkFoldersOfKilledRenders) {
  const std::string id = compose(plan_of({{"q-a", 5}}));
  const fs::path other = build_of("e-other");
  // The number after .tmp- is the pid of the render that owns the folder. A dead pid marks the
  // folder as abandoned, while this process's own pid, used for the live one, marks it as in use.
  const fs::path stale = build_of(id) / fmt::format(".exam-x.tmp-{}-0", test_support::dead_pid());
  const fs::path elsewhere = other / fmt::format(".exam-y.tmp-{}-0", test_support::dead_pid());
  const fs::path live = other / fmt::format(".exam-z.tmp-{}-0", ::getpid());
  // A file in each folder means the sweep has to remove folders that are not empty.
  for (const auto& dir : {stale, elsewhere, live}) write_bytes(dir / "exam.tex", "\\relax");
  ASSERT_TRUE(render(id)) << "the Typst route sweeps as well";
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(live / "exam.tex"));
}

// A hook that answers with a value of the test's choosing.
struct ScriptedHooks final : plugin::HookRunner {
  // Must be set before the render: calling an empty std::function throws.
  std::function<json(const json&)> answer;
  // One entry for each call, so a test can check both how often the hook ran and what it was
  // given.
  std::vector<json> payloads;
  Result<json, plugin::Error> run_hooks(std::string_view hook, const fs::path&, const json& payload) override {
    EXPECT_EQ(hook, "export.beforeRender");
    payloads.push_back(payload);
    return answer(payload);
  }
};

TEST_F(PaperRender, TheHookMayRewriteGroupsTitlesAndScores) {
  const std::string id = compose(plan_of({{"q-a", 5}, {"q-b", 5}}));
  ScriptedHooks hooks;
  // The answer swaps the two questions and gives them 30 and 12 points in place of 5 and 5, so
  // both the order and the total of 42 can be told apart from the plan's.
  hooks.answer = [](const json&) {
    return json{{"groups",
                 {{{"title", "插件_分组"},
                   {"instruction", nullptr},
                   {"items", {{{"qid", "q-b"}, {"score", 30}}, {{"qid", "q-a"}, {"score", 12}}}}}}},
                {"name", "ignored"}};
  };
  auto r = render(id, {}, render_settings::RenderEngine::Typst, &hooks);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(hooks.payloads.size(), 1u);
  // The hook sees the exam id and the groups, but not the paper's name or date. The keys come out
  // in alphabetical order, so the text can be compared whole; doubled braces are fmt's way to
  // write one.
  EXPECT_EQ(hooks.payloads[0].dump(),
            fmt::format(R"({{"examId":"{}","groups":[{{"instruction":"每题写出过程。","items":[)"
                        R"({{"qid":"q-a","score":5,"spacingAfterMm":0}},{{"qid":"q-b","score":5,"spacingAfterMm":0}}],)"
                        R"("title":"解答题"}}]}})",
                        id));
  const std::string text = pdf_text(r->pdf_path);
  EXPECT_NE(text.find("42"), std::string::npos) << text;  // the total is the hook's sum
  EXPECT_LT(text.find("计算"), text.find("已知"));          // in the hook's order
}

// Runs the step that applies a hook's answer directly, without a render. Each test starts from a
// plan with the single question q-a and a matching reference that already has its source path.
class HookStep : public PaperRender {
 protected:
  void SetUp() override {
    PaperRender::SetUp();
    auto opened = index::Index::open(root);
    // A fatal failure in SetUp makes googletest skip the test body, so apply() can dereference idx
    // without a check.
    ASSERT_TRUE(opened) << opened.error();
    idx.emplace(std::move(*opened));
    auto p = exam_plan::ExamPlan::try_from(plan_of({{"q-a", 5}}));
    ASSERT_TRUE(p);
    plan = *p;
    refs = {{"q-a", 5, root / "items" / "q-a.q" / "source.lrq"}};
  }
  // The payload is built from the plan as it stands at each call, so a second call in one test
  // starts from the result of the first.
  Result<void, CodedError> apply(const json& result, bool allow_missing = false) {
    return render::apply_export_before_render_group_overrides(
        plan, refs, *idx, root, allow_missing, render::export_before_render_payload(plan, "e-1"), result);
  }
  static json groups_of(std::size_t groups, std::size_t items_each) {
    json out = json::array();
    for (std::size_t g = 0; g < groups; ++g) {
      json items = json::array();
      // g + i is 0 only for the first item of the first group, which gets the known q-a. The
      // others get ids such as q-0-1 that the library does not have. Each item scores 1, so the
      // total equals the number of items.
      for (std::size_t i = 0; i < items_each; ++i)
        items.push_back({{"qid", g + i == 0 ? std::string("q-a") : fmt::format("q-{}-{}", g, i)}, {"score", 1}});
      out.push_back({{"title", "g"}, {"items", items}});
    }
    return {{"groups", out}};
  }
  std::optional<index::Index> idx;
  exam_plan::ExamPlan plan;
  std::vector<render::QuestionRef> refs;
};

TEST_F(HookStep, LimitsAndRefusals) {
  const std::string trap = "E-PLUGIN-TRAP: export.beforeRender ";
  // Handing the payload back as the answer is the hook's way to change nothing.
  EXPECT_TRUE(apply(render::export_before_render_payload(plan, "e-1")));  // unchanged
  EXPECT_EQ(refs.size(), 1u);
  for (const json& bad : {json::object(), json(7)}) {
    auto r = apply(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(trap + "钩子返回值缺少合法的 groups 数组：")) << r.error();
  }
  // 501 groups of one item stay far below the 5000 items allowed, so only the group limit can
  // refuse. Nearly all the ids are unknown and allow_missing is off, yet the limit is what gets
  // reported, so it is checked before any lookup.
  EXPECT_EQ(apply(groups_of(501, 1)).error(), trap + "钩子返回的分组数量 501 超出上限 500");
  EXPECT_EQ(apply(groups_of(1, 5001)).error(), trap + "钩子返回的题目总数 5001 超出上限 5000");
  // Each score fits in 32 bits, but 2147483647 + 1 does not: the sum is what gets checked.
  EXPECT_EQ(apply(json{{"groups", {{{"title", "g"},
                                    {"items", {{{"qid", "q-a"}, {"score", 2147483647}}, {{"qid", "q-a"}, {"score", 1}}}}}}}})
                .error(),
            trap + "钩子返回的分值总和超出 i32 范围");
  // allow_missing lets unknown questions through, but not an id that is malformed.
  auto invalid = apply(json{{"groups", {{{"title", "g"}, {"items", {{{"qid", "Bad Id"}, {"score", 1}}}}}}}}, true);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with(trap + "钩子返回值校验失败：")) << invalid.error();
  EXPECT_EQ(apply(json{{"groups", {{{"title", "g"}, {"items", {{{"qid", "q-new"}, {"score", 1}}}}}}}}).error(),
            "[E_CMD_MISSING_QID] qid q-new 在题库中不存在(开启 allowMissing 可跳过)");
}

TEST_F(HookStep, AtTheLimitsTheResultReplacesPlanAndReferences) {
  // 500 groups of 10 make 5000 items, so both limits are met exactly and neither is passed.
  auto at_limits = apply(groups_of(500, 10), true);
  ASSERT_TRUE(at_limits) << at_limits.error();
  EXPECT_EQ(plan.groups.size(), 500u);
  EXPECT_EQ(plan.total_score, 5000);
  ASSERT_EQ(refs.size(), 5000u);
  EXPECT_EQ(refs.front().source, root / "items" / "q-a.q" / "source.lrq");  // known before: not looked up again
  EXPECT_EQ(refs.back().source, std::nullopt);

  // The plan holds 500 groups at this point and one afterwards: an answer replaces the groups and
  // does not add to them.
  ASSERT_TRUE(apply(json{{"groups", {{{"title", "50%_&"}, {"instruction", "{x}"},
                                      {"items", {{{"qid", "q-new"}, {"score", 3}, {"spacingAfterMm", 9}}}}}}}},
                    true));
  // The hook's texts are taken as plain text and escaped for LaTeX. Left bare, the % would start a
  // comment and swallow the rest of the line.
  EXPECT_EQ(plan.groups[0].title, "50\\%\\_\\&");
  EXPECT_EQ(plan.groups[0].instruction, "\\{x\\}");
  EXPECT_EQ(plan.groups[0].items[0].spacing_after_mm, 9);
  EXPECT_EQ(plan.total_score, 3);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].source, std::nullopt);
}

TEST_F(PaperRender, EditedSourceRefusalsComeBeforeAnyFile) {
  const std::string id = compose(plan_of({{"q-a", 5}}));
  auto edited = [&](std::string_view source, std::string_view exam = {}) {
    return render::render_exam_pdf_from_source_impl(root, resources, exam.empty() ? std::string_view(id) : exam,
                                                    source, kRenderTime);
  };
  EXPECT_EQ(edited(std::string((2u << 20) + 1, 'x')).error(), "[E_CMD_PARSE] TeX 源码超过 2 MiB 上限");
  // The length is passed because the string would otherwise end at the NUL.
  EXPECT_EQ(edited(std::string("a\0b", 3)).error(), "[E_CMD_PARSE] TeX 源码包含 NUL 字节");
  // \write18 is reported as write, since the digits are not part of the command name.
  for (auto [written, named] : {std::pair{"write18", "write"}, std::pair{"openin", "openin"}}) {
    auto r = edited(fmt::format("\\documentclass{{article}}\\{}{{x}}", written));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), render::unsafe_tex_message("源码重编译的试卷源码", named));
  }
  EXPECT_TRUE(edited("x", "Bad Id").error().text().starts_with("[E_CMD_PARSE] exam id 不合法: "));
  // Exactly 2 MiB passes the size check (and stops at the id).
  EXPECT_TRUE(
      edited(std::string(2u << 20, 'x'), "Bad Id").error().text().starts_with("[E_CMD_PARSE] exam id 不合法: "));
  EXPECT_TRUE(edited("x", "no-record").error().text().starts_with("[E_CMD_IO] 读试卷记录 "));
  // None of the refusals above made the build folder, and neither did composing the record.
  EXPECT_FALSE(fs::exists(build_of(id)));
}

// An index another connection holds is no failed disk: the edited source's
// render, which looks its questions up first, answers locked (after the
// connection's wait of 5 s).
TEST_F(PaperRender, AnEditedSourceOverAHeldIndexAnswersLocked) {
  const std::string id = compose(plan_of({{"q-a", 5}}));
  // Without the old index, the render has to open the new database file that the other connection
  // is about to hold.
  fs::remove_all(root / ".index");
  fs::create_directory(root / ".index");
  auto other = sqlite::Connection::open((root / ".index/lib.db").string());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, and with no COMMIT it is held until the
  // connection closes at the end of the test.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; CREATE TABLE held(x);"));  // the index cannot turn to WAL
  auto r = render::render_exam_pdf_from_source_impl(root, resources, id, "\\documentclass{exam-zh}\n", kRenderTime);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "E-FILE-LOCKED: 打开题库索引失败: database is locked");
  EXPECT_EQ(to_app_error(r.error()).code(), "E-FILE-LOCKED");
}

}  // namespace
}  // namespace lorvix::exam::render_test
