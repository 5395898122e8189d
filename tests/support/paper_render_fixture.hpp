// Test fixture of the whole-paper render: a real library with an index,
// questions the Typst translator takes and ones it refuses, composed exam
// records, the application's exam-zh resources, and captures of the log
// and the analytics events.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/recording_sink.hpp"
#include "app/exam/compose.hpp"
#include "app/exam/paper_render.hpp"
#include "app/logging/sink.hpp"
#include "app/telemetry/test_support.hpp"
#include "tests/support/library_fixture.hpp"

namespace lorvix::exam::render_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr std::uint64_t kRenderTime = 1767225600;  // 2026-01-01T00:00:00Z
inline constexpr std::string_view kStamp = "20260101T000000Z";

inline std::string source_of(std::string_view id, std::string_view body, std::string_view answer = "略。") {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%% chapter: 代数\n%% difficulty: 50\n"
      "%%END-META\n\n\\begin{{question}}\n{}\n\\end{{question}}\n\n\\begin{{solution}}\n{}\n\\end{{solution}}\n",
      id, body, answer);
}

class PaperRender : public storage_test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    commands::manage_all_states(states);
    write_question("q-a", "已知 $x+1=3$，求 $x$ 的值。", "$x=2$。");
    write_question("q-b", "计算 $2 \\times 3$。", "$6$。");
    write_question("q-quad", "下列说法正确的是（\\quad）", "选 A。");  // the translator refuses \quad
    index();
    resources = fs::path(LORVIX_SOURCE_DIR) / "resources" / "exam-zh";
    events_mark = telemetry_test::last_history_id(telemetry_state());
  }

  void write_question(std::string_view id, std::string_view body, std::string_view answer = "略。") {
    test_support::write_bytes(item(id), source_of(id, body, answer));
  }
  // A question whose text shows a picture from its own folder.
  void write_picture_question(std::string_view id) {
    write_question(id, "如图，三角形的面积是多少？\\includegraphics[width=2cm]{assets/fig.png}", "略。");
    fs::create_directories(item(id).parent_path() / "assets");
    fs::copy_file(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library/items/math-geo-001.q/assets/fig-triangle.png",
                  item(id).parent_path() / "assets" / "fig.png", fs::copy_options::overwrite_existing);
  }
  void index() {
    auto built = scan_cmds::build_index(root);
    ASSERT_TRUE(built) << built.error();
  }

  static ExamPlanWire plan_of(std::vector<std::pair<std::string, int>> items) {
    ExamPlanWire p;
    p.name = "单元测验";
    p.subject = "数学";
    p.variant = "student";
    p.notice = "请用黑色签字笔作答。";
    ExamGroupWire group{"解答题", std::string("每题写出过程。"), {}};
    for (auto& [qid, score] : items) {
      group.items.push_back({qid, score, 0});
      p.total_score += score;
    }
    p.groups.push_back(std::move(group));
    return p;
  }
  // A composed record of the plan; its id.
  std::string compose(ExamPlanWire plan) {
    plan.allow_missing = true;
    auto ref = compose::compose_exam_impl(root, std::move(plan), static_cast<std::int64_t>(kRenderTime) + next_seed++);
    EXPECT_TRUE(ref) << ref.error();
    return ref ? ref->exam_id : std::string();
  }

  Result<RenderedExam, CodedError> render(const std::string& exam_id, RenderOpts opts = {},
                                          render_settings::RenderEngine engine = render_settings::RenderEngine::Typst,
                                          plugin::HookRunner* hooks = nullptr) {
    plugin::PassThroughHooks none;
    return render::render_exam_pdf_with_engine(root, resources, exam_id, opts, kRenderTime, hooks ? *hooks : none,
                                               engine);
  }

  // The render command as the interface sends it, and the events it sent.
  struct Heard {
    Result<json, commands::Failure> reply;
    std::vector<::lorvix::testing::RecordingSink::Event> events;
  };
  Heard render_command(const std::string& exam_id) {
    auto sink = std::make_shared<::lorvix::testing::RecordingSink>();
    commands::AppHandle app{states, sink};
    auto reply = registry.invoke(
        "render_exam_pdf",
        commands::Payload{json{{"libraryRoot", root.string()}, {"examId", exam_id}, {"opts", json::object()}}}, app);
    return {std::move(reply), sink->events()};
  }

  fs::path build_of(const std::string& exam_id) const { return root / ".index" / "build" / exam_id; }
  fs::path output(const std::string& exam_id, std::string_view ext, std::string_view stem = "exam") const {
    return build_of(exam_id) / fmt::format("{}-{}.{}", stem, kStamp, ext);
  }
  // The properties of every "exam.render.fallback" event so far.
  std::vector<json> fallback_events() const {
    std::vector<json> out;
    for (const auto& [name, props] : telemetry_test::captured_since(telemetry_state(), events_mark))
      if (name == "exam.render.fallback") out.push_back(props);
    return out;
  }
  // The process's installed analytics sink and its state.
  static telemetry::state::TelemetryState& telemetry_state() { return *telemetry_test::installed_telemetry().state; }

  std::optional<fs::path> resources;
  std::int64_t events_mark = 0;  // history rows before this test
  int next_seed = 0;
};

// The text of a PDF as pdftotext reads it.
inline std::string pdf_text(const fs::path& pdf) {
  std::string out;
  if (FILE* p = ::popen(fmt::format("pdftotext -q '{}' -", pdf.string()).c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// How many pictures a PDF's pages show, as pdfimages lists them.
inline int pdf_image_count(const fs::path& pdf) {
  int lines = 0;
  if (FILE* p = ::popen(fmt::format("pdfimages -list '{}' 2>/dev/null", pdf.string()).c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) ++lines;
    ::pclose(p);
  }
  return lines > 2 ? lines - 2 : 0;  // two header lines
}

}  // namespace lorvix::exam::render_test
