// The whole-paper render through real xelatex in the sandbox: each Typst
// decline, the fallbacks after a Typst failure, missing-question
// placeholders, kept and removed work files, the edited-source render with
// its clean-up, and the failure text of a paper TeX cannot typeset.
#include "core/base/utf8.hpp"
#include "tests/support/paper_render_fixture.hpp"

#include "app/exam/layout_template.hpp"
#include "app/render/preview.hpp"

namespace lorvix::exam::render_test {
namespace {

using test_support::names_in;
using test_support::read_bytes;
using test_support::write_bytes;

std::vector<std::string> info_messages(const logging::sink::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries())
    if (e.level == "info") out.push_back(e.msg);
  return out;
}

TEST_F(PaperRender, EachDeclineGoesToXelatexWithALogLineAndNoRecord) {
  write_bytes(user_layout_file(root, "gk"),
              R"({"paper":"a4","scenario":"gaokao-standard","defaultVariant":"student","titlePreset":"standard"})");
  write_bytes(user_layout_file(root, "raw"),
              R"({"paper":"a4","rawPreamble":"\\documentclass[a4paper, zihao=-4]{exam-zh}\n\\usepackage{lorvix-macros}"})");
  struct Case {
    std::string name;
    ExamPlanWire plan;
    RenderOpts opts;
    std::string reason;
  };
  ExamPlanWire scenario = plan_of({{"q-a", 5}});
  scenario.template_id = "gk";
  ExamPlanWire missing = plan_of({{"q-a", 5}, {"q-gone", 5}});
  ExamPlanWire compact = plan_of({{"q-a", 5}});
  compact.layout = ExamLayoutWire{"a4", "compact", false};
  ExamPlanWire raw = plan_of({{"q-a", 5}});
  raw.template_id = "raw";
  const Case cases[] = {
      {"scenario", scenario, {},
       "场景模板 scenario=gaokao-standard 本轮未支持 Typst 渲染（如 gaokao A3 双栏），旁路 XeLaTeX"},
      {"missing", missing, {.allow_missing = true},
       "卷内存在缺题（allowMissing 占位仅 XeLaTeX 支持），旁路 XeLaTeX"},
      {"title preset", compact, {},
       "卷头预设 titlePreset=compact 本轮未支持 Typst 渲染（xelatex 侧映射卷头字号档，Typst 模板未实现），旁路 XeLaTeX "
       "保证卷头 parity"},
      {"raw preamble", raw, {},
       "模板 rawPreamble 自定义 preamble 本轮未支持 Typst 渲染（xelatex 侧 verbatim 注入），旁路 XeLaTeX "
       "保证模板自定义生效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = compose(c.plan);
    logging::sink::ScopedCapture capture;
    auto r = render(id, c.opts);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(info_messages(capture), std::vector<std::string>{fmt::format("整卷 Typst 渲染旁路（exam={}）: {}", id, c.reason)});
    EXPECT_FALSE(fs::exists(output(id, "log", "typst-error")));
    EXPECT_TRUE(fallback_events().empty());
    EXPECT_NE(pdf_text(r->pdf_path).find("的值"), std::string::npos);
    if (c.name == "missing") {
      EXPECT_EQ(r->warnings, std::vector<std::string>{"[W_MISSING_QID] qid q-gone 不存在,已插占位"});
      EXPECT_NE(pdf_text(r->pdf_path).find("q-gone"), std::string::npos);  // the placeholder names it
    }
  }
}

TEST_F(PaperRender, ATypstFailureIsRecordedAndXelatexMakesThePdf) {
  write_question("q-bad", "见下图：\n\\begin{lrqtypst}\n#let broken = (\n\\end{lrqtypst}\n");
  index();
  const std::string id = compose(plan_of({{"q-a", 5}, {"q-bad", 5}}));
  logging::sink::ScopedCapture capture;
  auto r = render(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pdf_path, output(id, "pdf").string());
  EXPECT_NE(pdf_text(r->pdf_path).find("Typst 图形占位"), std::string::npos);  // the block's notice on the TeX side

  const std::string record = read_bytes(output(id, "log", "typst-error"));
  const std::string head = fmt::format("[typst fallback] 2026-01-01T00:00:00Z\nexam: {}\nengine: typst -> xelatex\nreason:\n"
                                       "[E_CMD_RENDER] Typst 编译失败: ",
                                       id);
  EXPECT_TRUE(record.starts_with(head)) << record;
  EXPECT_TRUE(record.ends_with("\n"));
  const auto seen = fallback_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], json({{"reason", "E_CMD_RENDER"}}));
  bool warned = false;
  for (const auto& e : capture.entries())
    warned |= e.level == "warn" && e.msg.starts_with(fmt::format("整卷 Typst 渲染失败，已回退 XeLaTeX（exam={}）: ", id));
  EXPECT_TRUE(warned);
  // Work files of the stamp are gone; the record stays.
  EXPECT_EQ(names_in(build_of(id)), (std::vector<std::string>{".render.lock", fmt::format("exam-{}.pdf", kStamp),
                                                              "lorvix-macros.sty",
                                                              fmt::format("typst-error-{}.log", kStamp)}));
}

TEST_F(PaperRender, ASpentTypstBudgetFallsBackToo) {
  const auto saved = lorvix::preview::budgets();
  lorvix::preview::set_budgets({.document = std::chrono::milliseconds(1), .fragment = saved.fragment});
  const std::string id = compose(plan_of({{"q-a", 5}}));
  auto r = render(id);
  lorvix::preview::set_budgets(saved);
  ASSERT_TRUE(r) << r.error();
  const std::string record = read_bytes(output(id, "log", "typst-error"));
  EXPECT_NE(record.find("document-render"), std::string::npos) << record;
}

TEST_F(PaperRender, AnUnwritableTypstPdfIsAnIoReason) {
  const std::string id = compose(plan_of({{"q-a", 5}}));
  fs::create_directories(output(id, "pdf") / "blocker");  // the PDF's name is taken by a folder
  auto r = render(id);
  EXPECT_FALSE(r);  // xelatex cannot write it either
  EXPECT_NE(read_bytes(output(id, "log", "typst-error")).find("reason:\n[E_CMD_IO] 写 Typst PDF "), std::string::npos);
  ASSERT_EQ(fallback_events().size(), 1u);
  EXPECT_EQ(fallback_events()[0], json({{"reason", "E_CMD_IO"}}));
}

TEST_F(PaperRender, XelatexEngineKeepsWorkFilesOnlyWhenAsked) {
  const std::string id = compose(plan_of({{"q-quad", 5}, {"q-b", 5}}));
  auto kept = render(id, {.keep_intermediates = true, .variant_override = "Answers_Only"},
                     render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->tex_path, output(id, "tex").string());
  EXPECT_EQ(kept->build_log_path, output(id, "log").string());
  ASSERT_TRUE(kept->tex_source);
  EXPECT_EQ(*kept->tex_source, read_bytes(output(id, "tex")));
  EXPECT_EQ(kept->tex_source->find("\\lorvixqbegin"), std::string::npos);  // answers only
  EXPECT_EQ(kept->tex_source->find("\\lorvixnotice"), std::string::npos);
  EXPECT_TRUE(fs::exists(output(id, "aux")));
  const std::string answers = pdf_text(kept->pdf_path);
  EXPECT_NE(answers.find("第 1 题（5 分）"), std::string::npos) << answers;
  EXPECT_NE(answers.find("选 A"), std::string::npos);

  auto removed = render(id, {}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->tex_path, std::nullopt);
  EXPECT_EQ(removed->tex_source, std::nullopt);
  EXPECT_EQ(removed->build_log_path, std::nullopt);
  EXPECT_EQ(names_in(build_of(id)), (std::vector<std::string>{".render.lock", fmt::format("exam-{}.pdf", kStamp),
                                                              "lorvix-macros.sty"}));
  EXPECT_TRUE(fallback_events().empty());  // the XeLaTeX setting never tries Typst
  const std::string student = pdf_text(removed->pdf_path);
  EXPECT_NE(student.find("请用黑色签字笔作答"), std::string::npos) << student;
  EXPECT_EQ(student.find("选 A"), std::string::npos);
}

// Plan texts as a teacher types them: a plain "%", "#" or "_" prints as
// itself instead of breaking the paper.
TEST_F(PaperRender, APercentSignInThePlanPrints) {
  ExamPlanWire p = plan_of({{"q-a", 5}});
  p.name = "及格率 50% 卷";
  p.notice = "满分 100% 得分";
  p.groups.front().title = "解答题 #1";
  p.groups.front().instruction = "每题 5% 的 x_1 分";
  const std::string id = compose(p);
  auto r = render(id, {}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(r) << r.error();
  const std::string text = pdf_text(r->pdf_path);
  for (const char* shown : {"及格率 50% 卷", "满分 100% 得分", "解答题 #1", "每题 5% 的 x_1 分"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
}

// Drawn shapes of a PDF that are not glyphs of its text, filled black: the
// marks exam-zh draws where a fill-in has no answer to print.
int filled_marks(const fs::path& pdf) {
  const fs::path svg = pdf.string() + ".svg";
  EXPECT_EQ(std::system(fmt::format("pdftocairo -svg '{}' '{}'", pdf.string(), svg.string()).c_str()), 0);
  const std::string drawing = read_bytes(svg);
  int n = 0;
  for (std::size_t at = drawing.find("<path style=\" stroke:none;fill-rule:nonzero;fill:rgb(0%,0%,0%)");
       at != std::string::npos; at = drawing.find("<path style=\" stroke:none;fill-rule:nonzero;fill:rgb(0%,0%,0%)", at + 1))
    ++n;
  return n;
}

// The student paper is what a student is given: a fill-in is a blank line to
// write on, a judgement keeps its bracket "（　）" to mark.
TEST_F(PaperRender, TheStudentPaperHasBlanksAndBracketsToAnswerIn) {
  test_support::write_bytes(item("q-fill"), fmt::format(
      "%%LORVIX-META v=0.1\n%% id: q-fill\n%% type: 填空题\n%% subject: 数学\n%% chapter: 代数\n%%END-META\n\n"
      "\\begin{{question}}\n方程 $2x=6$ 的解是 $x=$\\fillin[$3$]。\n\\end{{question}}\n"));
  test_support::write_bytes(item("q-judge"), fmt::format(
      "%%LORVIX-META v=0.1\n%% id: q-judge\n%% type: 判断题\n%% subject: 数学\n%% chapter: 代数\n%%END-META\n\n"
      "\\begin{{question}}\n偶数都能被二整除。\\paren[\\true]\n\\end{{question}}\n"));
  index();
  const std::string id = compose(plan_of({{"q-fill", 5}, {"q-judge", 5}}));
  auto r = render(id, {}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(r) << r.error();
  // Laid out as on the page: the bracket stands at the end of its line.
  std::string text;
  if (FILE* p = ::popen(fmt::format("pdftotext -q -layout '{}' -", r->pdf_path).c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(filled_marks(r->pdf_path), 0) << "no ▲ where the answer would be";
  const std::size_t judge = text.find("偶数都能被二整除。");
  ASSERT_NE(judge, std::string::npos) << text;
  const std::string line = text.substr(judge, text.find('\n', judge) - judge);
  const std::size_t open = line.find("（"), close = line.find("）");
  EXPECT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << line;
  EXPECT_EQ(text.find("正确"), std::string::npos) << "the judgement itself is not printed";
  EXPECT_EQ(text.find("3。"), std::string::npos) << "nor the blank's answer";
  if (const char* keep = std::getenv("LORVIX_KEEP_SCREENSHOTS"))
    (void)std::system(fmt::format("pdftoppm -png -r 80 -f 1 -l 1 -singlefile '{}' '{}/student-paper-page1'", r->pdf_path,
                                  keep).c_str());
}

TEST_F(PaperRender, APluginAddedUnknownQuestionIsAPlaceholderToo) {
  struct AddOne final : plugin::HookRunner {
    Result<json, plugin::Error> run_hooks(std::string_view, const fs::path&, const json& payload) override {
      json out = payload;
      out["groups"][0]["items"].push_back({{"qid", "q-plugin"}, {"score", 1}});
      return out;
    }
  } hooks;
  const std::string id = compose(plan_of({{"q-a", 5}}));
  auto r = render(id, {.allow_missing = true}, render_settings::RenderEngine::Typst, &hooks);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->warnings, std::vector<std::string>{"[W_MISSING_QID] 插件新增的 qid q-plugin 不存在,已插占位"});
}

TEST_F(PaperRender, EditedSourceRendersAndCleansUpItsOlderFiles) {
  const std::string id = compose(plan_of({{"q-a", 5}}));
  fs::create_directories(build_of(id));
  for (const char* old : {"advanced-20250101T000000Z.pdf", "advanced-20250101T000000Z.log", "exam-keep.pdf"})
    write_bytes(build_of(id) / old, "old");
  const std::string source =
      "\\documentclass[a4paper, zihao=-4]{exam-zh}\n\\usepackage{lorvix-macros}\n\\begin{document}\n"
      "手工修改的试卷。\n\\end{document}\n";
  auto r = render::render_exam_pdf_from_source_impl(root, resources, id, source, kRenderTime);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pdf_path, output(id, "pdf", "advanced").string());
  EXPECT_EQ(r->build_log_path, output(id, "log", "advanced").string());
  EXPECT_EQ(r->tex_source, source);
  EXPECT_NE(pdf_text(r->pdf_path).find("手工修改的试卷"), std::string::npos);
  EXPECT_EQ(names_in(build_of(id)),
            (std::vector<std::string>{".render.lock", fmt::format("advanced-{}.log", kStamp),
                                      fmt::format("advanced-{}.pdf", kStamp), "exam-keep.pdf", "lorvix-macros.sty"}));

  auto failed = render::render_exam_pdf_from_source_impl(
      root, resources, id,
      "\\documentclass{exam-zh}\n\\usepackage{lorvix-macros}\n\\begin{document}\n\\nosuchmacro\n\\end{document}\n",
      kRenderTime + 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("[E_CMD_RENDER] xelatex 编译失败（退出码 1）：\n")) << failed.error();
  EXPECT_NE(failed.error().text().find("Undefined control sequence"), std::string::npos) << failed.error();
  // The failed run's source is gone, its log stays; the earlier PDF went.
  EXPECT_EQ(names_in(build_of(id)), (std::vector<std::string>{".render.lock", "advanced-20260101T000001Z.log",
                                                              "exam-keep.pdf", "lorvix-macros.sty"}));

  // A picture named by a folder outside the library: the teacher reads why
  // first, and no package's probe stands before it.
  auto outside = render::render_exam_pdf_from_source_impl(
      root, resources, id,
      "\\documentclass{exam-zh}\n\\usepackage{lorvix-macros}\n\\usepackage{graphicx}\n"
      "\\graphicspath{{/home/teacher/pics/}}\n\\begin{document}\n\\includegraphics{fig.png}\n\\end{document}\n",
      kRenderTime + 2);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().text().starts_with(
      "[E_CMD_RENDER] xelatex 编译失败（退出码 1）：\n"
      "试卷源码引用了题库外或上级目录的文件：/home/teacher/pics/fig.png，请改用题库内的相对路径\n"))
      << outside.error();
  // Named once, though TeX tried it under a dozen extensions.
  const std::string refusal = "试卷源码引用了题库外或上级目录的文件：";
  EXPECT_EQ(outside.error().text().find(refusal, outside.error().text().find(refusal) + 1), std::string::npos)
      << outside.error();
  EXPECT_NE(outside.error().text().find("File `fig.png' not found"), std::string::npos) << outside.error();
  EXPECT_EQ(outside.error().text().find("Menlo"), std::string::npos) << outside.error();
}

// The pictures of the printed questions reach TeX, in the paper and in the
// source the teacher edits from its kept copy, in every variant; a picture
// kept once in the shared media prints under the name its question gives it.
TEST_F(PaperRender, PicturesOfThePrintedQuestionsPrint) {
  write_picture_question("q-pic");
  write_picture_question("q-shared");
  const fs::path assets = item("q-shared").parent_path() / "assets";
  const std::string hash = "7e1f00c0ffee";
  fs::create_directories(root / "shared/media/7e");
  fs::rename(assets / "fig.png", root / "shared/media/7e" / (hash + ".png"));
  write_bytes(assets / "fig.png.mediaref",
              "%%LORVIX-MEDIAREF\noriginal: fig.png\nmime: image/png\nhash: " + hash + "\nsize: 1\n");
  index();
  for (const char* variant : {"student", "answers_only", "mixed"}) {
    SCOPED_TRACE(variant);
    const std::string id = compose(plan_of({{"q-a", 5}, {"q-pic", 5}, {"q-shared", 5}}));
    auto paper = render(id, {.keep_intermediates = true, .variant_override = variant},
                        render_settings::RenderEngine::XeLaTeX);
    ASSERT_TRUE(paper) << paper.error();
    EXPECT_EQ(pdf_image_count(paper->pdf_path), std::string_view(variant) == "answers_only" ? 0 : 2);
    ASSERT_TRUE(paper->tex_source);
    auto edited = render::render_exam_pdf_from_source_impl(root, resources, id,
                                                           *paper->tex_source + "% 老师改过\n", kRenderTime + 1);
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(pdf_image_count(edited->pdf_path), pdf_image_count(paper->pdf_path));
  }
}

// A TeX error in one question of a paper is told by that question: its id,
// the line of its own source and the command TeX stopped at, in TeX's whole
// lines (none cut at 79 columns), and the message ends with its last word.
TEST_F(PaperRender, AFailedPaperNamesTheQuestionItsLineAndTheCommand) {
  for (const char* id : {"q-1", "q-2", "q-3", "q-5", "q-6"}) write_question(id, "求 $x$ 的值。");
  // Line 12 of its source: the META block, a blank line, the question's opening line, two lines of text.
  const std::string long_text = "已知函数的定义域为全体实数，且对任意实数都满足给定的关系式，试判断下列各结论中哪一个是正确的并说明";
  write_question("q-4", "第一行。\n第二行。\n" + long_text + " \\nosuchmacro{x} 其后。");
  index();
  const std::string id = compose(plan_of({{"q-1", 5}, {"q-2", 5}, {"q-3", 5}, {"q-4", 5}, {"q-5", 5}, {"q-6", 5}}));
  auto r = render(id, {}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_FALSE(r);
  const std::string text = r.error().text();
  EXPECT_TRUE(text.starts_with("[E_CMD_RENDER] xelatex 编译失败（退出码 1）：\n"
                               "题目 q-4（items/q-4.q/source.lrq 第 12 行）：Undefined control sequence. "
                               "出错的命令：\\nosuchmacro\n"))
      << text;
  // TeX's own lines follow, with what it had read when it stopped.
  EXPECT_NE(text.find("\n<recently read> \\nosuchmacro\n"), std::string::npos) << text;
  EXPECT_EQ(text, utf8::trim(text)) << "ends in blank lines";

  // An edited copy that names the question's folder by its whole path: the
  // teacher is told what to write instead, and by which question.
  write_picture_question("q-pic");
  index();
  const std::string pictured = compose(plan_of({{"q-1", 5}, {"q-pic", 5}}));
  auto kept = render(pictured, {.keep_intermediates = true}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(kept && kept->tex_source) << (kept ? "no source" : kept.error().text());
  std::string edited = *kept->tex_source;
  const std::string folder = fs::canonical(item("q-pic").parent_path()).string();
  const std::string relative = "\\graphicspath{{\\detokenize{items/q-pic.q/}}}";
  ASSERT_NE(edited.find(relative), std::string::npos);
  edited.replace(edited.find(relative), relative.size(), "\\graphicspath{{" + folder + "/}}");
  auto absolute = render::render_exam_pdf_from_source_impl(root, resources, pictured, edited, kRenderTime + 1);
  ASSERT_FALSE(absolute);
  EXPECT_NE(absolute.error().text().find(fmt::format(
                "试卷源码引用了题库外或上级目录的文件：{}/assets/fig.png，请改用题库内的相对路径", folder)),
            std::string::npos)
      << absolute.error();
  // TeX's lines whole, not broken at 79 columns.
  EXPECT_NE(absolute.error().text().find("Unable to load picture or PDF file 'assets/fig.png'."), std::string::npos)
      << absolute.error();
  EXPECT_EQ(absolute.error().text(), utf8::trim(absolute.error().text()));
}

}  // namespace
}  // namespace lorvix::exam::render_test
