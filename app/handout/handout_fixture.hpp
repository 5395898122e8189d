// Test fixture of the handout tests: the whole-paper render's fixture library
// (indexed questions the Typst translator takes and one it refuses, the
// exam-zh resources), plus plans and records of handouts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/exam/paper_render_fixture.hpp"
#include "app/handout/manifest.hpp"
#include "core/handout_wire.hpp"

namespace lorvix::handout {

namespace fs = std::filesystem;
using nlohmann::json;

// A plan with every block kind.
inline HandoutPlanWire full_plan(HandoutAnswerDisplayWire display, std::optional<std::string> id = "unit-1") {
  return HandoutPlanWire{
      .document_kind = "handout",
      .document_id = std::move(id),
      .title = "一元一次方程",
      .subject = "数学",
      .answer_display = display,
      .show_source = false,
      .show_difficulty = false,
      .blocks = {CoverBlock{"第 1 课"}, HeadingBlock{1, "  知识\n\n  回顾  "}, KnowledgeSummaryBlock{"移项要变号 & 合并"},
                 ExampleBlock{"q-a", {"q-b"}}, PageBreakBlock{}, PracticeBlock{{"q-c", "q-d"}}}};
}

class HandoutFixture : public exam::render_test::PaperRender {
 protected:
  void SetUp() override {
    PaperRender::SetUp();
    write_question("q-c", "解方程 $2x=8$。", "$x=4$。");
    write_question("q-d", "化简 $a+a$。", "$2a$。");
    index();
    handout_resources = fs::path(LORVIX_SOURCE_DIR) / "resources" / "handout";
  }

  // A record written as compose writes it.
  void store(const HandoutPlanWire& plan, std::string_view file_id) {
    fs::create_directories(root / "handouts");
    auto text = write_manifest(HandoutManifest{plan, 100, 200});
    ASSERT_TRUE(text) << text.error();
    test_support::write_bytes(manifest_path(root, file_id), *text);
  }

  json lib() const { return {{"libraryRoot", root.string()}}; }

  fs::path handout_resources;
};

}  // namespace lorvix::handout
