// Test fixture of the handout tests: the whole-paper render's fixture library
// (indexed questions the Typst translator takes and one it refuses, the
// exam-zh resources), plus plans and records of handouts.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/handout/manifest.hpp"
#include "core/handout_wire.hpp"
#include "tests/support/paper_render_fixture.hpp"

namespace lorvix::handout {

namespace fs = std::filesystem;
using nlohmann::json;
using exam::render_test::source_of;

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

  // `text` with every fixture question's canonical folder written as <id>.
  std::string folders_named(std::string text) const {
    for (const char* id : {"q-a", "q-b", "q-c", "q-d", "q-quad"}) {
      const std::string dir = fs::canonical(item(id).parent_path()).string();
      for (std::size_t at; (at = text.find(dir)) != std::string::npos;)
        text.replace(at, dir.size(), std::string("<") + id + ">");
    }
    return text;
  }

  // Compares with testdata/<name>; LORVIX_UPDATE_GOLDEN=1 rewrites the file.
  static void expect_golden(const std::string& actual, std::string_view name) {
    const fs::path file = fs::path(LORVIX_SOURCE_DIR) / "app" / "handout" / "testdata" / name;
    if (std::getenv("LORVIX_UPDATE_GOLDEN")) test_support::write_bytes(file, actual);
    EXPECT_EQ(actual, test_support::read_bytes(file)) << name;
  }

  fs::path handout_resources;
};

}  // namespace lorvix::handout
