/*
 * Checks how a handout render fails: which error comes back, and which files are or are not in the
 * build folder by then. SetUp stores a plan under unit-1 that the Typst translator refuses, so a
 * render that gets as far as the routes has to fall back to XeLaTeX, which env() makes
 * unavailable. The tests stop the render at different points by taking away a resource folder,
 * passing a malformed id or holding the render gate of the same record.
 */
#include "app/handout/handout_render.hpp"

#include <gtest/gtest.h>

#include "app/exam/render_gate.hpp"
#include "app/exam/xelatex_route.hpp"
#include "app/handout/compose.hpp"
#include "app/handout/handout_fixture.hpp"

namespace lorvix::handout {
namespace {

// Renders whose Typst route fails before any compile, and the refusals
// before either route: no engine runs.
class HandoutRenderFailures : public HandoutFixture {
 protected:
  // The base SetUp has to run first, since composing needs the library root. A failed ASSERT in
  // SetUp keeps the test body from running, so no test starts without the stored plan.
  void SetUp() override {
    HandoutFixture::SetUp();
    auto plan = full_plan(HandoutAnswerDisplayWire::hidden);
    plan.blocks.push_back(PracticeBlock{{"q-quad"}});  // the translator refuses it
    ASSERT_TRUE(compose_handout_impl(root, plan, 1000));
  }
  Result<RenderedHandout, CodedError> render(HandoutRenderEnv env, std::string_view id = "unit-1") {
    return render_handout_pdf_impl(root, id, pdfs, env, render_test_time);
  }
  // find_tool hands back the bare name instead of a resolved location, and the render then reports
  // that there is no xelatex. Tests copy this value and alter one field.
  HandoutRenderEnv env() const {
    return HandoutRenderEnv{.exam_resources = resources,
                            .handout_resources = handout_resources,
                            .find_tool = [](std::string_view name) { return fs::path(name); }};
  }
  fs::path build() const { return handout_build_dir(root, "unit-1"); }

  static constexpr std::uint64_t render_test_time = exam::render_test::kRenderTime;
  exam::pdf_preview::ExamPdfPreviewState pdfs;
};

TEST_F(HandoutRenderFailures, TypstFailureWithoutXelatex) {
  auto r = render(env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), exam::render::no_xelatex_error());
  const std::string log = test_support::read_bytes(build() / "typst-error-20260101T000000Z.log");
  EXPECT_NE(log.find("exam: unit-1\n"), std::string::npos) << log;
  // The text comes from the Typst builder's push_question, which shows that the translation failed
  // rather than the compile.
  EXPECT_NE(log.find("题目 q-quad 转译失败"), std::string::npos) << log;
  EXPECT_EQ(r.error().text().find("q-quad"), std::string::npos) << "the Typst text stays in the fallback record";
  ASSERT_EQ(fallback_events().size(), 1u);
  EXPECT_TRUE(fs::exists(build() / "lorvix-macros.sty"));
  EXPECT_TRUE(fs::exists(build() / "lorvix-handout-macros.sty"));
  // The .tex is already on disk when the missing engine is reported, so it stays there for
  // inspection.
  EXPECT_TRUE(fs::exists(build() / "handout-20260101T000000Z.tex"));
  EXPECT_TRUE(fs::exists(build() / ".render.lock"));
}

TEST_F(HandoutRenderFailures, MissingResourceFolders) {
  auto no_handout = env();
  no_handout.handout_resources.reset();
  auto r = render(no_handout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[E_CMD_NO_TEMPLATE] 找不到打包 handout 模板资源目录");
  EXPECT_TRUE(fs::exists(build() / "lorvix-macros.sty")) << "staged before the handout package is looked for";

  // Clears what the first render left, so the check for a Typst log below speaks of the second
  // render alone.
  fs::remove_all(build());
  auto no_template = env();
  no_template.exam_resources = root / "nowhere";
  ::unsetenv("LORVIX_EXAM_ZH");
  r = render(no_template);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("[E_CMD_NO_TEMPLATE] 找不到 exam-zh 模板 'default'")) << r.error();
  EXPECT_FALSE(fs::exists(build() / "typst-error-20260101T000000Z.log")) << "no route ran";
}

TEST_F(HandoutRenderFailures, InvalidIdCreatesNothing) {
  // An upper-case letter, a step to the parent folder and a path separator: each must be refused
  // before the id becomes part of a path.
  for (const char* id : {"Unit-1", "../x", "a/b"}) {
    auto r = render(env(), id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("[E_CMD_PARSE] document_id ")) << r.error();
  }
  EXPECT_FALSE(fs::exists(root / ".index" / "build"));
}

TEST_F(HandoutRenderFailures, WaitsAtTheGateOfItsRecord) {
  // What an exam render of the same library and record holds while it runs.
  const std::string key = commands::exam_cmds::render_serial_key(root.string(), "unit-1");
  // Taken under the key made from this root and unit-1, so the command below meets a gate that is
  // already held.
  auto gate = commands::exam_cmds::render_serial_gate(key);
  auto held = commands::exam_cmds::acquire_render_gate(gate, root.string());
  ASSERT_TRUE(held);
  // The wait is a global setting: it is cut to 150 ms so the command gives up quickly, and put
  // back right after the call for the tests that follow.
  const auto wait = commands::exam_cmds::render_gate_wait();
  commands::exam_cmds::set_render_gate_wait(std::chrono::milliseconds(150));
  const json e = err("render_handout_pdf", {{"libraryRoot", root.string()}, {"documentId", "unit-1"}});
  commands::exam_cmds::set_render_gate_wait(wait);
  EXPECT_EQ(e["code"], "E-BG-RENDER");
  EXPECT_FALSE(fs::exists(build())) << "the render never started";
  // Undone in reverse order: the held slot, then the reference to the gate, and the entry for the
  // key last.
  held->release();
  gate.reset();
  commands::exam_cmds::cleanup_render_gate_entry(key);
}

}  // namespace
}  // namespace lorvix::handout
