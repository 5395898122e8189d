// Budgeted compiles against the real Typst helper: what the engine may read,
// the fixed clock, the budget that kills, and the page pictures.
#include "app/render/preview.hpp"

#include <signal.h>

#include <array>
#include <cstdio>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/logging/sink.hpp"
#include "app/render/raster.hpp"
#include "tests/support/scratch.hpp"
#include "render/preview_source.hpp"

namespace lorvix::preview {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::read_bytes;
using test_support::write_bytes;

// One real picture serves as every image file in the access test, so a refused image is refused
// for its path and not for its content.
const fs::path kPicture = fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library/items/math-geo-001.q/assets/fig-triangle.png";

// Output of a shell command (poppler's tools).
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A command that cannot be started gives empty text, and so does a missing tool, since only
  // standard output is read and the exit status is dropped. The searches in the tests then fail
  // instead of passing by accident.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Leaves the PDF behind as `out.pdf`, which the pdffonts calls read afterwards, so this must run
// before them. Each call overwrites the file of the one before.
std::string pdf_text(const TempDir& tmp, const std::string& pdf) {
  write_bytes(tmp / "out.pdf", pdf);
  return run("pdftotext -enc UTF-8 -layout '" + (tmp / "out.pdf").string() + "' -");
}

bool is_png(const std::string& bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }

// Reads width and height from the header chunk: 8 signature bytes, 4 length bytes and 4 type bytes
// put the width at offset 16 and the height at 20. The input needs at least 24 bytes, so callers
// test `is_png` first.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  auto be = [&](std::size_t at) {
    // The step through uint8_t prevents sign extension where char is signed. A width of 1191 is
    // stored as 00 00 04 A7; a negative A7 would widen to FFFFFFA7 and spoil the upper bytes.
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  return {be(16), be(20)};
}

// Gives each test its own empty assets root and template directory. The helper processes and the
// budgets belong to the whole program instead, so a test that changes either must leave them
// usable for the next one.
class TypstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "root");
    fs::create_directories(tmp / "tpl");
  }
  // Runs even when an ASSERT ends the test early, so a shortened budget cannot leak into later
  // tests.
  void TearDown() override { set_budgets(Budgets{}); }

  Result<std::string, PreviewError> pdf(std::string_view main) {
    return render_document_pdf(main, tmp / "root", tmp / "tpl");
  }

  TempDir tmp;
};

TEST_F(TypstEngine, ChineseDocumentBecomesPdfWithACjkFace) {
  auto out = pdf("#set text(font: \"Noto Serif CJK SC\")\n= 期中考试\n已知函数 $f(x) = x^2$。");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_TRUE(out->starts_with("%PDF-"));
  // `pdf_text` writes the file that the next line inspects, so these two checks keep their order.
  EXPECT_NE(pdf_text(tmp, *out).find("期中考试"), std::string::npos);
  EXPECT_NE(run("pdffonts '" + (tmp / "out.pdf").string() + "'").find("CJK"), std::string::npos);
  // A fixed creation time: the same input gives the same bytes.
  EXPECT_EQ(pdf("#set text(font: \"Noto Serif CJK SC\")\n= 期中考试\n已知函数 $f(x) = x^2$。"), out);
}

TEST_F(TypstEngine, TodayIsTheFixedDate) {
  auto out = pdf("#datetime.today().display() / #datetime.today(offset: 8).display()");
  ASSERT_TRUE(out) << out.error().to_string();
  // Both dates are equal: asking for the day at an offset of 8 hours does not move it.
  EXPECT_NE(pdf_text(tmp, *out).find("2026-01-01 / 2026-01-01"), std::string::npos);
}

TEST_F(TypstEngine, EmptySourcesAreRefusedBeforeAnyWorker) {
  // Spaces, tabs and line breaks alone count as empty, not just a string of length zero.
  EXPECT_EQ(pdf(" \n\t").error().kind, PreviewError::Kind::EmptyPdfInput);
  EXPECT_EQ(render_fragment("  \n", tmp / "root", tmp / "tpl").error().kind, PreviewError::Kind::EmptyFragment);
}

TEST_F(TypstEngine, CompileErrorsCarryTheDiagnosticsWithoutTheWorkspace) {
  // The first line holds the faulty addition, the second the call that triggers it, and the third
  // adds a warning to the same compile.
  auto out = pdf("#let f(x) = x + \"a\"\n中文 #f(1)\n#text(font: \"No Such Face\")[x]");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PreviewError::Kind::CompileFailed);
  const std::string text = out.error().to_string();
  EXPECT_TRUE(text.starts_with("Typst 预览编译失败：error: cannot add integer and string\n  --> /lorvix-spike/main.typ:1:13"))
      << text;
  // Columns count characters, not bytes: `f` is the 5th character of the second line, while in
  // UTF-8 the two Chinese characters before it would make it byte 9.
  EXPECT_NE(text.find("trace: while calling f (/lorvix-spike/main.typ:2:5)"), std::string::npos) << text;
  // Warnings (the unknown font) are not part of the error.
  EXPECT_EQ(text.find("font"), std::string::npos) << text;
  EXPECT_EQ(text.find("/proc/"), std::string::npos) << text;
}

TEST_F(TypstEngine, MissingFontIsOnlyALoggedWarning) {
  // Must exist before the compile, as it collects what is logged during its lifetime.
  logging::sink::ScopedCapture cap;
  EXPECT_TRUE(pdf("#text(font: \"No Such Face\")[x]"));
  bool logged = false;
  // The expected message has the font name in lower case, although the source spells it with
  // capitals.
  for (const auto& e : cap.entries())
    logged = logged || (e.level == "warn" && e.msg.find("unknown font family: no such face") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST_F(TypstEngine, AMissingHelperIsAClearCompileFailure) {
  ::setenv("LORVIX_TYPST_WORKER_DIR", (tmp / "no-helper").c_str(), 1);
  // The variable is unset right after this call and before any assertion, so a failing one cannot
  // leave it set for other tests.
  auto out = pdf("x");
  ::unsetenv("LORVIX_TYPST_WORKER_DIR");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Typst 预览编译失败：找不到 Typst 辅助程序 " + (tmp / "no-helper/worker.mjs").string());
  // The earlier failure must not stick: once the variable is gone, the next compile finds its
  // helper again.
  EXPECT_TRUE(pdf("x"));
}

TEST_F(TypstEngine, MissingDirectoriesAreWorldErrors) {
  // The world is built on the worker before anything compiles, so a bad directory comes back as
  // CompileFailed and not as an exception.
  auto out = render_document_pdf("x", tmp / "nope", tmp / "tpl");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PreviewError::Kind::CompileFailed);
  EXPECT_TRUE(out.error().to_string().starts_with("Typst 预览编译失败：读取assets 根目录 ")) << out.error().to_string();
  // A path that exists but is a plain file takes a different branch from a missing one and has its
  // own message.
  write_bytes(tmp / "file", "x");
  auto not_dir = render_questions_document_pdf("x", {}, tmp / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_NE(not_dir.error().to_string().find("assets 根目录不是目录: "), std::string::npos);
}

// What a question file may read: its own assets and the shared root, only
// by a name it spells out, never through "..", a link or another question.
TEST_F(TypstEngine, QuestionsSeeOnlyTheFilesTheyName) {
  fs::create_directories(tmp / "q1/assets");
  fs::create_directories(tmp / "q2/assets");
  fs::copy_file(kPicture, tmp / "q1/assets/a.png");
  // Lies next to the question's assets directory, not in it; the case with `..` aims at this file.
  fs::copy_file(kPicture, tmp / "q1/secret.png");
  fs::copy_file(kPicture, tmp / "q2/assets/b.png");
  fs::copy_file(kPicture, tmp / "outside.png");
  // The shared root appears to the engine as `/assets/`, so this file is `/assets/r.png` there.
  fs::copy_file(kPicture, tmp / "root/r.png");
  // The link itself sits in the allowed directory while its target lies outside.
  fs::create_symlink(tmp / "outside.png", tmp / "q1/assets/link.png");
  const std::string q2 = "/lorvix-spike/questions/" + world::encoded_question_id("q2");

  struct Case {
    std::string body;
    bool found;
  };
  // In order: an own asset, a shared asset, a step out of the assets directory, a link, the other
  // question's asset by relative and by absolute path, a name put together at run time, and a
  // picture that only the other question has. The seventh names a file that exists and is q1's
  // own; it fails only because the full name is not spelled out.
  const Case cases[] = {
      {"#image(\"assets/a.png\", width: 1cm)", true},
      {"#image(\"/assets/r.png\", width: 1cm)", true},
      {"#image(\"assets/../secret.png\")", false},
      {"#image(\"assets/link.png\")", false},
      {"#image(\"../" + world::encoded_question_id("q2") + "/assets/b.png\")", false},
      {"#image(\"" + q2 + "/assets/b.png\")", false},
      {"#image(\"assets/\" + \"a.png\")", false},
      {"#image(\"assets/b.png\")", false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the sources are moved into the render below.
    auto q1 = world::QuestionSource::create("q1", c.body);
    auto q2s = world::QuestionSource::create("q2", "二");
    ASSERT_TRUE(q1 && q2s);
    std::vector<world::QuestionSource> qs{std::move(*q1).with_assets_dir(tmp / "q1/assets"),
                                          std::move(*q2s).with_assets_dir(tmp / "q2/assets")};
    // Both questions are included, so q2 and its picture really are part of the compile when q1
    // reaches for them.
    std::string main = "#include \"" + *world::question_virtual_path("q1") + "\"\n#include \"" +
                       *world::question_virtual_path("q2") + "\"";
    auto out = render_questions_document_pdf(main, std::move(qs), tmp / "root");
    if (c.found) {
      EXPECT_TRUE(out) << c.body << ": " << out.error().to_string();
    } else {
      ASSERT_FALSE(out) << c.body;
      // The reason is checked as well, so that an unrelated compile error does not count as a
      // refusal.
      EXPECT_NE(out.error().to_string().find("not found"), std::string::npos) << c.body << ": " << out.error().to_string();
    }
  }
  // The main file lies in /lorvix-spike/: its relative assets/… is not the root.
  EXPECT_TRUE(pdf("#image(\"/assets/r.png\", width: 1cm)"));
  EXPECT_FALSE(pdf("#image(\"assets/r.png\")"));
}

// No code of a question reads the text of another source of the paper, by
// any road the engine offers: an alias, the standard module, evaluated code,
// a data loader, an attachment, or a module of its own assets.
TEST_F(TypstEngine, QuestionsReadNoOtherSource) {
  fs::create_directories(tmp / "q1/assets");
  // Gives `read` another name inside a module that q1 may legitimately import; the last case calls
  // it from there.
  write_bytes(tmp / "q1/assets/reader.typ", "#let r = read\n");
  const std::string secret = "SECRET-OF-Q2";
  const std::string body = "/lorvix-spike/questions/" + world::encoded_question_id("q2") + "/body.typ";
  const std::string relative = "../" + world::encoded_question_id("q2") + "/body.typ";
  // `#panic` puts whatever was read into the error text, and the attachment would carry it into
  // the PDF, so a successful read has a way to show up in the result.
  const std::string cases[] = {
      "#let r = read\n#panic(r(\"" + relative + "\"))",
      "#panic(std.read(\"" + body + "\"))",
      "#panic(eval(\"read(\\\"" + body + "\\\")\"))",
      "#panic(csv(\"" + relative + "\"))",
      "#pdf.attach(\"" + relative + "\")",
      "#import \"assets/reader.typ\": r\n#panic(r(\"" + relative + "\"))",
  };
  for (const auto& code : cases) {
    SCOPED_TRACE(code);
    auto q1 = world::QuestionSource::create("q1", code);
    auto q2 = world::QuestionSource::create("q2", secret);
    ASSERT_TRUE(q1 && q2);
    // q2 is part of the world but gets no assets directory; only its source text matters here.
    std::vector<world::QuestionSource> qs{std::move(*q1).with_assets_dir(tmp / "q1/assets"), std::move(*q2)};
    // The main file includes q1 alone. The secret is therefore never printed by the paper itself,
    // and finding it means that q1 obtained it.
    auto out = render_questions_document_pdf("#include \"" + *world::question_virtual_path("q1") + "\"", std::move(qs),
                                             tmp / "root");
    // Either outcome is accepted, because some of these calls may fail and others may compile;
    // only the appearance of the secret text is an error.
    if (out) EXPECT_EQ(out->find(secret), std::string::npos);
    else EXPECT_EQ(out.error().to_string().find(secret), std::string::npos) << out.error().to_string();
  }
}

TEST_F(TypstEngine, AHelperThatDiesAtOnceIsAnErrorNotOurCrash) {
  ::setenv("LORVIX_NODE", "/bin/false", 1);
  // 4 << 20 is 4,194,304 characters. `/bin/false` exits without reading, and a write to a pipe
  // with no reader raises SIGPIPE, whose default action would end the test program.
  auto out = pdf(std::string(4 << 20, 'x'));  // larger than a pipe holds
  ::unsetenv("LORVIX_NODE");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().to_string().starts_with("Typst 预览编译失败：Typst 辅助进程无法启动（")) << out.error().to_string();
}

TEST_F(TypstEngine, DuplicateQuestionIdsAreRefused) {
  // The bodies differ and the main file includes neither, so the refusal rests on the shared ID
  // alone.
  std::vector<world::QuestionSource> qs{*world::QuestionSource::create("q1", "a"),
                                        *world::QuestionSource::create("q1", "b")};
  auto out = render_questions_document_pdf("x", std::move(qs), tmp / "root");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Typst 预览编译失败：题目 ID 重复：q1");
}

TEST_F(TypstEngine, AnEndlessScriptIsKilledWithItsHelper) {
  ASSERT_TRUE(pdf("warm"));  // leaves one idle helper
  // The pid is noted while the helper is idle, so that its end can be checked after the budget is
  // spent.
  auto before = typst_helper::live_helper_pids();
  ASSERT_EQ(before.size(), 1u);

  set_budgets(Budgets{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  const auto start = Clock::now();
  // 100,000 x 100,000 rounds are ten billion steps, far more than 1.5 seconds allow.
  auto out = pdf("#for i in range(100000) { for j in range(100000) { } }");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Typst 片段 document-render 阶段（编译/光栅化）超出 1500ms 执行预算（题面脚本可能存在失控循环，已放弃等待）");
  // Leaves 2.5 seconds above the budget for the kill and the cleanup, yet stays well below the
  // default budget of 60 seconds.
  EXPECT_LT(took, std::chrono::seconds(4));
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
  // the check also needs the helper to have been reaped.
  EXPECT_NE(::kill(before[0], 0), 0) << "the helper of the endless compile still runs";
  EXPECT_EQ(live_workers(), 0u);

  // Back to the full budget before the next compile, which can no longer use the killed helper.
  set_budgets(Budgets{});
  EXPECT_TRUE(pdf("after"));
}

TEST_F(TypstEngine, AMemoryBombIsAnErrorNotACrash) {
  // 400 million elements, each mapped to a pair, exhaust the helper's memory. The kind checked
  // below separates this from a spent budget.
  auto out = pdf("#let a = range(400000000).map(x => (x, x))\n#a.len()");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PreviewError::Kind::WorkerAborted) << out.error().to_string();
  EXPECT_TRUE(pdf("after"));
}

// Needs no engine: the jobs only block on latches, which fills the worker limit at a known moment.
TEST(CompileWorkers, ANinthConcurrentCompileIsRefusedAtOnce) {
  std::latch release(1);
  std::latch started(8);
  std::vector<std::thread> busy;
  // Each job reports that it is running and then keeps its worker until the test releases it.
  std::function<Result<int, PreviewError>(Clock::time_point)> hold = [&](Clock::time_point) -> Result<int, PreviewError> {
    started.count_down();
    release.wait();
    return 1;
  };
  for (int i = 0; i < 8; ++i)
    busy.emplace_back([&] { EXPECT_EQ(run_with_budget<int>("document-render", std::chrono::seconds(30), hold), 1); });
  // Waits until all eight jobs are inside their workers; without this the ninth call could still
  // find a free place.
  started.wait();
  const auto start = Clock::now();
  auto refused = run_with_budget<int>("fragment-render", std::chrono::seconds(30), hold);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PreviewError::Kind::BudgetExceeded);
  EXPECT_EQ(refused.error().subject, "fragment-render");
  // The error carries the requested budget in milliseconds, 30 s as 30000, although the call was
  // refused without spending it.
  EXPECT_EQ(refused.error().number, 30000u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  release.count_down();
  for (auto& t : busy) t.join();
  // A worker has stopped counting by the time its `run_with_budget` returns, so after the joins
  // the count is zero.
  EXPECT_EQ(live_workers(), 0u);
  std::function<Result<int, PreviewError>(Clock::time_point)> quick = [](Clock::time_point) -> Result<int, PreviewError> {
    return 2;
  };
  // The places are usable again, not merely counted as free.
  EXPECT_EQ(run_with_budget<int>("document-render", std::chrono::seconds(1), quick), 2);
}

TEST(CompileWorkers, AJobThatThrowsIsAnAbortedWorker) {
  std::function<Result<int, PreviewError>(Clock::time_point)> boom = [](Clock::time_point) -> Result<int, PreviewError> {
    // An exception leaving a thread's function would end the whole program. The exact message
    // compared below does not contain the exception's own text.
    throw std::runtime_error("x");
  };
  auto out = run_with_budget<int>("document-render", std::chrono::seconds(5), boom);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Typst 预览 document-render 阶段发生内部 panic（已隔离）：编译工作线程提前终止（未捕获 panic）");
}

// Three A4 pages; `middle` is the text of page 2.
std::string three_pages(std::string_view middle) {
  // The explicit page breaks pin each part to its page, so a short change to `middle` alters page
  // 2 and leaves the content of the others as it was.
  return "#set page(paper: \"a4\")\n= 一\n#pagebreak()\n" + std::string(middle) + "\n#pagebreak()\n= 三";
}

TEST_F(TypstEngine, PreviewRedrawsFromTheFirstChangedPageOn) {
  // Starts empty and is passed to every render below, each of which compares with the list left by
  // the last successful one.
  std::vector<PageHash> hashes;
  auto first = render_preview_source(three_pages("= 二"), {}, tmp / "root", tmp / "tpl", hashes);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->pages.size(), 3u);
  ASSERT_EQ(hashes.size(), 3u);
  for (const auto& p : first->pages) {
    EXPECT_FALSE(p.reused);
    ASSERT_TRUE(p.png && is_png(*p.png));
    EXPECT_EQ(png_size(*p.png), std::make_pair(1191u, 1684u));  // A4 at 2 px/pt
  }

  auto same = render_preview_source(three_pages("= 二"), {}, tmp / "root", tmp / "tpl", hashes);
  ASSERT_TRUE(same);
  // A reused page carries no picture; the caller is expected to keep the one it already has.
  for (const auto& p : same->pages) EXPECT_TRUE(p.reused && !p.png) << p.index;

  // Copied because the next render replaces `hashes`.
  const auto kept = hashes;
  auto changed = render_preview_source(three_pages("= 二改"), {}, tmp / "root", tmp / "tpl", hashes);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->pages[0].reused);
  EXPECT_FALSE(changed->pages[1].reused);
  EXPECT_FALSE(changed->pages[2].reused);  // equal to before, but after the change
  EXPECT_TRUE(changed->pages[2].png);
  EXPECT_EQ(hashes[0], kept[0]);
  EXPECT_NE(hashes[1], kept[1]);
  // The last page's hash did not change, which shows that it was redrawn because of its position
  // after page 2.
  EXPECT_EQ(hashes[2], kept[2]);

  // A failed render leaves the caller's list as it was.
  const auto before_failure = hashes;
  EXPECT_FALSE(render_preview_source("#nope", {}, tmp / "root", tmp / "tpl", hashes));
  EXPECT_EQ(hashes, before_failure);
}

TEST_F(TypstEngine, FragmentGivesItsFirstPageAtFragmentResolution) {
  // The box and the 4 pt margins on each side give a page of 108 x 58 pt, or about 224.6 x 120.6
  // pixels at 2.08 per point. The tolerance below leaves room for rounding to whole pixels.
  auto png = render_fragment("#box(width: 100pt, height: 50pt)\n#pagebreak()\nsecond", tmp / "root", tmp / "tpl");
  ASSERT_TRUE(png) << png.error().to_string();
  ASSERT_TRUE(is_png(*png));
  auto [w, h] = png_size(*png);
  EXPECT_NEAR(w, 108 * 2.08, 1.5);
  EXPECT_NEAR(h, 58 * 2.08, 1.5);
}

TEST_F(TypstEngine, TheBuiltInTemplateCompiles) {
  for (bool sealline : {false, true}) {
    // The values are inserted as Typst code, which is why they bring their own brackets or quotes.
    auto main = fill_exam_template_with_layout("[期中考试]", "[数学]", "\"100\"", "\"120\"", "第一题", "#grid()",
                                               TypstPageLayout{"a4", "5", sealline});
    ASSERT_TRUE(main);
    auto out = pdf(*main);
    ASSERT_TRUE(out) << out.error().to_string();
    std::string text = pdf_text(tmp, *out);
    EXPECT_NE(text.find("期中考试"), std::string::npos);
    // pdftotext may put spaces between characters to keep the layout, which would break the
    // searches for whole phrases.
    std::erase(text, ' ');
    EXPECT_NE(text.find("第1页/共1页"), std::string::npos) << text;
    // Compares two truth values, so the text must be present with the seal line and absent without
    // it.
    EXPECT_EQ(text.find("装订线") != std::string::npos, sealline) << text;
  }
}

}  // namespace
}  // namespace lorvix::preview

namespace lorvix::preview {
namespace {

const fs::path kSample = fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library";

PreviewQuestion sample(const std::string& id, std::int32_t spacing_mm) {
  const fs::path dir = kSample / "items" / (id + ".q");
  std::optional<fs::path> assets;
  // The assets directory is passed on only when it exists, since not every question needs one.
  if (fs::exists(dir / "assets")) assets = dir / "assets";
  return PreviewQuestion{id, read_bytes(dir / "source.lrq"), assets, 5, spacing_mm};
}

// Three sample questions, each pushed onto a page of its own.
PreviewDocument sample_exam() {
  PreviewDocument d;
  d.title = "高一物理与数学练习";
  d.subject = "综合";
  d.total_score = 15;
  d.duration_min = 40;
  d.variant = PreviewVariant::Teacher;
  // The 240 mm of spacing pushes the next question to a new page; the last one has 0 because
  // nothing follows it.
  d.groups.push_back(PreviewGroup{"一、选择题",
                                  {sample("phy-mech-003", 240), sample("math-seq-001", 240), sample("chn-poem-002", 0)},
                                  std::nullopt});
  return d;
}

TEST_F(TypstEngine, SampleExamBecomesPdfAndPreviewPages) {
  auto built = build_preview_source(sample_exam());
  ASSERT_TRUE(built) << built.error().to_string();
  // The sources are copied out of `built`, and the sample library serves as both assets root and
  // template directory.
  auto pdf = render_questions_document_pdf(built->first, built->second, kSample);
  ASSERT_TRUE(pdf) << pdf.error().to_string();
  std::string text = pdf_text(tmp, *pdf);
  std::erase(text, ' ');
  EXPECT_NE(text.find("高一物理与数学练习"), std::string::npos) << text;
  EXPECT_NE(text.find("刹车后"), std::string::npos) << text;
  // A face that carries the Chinese text: one beyond the engine's Latin and math fonts.
  const std::string fonts = run("pdffonts '" + (tmp / "out.pdf").string() + "'");
  bool chinese_face = false;
  // Walks the pdffonts table line by line; `nl` is the end of the current line, and text after the
  // last line break is ignored.
  for (std::size_t at = 0, nl; (nl = fonts.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line(fonts.data() + at, nl - at);
    // An embedded subset font has a tag and a plus sign before its name, so requiring `+` also
    // skips the table's heading lines.
    if (line.find('+') != std::string_view::npos && line.find("Libertinus") == std::string_view::npos &&
        line.find("NewCM") == std::string_view::npos)
      chinese_face = true;
  }
  EXPECT_TRUE(chinese_face) << fonts;

  std::vector<PageHash> hashes;
  auto first = render_preview(sample_exam(), kSample, kSample, hashes);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_GE(first->pages.size(), 3u);
  for (const auto& p : first->pages) EXPECT_TRUE(!p.reused && p.png && is_png(*p.png));
  // With this variable set to an existing directory, the pictures are kept there for viewing,
  // named from `page-0.png` on. Every page has a picture at this point because the list of hashes
  // was empty.
  if (const char* keep = std::getenv("LORVIX_TEST_KEEP_PAGES")) {
    for (const auto& p : first->pages) write_bytes(fs::path(keep) / fmt::format("page-{}.png", p.index), *p.png);
  }

  auto again = render_preview(sample_exam(), kSample, kSample, hashes);
  ASSERT_TRUE(again);
  for (const auto& p : again->pages) EXPECT_TRUE(p.reused && !p.png) << p.index;

  PreviewDocument changed = sample_exam();
  changed.groups[0].questions[1].score = 7;  // its header sits on page 2
  auto redrawn = render_preview(changed, kSample, kSample, hashes);
  ASSERT_TRUE(redrawn);
  EXPECT_TRUE(redrawn->pages[0].reused);
  // Pages are only required to be redrawn from index 1 on; their number is left open, as it
  // depends on the layout.
  for (std::size_t i = 1; i < redrawn->pages.size(); ++i) EXPECT_TRUE(!redrawn->pages[i].reused && redrawn->pages[i].png);
}

TEST_F(TypstEngine, ALoopingPassthroughBlockRunsOutOfBudget) {
  PreviewDocument d = sample_exam();
  // Replaces the first question's source with one whose passthrough block loops 9999 x 9999 x 9999
  // times, about a trillion rounds. The loop thus arrives through question text and not through
  // the main file.
  d.groups[0].questions[0].source =
      "%%LORVIX-META v=0.1\n%% id: loop-1\n%% type: 解答题\n%%END-META\n\n\\begin{question}\n看图\n"
      "\\begin{lrqtypst}\n#for a in range(9999) { for b in range(9999) { for c in range(9999) { } } }\n\\end{lrqtypst}\n"
      "\\end{question}\n\n\\begin{solution}\n无\n\\end{solution}\n";
  // The 2 seconds cover building the source as well as compiling it.
  set_budgets(Budgets{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  std::vector<PageHash> hashes;
  const auto start = Clock::now();
  auto out = render_preview(d, kSample, kSample, hashes);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PreviewError::Kind::BudgetExceeded) << out.error().to_string();
  EXPECT_EQ(out.error().subject, "document-render");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // The killed helper is not replaced in advance, so none is alive until the next compile.
  EXPECT_TRUE(typst_helper::live_helper_pids().empty());
  // The list began empty and a failed render does not write to it.
  EXPECT_TRUE(hashes.empty());
  set_budgets(Budgets{});
  // The next render works under the full budget, so the killed compile leaves no lasting damage.
  EXPECT_TRUE(render_preview(sample_exam(), kSample, kSample, hashes));
}

}  // namespace
}  // namespace lorvix::preview
