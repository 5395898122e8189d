// Handout benchmark, one run: a 30-question handout rendered through the
// Typst route (record loaded and checked, questions read and translated,
// compiled, PDF written and registered) against the engine's compile of the
// same main source and question files alone. The two sides alternate call
// by call on the shared machine; the median of each counts. The synced
// write of a PDF of the same size is shown beside them: with a warm engine
// it weighs as much as the compile.
//
// bench_handout [iterations=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/exam/xelatex_route.hpp"
#include "app/handout/compose.hpp"
#include "app/handout/handout_render.hpp"
#include "app/handout/handout_typst.hpp"
#include "app/handout/manifest.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/render/preview.hpp"
#include "app/storage/library.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kQuestions = 30;
constexpr std::uint64_t kRenderTime = 1767225600;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_handout: %s\n", what.c_str());
  std::exit(1);
}

std::string qid(int i) { return fmt::format("q-{:02}", i); }

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void make_library(const fs::path& root) {
  fs::create_directories(root);
  if (!library::create_library(root, "基准库", "数学", "高中")) die("create library");
  for (int i = 1; i <= kQuestions; ++i) {
    write_file(root / "items" / (qid(i) + ".q") / "source.lrq",
               fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%% difficulty: 0.5\n"
                           "%%END-META\n\n\\begin{{question}}\n已知数列的第 ${}$ 项为 ${}$，求其前 ${}$ 项的和。\n"
                           "\\end{{question}}\n\n\\begin{{solution}}\n和为 ${}$。\n\\end{{solution}}\n",
                           qid(i), i, 2 * i, i, i * (i + 1)));
  }
  if (!scan_cmds::build_index(root)) die("scan");
}

// Ten examples with one variation each, then ten practice questions.
handout::HandoutPlanWire make_plan() {
  handout::HandoutPlanWire p{.document_kind = "handout",
                             .document_id = "bench",
                             .title = "数列求和",
                             .subject = "数学",
                             .answer_display = handout::HandoutAnswerDisplayWire::inline_,
                             .show_difficulty = true};
  p.blocks.push_back(handout::CoverBlock{"第 3 讲"});
  p.blocks.push_back(handout::HeadingBlock{1, "例题精讲"});
  for (int i = 1; i <= 20; i += 2) p.blocks.push_back(handout::ExampleBlock{qid(i), {qid(i + 1)}});
  p.blocks.push_back(handout::HeadingBlock{1, "课后练习"});
  handout::PracticeBlock practice;
  for (int i = 21; i <= kQuestions; ++i) practice.qids.push_back(qid(i));
  p.blocks.push_back(practice);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path work = fs::temp_directory_path() / fmt::format("lorvix-bench-handout-{}", ::getpid());
  make_library(work / "lib");
  const fs::path lib = fs::canonical(work / "lib");
  const auto plan = make_plan();
  if (auto composed = handout::compose_handout_impl(lib, plan, 1000); !composed) die(composed.error().text());

  const fs::path resources = fs::path(LORVIX_SOURCE_DIR) / "resources";
  const handout::HandoutRenderEnv env{.exam_resources = resources / "exam-zh",
                                      .handout_resources = resources / "handout"};
  auto template_dir = exam::render::find_template_dir(lib, env.exam_resources, exam::render::kTemplateName);
  if (!template_dir) die(template_dir.error().text());

  // The baseline's input: the main source and files the route builds.
  auto core = handout_plan::HandoutPlan::try_from(plan);
  auto index = index::Index::open(lib);
  if (!core || !index) die("plan or index");
  handout::TypstHandoutBuilder builder(*index, lib, *core);
  if (auto built = builder.build(*core); !built) die(built.error().text());
  const std::string main_source = builder.main_source();
  const std::vector<world::QuestionSource> files = builder.question_files();
  auto engine_alone = [&] {
    auto pdf = preview::render_questions_document_pdf(main_source, files, *template_dir);
    if (!pdf) die(pdf.error().to_string());
  };

  exam::pdf_preview::ExamPdfPreviewState pdfs;
  auto ours = [&] {
    auto r = handout::render_handout_pdf_impl(lib, "bench", pdfs, env, kRenderTime);
    if (!r) die(r.error().text());
    if (!r->tex_path.empty()) die("the Typst route fell back to XeLaTeX");
  };

  ours();  // warm-up: fonts and the helper
  engine_alone();
  const std::string pdf_bytes = *preview::render_questions_document_pdf(main_source, files, *template_dir);
  std::vector<double> ours_ms, base_ms, write_ms;
  for (int i = 0; i < iterations; ++i) {
    auto t = Clock::now();
    ours();
    ours_ms.push_back(ms_since(t));
    t = Clock::now();
    engine_alone();
    base_ms.push_back(ms_since(t));
    t = Clock::now();
    if (!os::atomic_write(work / "synced.pdf", pdf_bytes)) die("synced write");
    write_ms.push_back(ms_since(t));
  }
  const double a = median(ours_ms), b = median(base_ms);
  std::printf("handout of %d questions through the Typst route, %d runs\n", kQuestions, iterations);
  std::printf("  record to registered PDF: %.1f ms   engine compile alone: %.1f ms   ratio %.2f (target <= 1.30)\n", a,
              b, a / b);
  std::printf("  synced write of the %zu-byte PDF alone: %.1f ms\n", pdf_bytes.size(), median(write_ms));
  fs::remove_all(work);
  return 0;
}
