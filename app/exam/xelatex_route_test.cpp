// The XeLaTeX route's pieces without TeX: where the template is found, the
// macro package copies, the environment, the work-file clean-ups, and the
// pass logic and failure texts of the run, driven by a shell script that
// plays xelatex (real processes through the tool runner).
#include "app/exam/xelatex_route.hpp"

#include <cstdlib>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/exam/tex_expand.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::exam::render {
namespace {

using namespace std::chrono_literals;
using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

struct EnvVar {
  EnvVar(const char* name, std::optional<std::string> value) : name(name) {
    if (const char* old = std::getenv(name)) saved = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (saved) ::setenv(name, saved->c_str(), 1);
    else ::unsetenv(name);
  }
  const char* name;
  std::optional<std::string> saved;
};

TEST(TemplateDir, CandidatesInOrder) {
  TempDir dir;
  const fs::path root = dir / "lib";
  const fs::path own = root / ".templates" / "exam-zh" / "default";
  const fs::path res = dir / "res";
  const fs::path env = dir / "env";
  {
    EnvVar unset("LORVIX_EXAM_ZH", std::nullopt);
    EXPECT_EQ(find_template_dir(root, std::nullopt, "default").error(),
              fmt::format("[E_CMD_NO_TEMPLATE] 找不到 exam-zh 模板 'default',已查找:\n  - {}", own.string()));
  }
  EnvVar set("LORVIX_EXAM_ZH", env.string());
  EXPECT_EQ(find_template_dir(root, res, "default").error(),
            fmt::format("[E_CMD_NO_TEMPLATE] 找不到 exam-zh 模板 'default',已查找:\n  - {}\n  - {}\n  - {}",
                        own.string(), (res / "default").string(), (env / "default").string()));
  fs::create_directories(env / "default");  // no class needed outside the library
  EXPECT_EQ(*find_template_dir(root, res, "default"), env / "default");
  fs::create_directories(res / "default");
  EXPECT_EQ(*find_template_dir(root, res, "default"), res / "default");
  fs::create_directories(own);  // the library's folder counts only with the class in it
  EXPECT_EQ(*find_template_dir(root, res, "default"), res / "default");
  write_bytes(own / "exam-zh.cls", "");
  EXPECT_EQ(*find_template_dir(root, res, "default"), own);
}

// The library's template folder is shown to TeX whole: one that is a link,
// or reached through one, is refused rather than passed over.
TEST(TemplateDir, ALinkOnTheWayIsRefused) {
  TempDir dir;
  const fs::path root = dir / "lib";
  const fs::path templates = root / ".templates";
  const fs::path own = templates / "exam-zh" / "default";
  const fs::path elsewhere = root / "items" / "dressed";
  write_bytes(root / "exam-zh.cls", "");
  write_bytes(elsewhere / "exam-zh" / "default" / "exam-zh.cls", "");
  struct Case {
    const char* name;
    fs::path link, target;
  };
  const Case cases[] = {{"the template folder", own, root},
                        {"the class's folder", templates / "exam-zh", elsewhere / "exam-zh"},
                        {"the templates folder", templates, elsewhere}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(templates);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    auto found = find_template_dir(root, dir / "res", "default");
    if (found) {
      ADD_FAILURE() << "taken: " << *found;
      continue;
    }
    EXPECT_EQ(found.error(),
              fmt::format("[E_CMD_NO_TEMPLATE] 题库的试卷模板文件夹 {} 是一个链接或指向 .templates 以外，"
                          "为保护题库不予使用；请把它换成普通文件夹",
                          own.string()));
  }
  fs::remove_all(templates);
  write_bytes(own / "exam-zh.cls", "");
  EXPECT_EQ(*find_template_dir(root, std::nullopt, "default"), own);
}

TEST(LorvixMacros, CopiedIntoTheLibraryOnceAndStagedForEachRun) {
  TempDir dir;
  const fs::path root = dir / "lib";
  const fs::path tpl = dir / "tpl";
  fs::create_directories(tpl);
  EXPECT_EQ(ensure_lorvix_macros(root, tpl).error(),
            fmt::format("[E_CMD_NO_TEMPLATE] lorvix-macros.sty 在模板目录中不存在: {}", (tpl / kMacrosFile).string()));
  write_bytes(tpl / kMacrosFile, "v1");
  ASSERT_TRUE(ensure_lorvix_macros(root, tpl));
  const fs::path copy = root / ".templates" / "exam-zh" / "default" / kMacrosFile;
  EXPECT_EQ(read_bytes(copy), "v1");
  write_bytes(tpl / kMacrosFile, "v2");
  ASSERT_TRUE(ensure_lorvix_macros(root, tpl));
  EXPECT_EQ(read_bytes(copy), "v1");  // never overwritten

  const fs::path build = dir / "build";
  fs::create_directories(build);
  write_bytes(build / kMacrosFile, "old");
  auto staged = stage_lorvix_macros_for_xelatex(build, tpl);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(read_bytes(*staged), "v2");
}

TEST(XelatexEnv, TexInputsSearchBuildTemplateAndLibraryThenTheDefaults) {
  const auto env = build_xelatex_env();
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), std::make_pair(std::string("TEXINPUTS"),
                                       std::string("/lorvix/build:/lorvix/template:/lorvix/library:")));
  EXPECT_EQ(env[2], std::make_pair(std::string("TEXMFHOME"), std::string("/lorvix/build")));
}

// A document as the expansion writes it: each text in its question's
// graphics wrapper.
std::string document_of(const fs::path& root, const std::vector<std::pair<fs::path, std::string>>& printed) {
  std::string doc = "\\documentclass{exam-zh}\n\\begin{document}\n";
  for (const auto& [source, text] : printed) {
    auto wrapped = with_question_graphics(root, source, text);
    EXPECT_TRUE(wrapped) << wrapped.error();
    if (wrapped) doc += *wrapped;
  }
  return doc + "\\end{document}\n";
}

// What a run shows: "<inside> <- <host>" (host relative to the library), or
// "<inside> (writable)".
std::vector<std::string> shown(const fs::path& root, const std::vector<sandbox::Mount>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts)
    out.push_back(m.writable ? m.inside.string() + " (writable)"
                             : fmt::format("{} <- {}", m.inside.string(), m.host.lexically_relative(root).string()));
  return out;
}

// The library as a paper's run sees it: of each printed question only the
// pictures its printed text names, never its source or its folder, so
// nothing of a question beside a loose one either; a shared picture is its
// object under the question's name for it.
TEST(XelatexEnv, TheRunSeesOnlyThePicturesThePrintedTextsName) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string hash = "9a0b1c2d3e4f";
  for (const char* file : {"items/a.q/source.lrq", "items/a.q/assets/fig.png", "items/a.q/assets/unnamed.png",
                           "items/a.q/assets/answer.png", "items/b.q/source.lrq", "items/b.q/assets/fig.png",
                           "items/c.q/source.lrq", "items/c.q/assets/fig.png", "items/x.lrq", "items/x-fig.png",
                           "items/neighbour.lrq", "old/unit/x.lrq", "old/unit/plot.pdf", "old/y.lrq"})
    write_bytes(root / file, "x");
  write_bytes(root / "items/a.q/assets/shared.png.mediaref",
              "%%LORVIX-MEDIAREF\noriginal: shared.png\nmime: image/png\nhash: " + hash + "\nsize: 3\n");
  write_bytes(root / "shared/media/9a" / (hash + ".png"), "png");
  write_bytes(root / "shared/media/9a/other.png", "not named");
  TempDir outside;
  write_bytes(outside / "w.lrq", "outside");
  write_bytes(outside / "fig.png", "outside");
  fs::create_directory_symlink(outside.path(), root / "items/link.q");

  const std::vector<std::pair<fs::path, std::string>> printed{
      {root / "items/a.q/source.lrq",
       "\\includegraphics{assets/fig.png} \\includegraphics[width=2cm]{assets/shared.png} "
       "\\includegraphics{source.lrq}"},
      {root / "items/b.q/source.lrq",
       "\\includegraphics{assets/fig.png} \\includegraphics{../a.q/assets/unnamed.png} "
       "% \\includegraphics{assets/commented.png}\n"},
      // A loose question names its own picture, another question's and files that are no pictures.
      {root / "items/x.lrq",
       "\\includegraphics{x-fig.png} \\includegraphics{c.q/assets/fig.png} \\includegraphics{neighbour.lrq} "
       "\\includegraphics{c.q/source.lrq}"},
      {root / "old/unit/x.lrq", "\\includegraphics{plot}"},
      {root / "old/y.lrq", "its folder holds the nested one"},
      {root / "items/link.q/w.lrq", "\\includegraphics{fig.png}"},
      // A question that is not printed, though the document wraps it.
      {root / "items/c.q/source.lrq", "\\includegraphics{assets/fig.png}"},
  };
  std::string doc = document_of(root, printed);
  doc += "\\includegraphics{items/a.q/assets/unnamed.png}\n";  // after every wrapper, in no question's folder
  const auto mounts = question_mounts(root,
                                      {root / "items/b.q/source.lrq", root / "items/a.q/source.lrq",
                                       root / "items/x.lrq", root / "old/unit/x.lrq", root / "old/y.lrq",
                                       root / "items/link.q/w.lrq", root / "items/a.q/source.lrq"},
                                      doc);
  EXPECT_EQ(shown(root, mounts), (std::vector<std::string>{
                                     "/lorvix/library/items/a.q/assets/fig.png <- items/a.q/assets/fig.png",
                                     "/lorvix/library/items/a.q/assets/shared.png <- shared/media/9a/" + hash + ".png",
                                     "/lorvix/library/items/b.q/assets/fig.png <- items/b.q/assets/fig.png",
                                     "/lorvix/library/items/c.q/assets/fig.png <- items/c.q/assets/fig.png",
                                     "/lorvix/library/items/x-fig.png <- items/x-fig.png",
                                     "/lorvix/library/old/unit/plot.pdf <- old/unit/plot.pdf",
                                 }));
}

// A question at the library's root, or in a dot folder, beside what no
// paper may carry: the run sees the pictures its text names, each at its
// library path, and nothing that hides behind a dot or leads away.
TEST(XelatexEnv, ALooseQuestionShowsOnlyThePicturesItNames) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string hash = "5c6d7e8f9a0b";
  write_bytes(root / "tone.png.mediaref",
              "%%LORVIX-MEDIAREF\noriginal: tone.png\nmime: image/png\nhash: " + hash + "\nsize: 3\n");
  write_bytes(root / "shared/media/5c" / (hash + ".png"), "png");
  for (const char* file : {"fig.png", "assets/b.jpg", "plot.pdf", "commented.png", "notes.txt", ".index/x/exam.pdf",
                           "items/a.q/assets/pic.png", "items/c.q/assets/pic.png", "unnamed.png", ".hidden/z.png",
                           ".hidden/other.png"})
    write_bytes(root / file, "x");
  write_bytes(root / "items/a.q/source.lrq", "a");
  write_bytes(root / "items/c.q/source.lrq", "c, not printed");
  TempDir outside;
  write_bytes(outside / "out.png", "outside");
  fs::create_symlink(outside / "out.png", root / "away.png");
  fs::create_symlink(root / ".index/x/exam.pdf", root / "paper.pdf");
  const std::string doc = document_of(
      root, {{root / "top.lrq",
              "\\includegraphics{fig.png} \\includegraphics[width=2cm]{ assets\\b.jpg } \\includegraphics{plot}\n"
              "% \\includegraphics{commented.png}\n"
              "\\includegraphics{notes.txt} \\includegraphics{.index/x/exam.pdf} \\includegraphics{../out.png}\n"
              "\\includegraphics{/etc/x.png} \\includegraphics{away.png} \\includegraphics{paper.pdf}\n"
              "\\includegraphics{items/c.q/assets/pic.png}\n"
              "\\includegraphics{tone.png} \\includegraphics{missing.png} \\includegraphics{items/c.q/source.lrq}\n"},
             {root / ".hidden/z.lrq", "\\includegraphics{z.png}"},
             {root / "items/a.q/source.lrq", "a"}});
  const auto mounts =
      question_mounts(root, {root / "top.lrq", root / ".hidden/z.lrq", root / "items/a.q/source.lrq"}, doc);
  EXPECT_EQ(shown(root, mounts),
            (std::vector<std::string>{"/lorvix/library/.hidden/z.png <- .hidden/z.png",
                                      "/lorvix/library/assets/b.jpg <- assets/b.jpg",
                                      "/lorvix/library/fig.png <- fig.png",
                                      "/lorvix/library/items/c.q/assets/pic.png <- items/c.q/assets/pic.png",
                                      "/lorvix/library/plot.pdf <- plot.pdf",
                                      "/lorvix/library/tone.png <- shared/media/5c/" + hash + ".png"}));
}

TEST(Cleanups, OnlyTheirOwnFilesGo) {
  TempDir dir;
  for (const char* name : {"exam-S.tex", "exam-S.log", "exam-S.aux", "exam-S.out", "exam-S.pdf", "exam-T.tex",
                           "lorvix-macros.sty", "typst-error-S.log"})
    write_bytes(dir / name, "x");
  EXPECT_EQ(cleanup_intermediates(dir.path(), "S", true), (dir / "exam-S.log").string());
  EXPECT_EQ(names_in(dir.path()).size(), 8u);
  EXPECT_EQ(cleanup_intermediates(dir.path(), "S", false), std::nullopt);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"exam-S.pdf", "exam-T.tex", "lorvix-macros.sty", "typst-error-S.log"}));

  TempDir adv;
  for (const char* name : {"advanced-1.tex", "advanced-1.log", "advanced-1.pdf", "advanced-2.aux", "advanced-2.pdf",
                           "advanced-2.log", "advanced-3.txt", ".advanced", "exam-1.pdf"})
    write_bytes(adv / name, "x");
  cleanup_advanced_artifacts(adv.path(), adv / "advanced-2.pdf", adv / "advanced-2.log");
  EXPECT_EQ(names_in(adv.path()), (std::vector<std::string>{".advanced", "advanced-2.log", "advanced-2.pdf",
                                                            "advanced-3.txt", "exam-1.pdf"}));
}

TEST(TailLines, KeepsTheLastLinesWithANotice) {
  EXPECT_EQ(tail_lines_with_notice("a\r\nb\nc\n", 3), "a\nb\nc");
  EXPECT_EQ(tail_lines_with_notice("a\nb\nc\nd", 2), "[日志过长，已截断，仅显示最后 2 行]\nc\nd");
  EXPECT_EQ(tail_lines_with_notice("", 5), "");
}

// Plays xelatex: pass n runs scripts[n-1] (the last one again for later
// passes) under /bin/sh, as a real process with the run's limit.
class ScriptedXelatex final : public lorvix::render::TexEngine {
 public:
  explicit ScriptedXelatex(std::vector<std::string> scripts) : scripts_(std::move(scripts)) {}
  Result<void, std::string> prepare_input(const fs::path&, std::string_view) const override { return {}; }
  Result<lorvix::render::ProcessOutput, lorvix::render::ToolError> invoke(
      const fs::path&, const lorvix::render::TexInvocation& inv) const override {
    invocations.push_back(inv);
    const std::string& script = scripts_[std::min(invocations.size(), scripts_.size()) - 1];
    // On the host, in the build folder: the scripts name their files in full.
    const fs::path build = inv.mounts.at(0).host;
    sandbox::Command command{"/bin/sh", {"-c", script}, build, {{"PATH", "/usr/bin:/bin"}}};
    auto out = lorvix::render::run_command_with_timeout(command, "xelatex", build, inv.timeout);
    std::this_thread::sleep_for(stall);
    return out;
  }
  lorvix::render::TexCompileOutput collect(lorvix::render::ProcessOutput output, const fs::path& pdf,
                                           const fs::path& log) const override {
    return lorvix::render::XeLaTeXEngine().collect(std::move(output), pdf, log);
  }
  mutable std::vector<lorvix::render::TexInvocation> invocations;
  std::chrono::milliseconds stall{0};

 private:
  std::vector<std::string> scripts_;
};

class XelatexRun : public ::testing::Test {
 protected:
  void SetUp() override {
    build = fs::canonical(dir.path()) ;
    tex = build / "exam-S.tex";
    log = build / "exam-S.log";
    write_bytes(tex, "");
  }
  // Writes the log and, unless told otherwise, a PDF.
  std::string pass(std::string_view log_text, bool pdf = true) const {
    return fmt::format("printf '%s' '{}' > '{}'{}", log_text, log.string(),
                       pdf ? fmt::format(" && printf '%s' '%PDF-1.5' > '{}'", (build / "exam-S.pdf").string()) : "");
  }
  Result<void, CodedError> run(const lorvix::render::TexEngine& engine) const {
    return run_xelatex_with_log(engine, "/usr/bin/xelatex", tex,
                                LibraryView{.mounts = {{build / "q", "/lorvix/library/q", false}}}, build, build / "tpl",
                                {}, log);
  }
  TempDir dir;
  fs::path build, tex, log;
};

TEST_F(XelatexRun, TwoPassesAtLeastAThirdOnlyWhenAsked) {
  ScriptedXelatex two({pass("Rerun to get cross-references right"), pass("done")});
  ASSERT_TRUE(run(two));
  ASSERT_EQ(two.invocations.size(), 2u);  // the first log's rerun request does not count
  EXPECT_EQ(two.invocations[0].args,
            (std::vector<std::string>{"-no-shell-escape", "-interaction=nonstopmode", "-halt-on-error",
                                      "-file-line-error", "-output-directory=/lorvix/build", "exam-S.tex"}));
  // The build folder alone writable, the template and the library's part
  // read-only, each at its fixed path; the run in the library.
  EXPECT_EQ(two.invocations[0].cwd, "/lorvix/library");
  ASSERT_EQ(two.invocations[0].mounts.size(), 3u);
  const auto& m = two.invocations[0].mounts;
  EXPECT_EQ(std::tie(m[0].host, m[0].inside, m[0].writable), std::make_tuple(build, fs::path("/lorvix/build"), true));
  EXPECT_EQ(std::tie(m[1].host, m[1].inside, m[1].writable),
            std::make_tuple(build / "tpl", fs::path("/lorvix/template"), false));
  EXPECT_EQ(std::tie(m[2].host, m[2].inside, m[2].writable),
            std::make_tuple(build / "q", fs::path("/lorvix/library/q"), false));
  EXPECT_LE(two.invocations[1].timeout, two.invocations[0].timeout);

  ScriptedXelatex three({pass("x"), pass("Rerun to get outlines right"), pass("done")});
  ASSERT_TRUE(run(three));
  EXPECT_EQ(three.invocations.size(), 3u);

  ScriptedXelatex never({pass("Rerun to get cross-references right")});
  EXPECT_EQ(run(never).error(), "[E_CMD_RENDER] xelatex 编译 3 轮后交叉引用仍未收敛，请检查试卷源码");
  EXPECT_EQ(never.invocations.size(), 3u);
}

// A run that never finishes: the engine's failure as it is.
class FailingXelatex final : public lorvix::render::TexEngine {
 public:
  explicit FailingXelatex(lorvix::render::ToolError error) : error_(std::move(error)) {}
  Result<void, std::string> prepare_input(const fs::path&, std::string_view) const override { return {}; }
  Result<lorvix::render::ProcessOutput, lorvix::render::ToolError> invoke(
      const fs::path&, const lorvix::render::TexInvocation&) const override {
    return fail(error_);
  }
  lorvix::render::TexCompileOutput collect(lorvix::render::ProcessOutput output, const fs::path& pdf,
                                           const fs::path& log) const override {
    return lorvix::render::XeLaTeXEngine().collect(std::move(output), pdf, log);
  }

 private:
  lorvix::render::ToolError error_;
};

// Only a program that did not start is reported as a start failure, whatever
// another failure's words begin with.
TEST_F(XelatexRun, AStartFailureIsToldByItsKind) {
  using lorvix::render::ToolError;
  const std::pair<ToolError, std::string_view> cases[] = {
      {ToolError{{}, ToolError::Kind::cannot_start, "No such file or directory（系统错误 2）", "/usr/bin/xelatex"},
       "[E_CMD_RENDER] 启动 xelatex 时失败: 无法启动 /usr/bin/xelatex: No such file or directory（系统错误 2）"},
      {ToolError::failed("无法启动 的说明不是启动失败"), "[E_CMD_RENDER] 无法启动 的说明不是启动失败"},
      {ToolError::sandbox_unavailable("bwrap: setting up uid map: Permission denied"),
       "[E_CMD_RENDER] E-CMD-RENDER-SANDBOX-UNAVAILABLE: bwrap: setting up uid map: Permission denied"},
  };
  for (const auto& [error, want] : cases) {
    auto r = run(FailingXelatex(error));
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST_F(XelatexRun, AFailedPassReportsExitLogErrorsAndStderrTail) {
  std::string errors;
  for (int i = 1; i <= 30; ++i) errors += fmt::format("! Error {}.\\n", i);
  ScriptedXelatex failing({fmt::format("printf '{}' > '{}'; for i in $(seq 1 25); do echo \"e$i\" >&2; done; exit 3",
                                       errors + "! " + std::string(250, 'x'), log.string())});
  auto r = run(failing);
  ASSERT_FALSE(r);
  std::string expected_log;
  for (int i = 1; i <= 30; ++i) expected_log += fmt::format("! Error {}.\n", i);
  expected_log += "! " + std::string(198, 'x') + "…";
  std::string tail = "[日志过长，已截断，仅显示最后 20 行]";
  for (int i = 6; i <= 25; ++i) tail += fmt::format("\ne{}", i);
  EXPECT_EQ(r.error(), fmt::format("[E_CMD_RENDER] xelatex 编译失败（退出码 3）：\n{}\n--- stderr ---\n{}", expected_log,
                                   tail));

  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += fmt::format("line {}\\n", i);
  ScriptedXelatex plain_log({fmt::format("printf '{}' > '{}'; kill -9 $$", lines, log.string())});
  auto killed = run(plain_log);
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().text().starts_with("[E_CMD_RENDER] xelatex 编译失败（信号 9）：\n"
                                                "[日志过长，已截断，仅显示最后 15 行]\nline 6\n"))
      << killed.error();
}

// The probe a package makes on every run is left out, however often; a file
// the document names that TeX refused to open is said first, in the
// teacher's words, once however many extensions TeX tried after it or in
// its own extension's place (and with a folder of \graphicspath, under a
// doubled slash), then TeX's own lines: its errors by file and line and the
// file it did not find.
TEST_F(XelatexRun, TheCauseComesFirstAndTheProbesGo) {
  std::string probes;
  for (int i = 0; i < 20; ++i)
    probes += "echo '/usr/bin/xelatex: Not reading from /System/Library/Fonts/Menlo.ttc (openin_any = p).' >&2; ";
  write_bytes(log,
              "This is XeTeX\nPackage pdftexcmds Info: \\pdfdraftmode not found.\n"
              "(./exam-S.tex\nLaTeX Warning: File `a.png' not found on input line 1.\n"
              "./exam-S.tex:1: LaTeX Error: File `a.png' not found.\n\nSee the LaTeX manual.\nl.1 \\includegraphics{a.png}\n");
  const std::string tex_lines =
      "LaTeX Warning: File `a.png' not found on input line 1.\n"
      "./exam-S.tex:1: LaTeX Error: File `a.png' not found.\n"
      "l.1 \\includegraphics{a.png}";
  const struct {
    std::string document;
    std::vector<std::string> refused;  // as TeX tried them, in order
    std::vector<std::string> named;
  } cases[] = {
      {"\\graphicspath{{/home/t/pics/}}\\includegraphics{a.png}\n",
       {"/home/t/pics//a.png", "/home/t/pics/a.png", "/home/t/pics//a.png.pdf", "/home/t/pics/a.png.pdf",
        "/home/t/pics/a.png.PDF", "/home/t/pics/a.png.jpeg", "/home/t/pics/a.bb"},
       {"/home/t/pics/a.png"}},
      {"\\includegraphics{/home/t/pics/fig}\\includegraphics{/home/t/pics/fig2}\n",
       {"/home/t/pics/fig", "/home/t/pics/fig", "/home/t/pics/fig.pdf", "/home/t/pics/fig.PDF", "/home/t/pics/fig.png",
        "/home/t/pics/fig2", "/home/t/pics/fig2.pdf", "/home/t/pics/fig2.eps"},
       {"/home/t/pics/fig", "/home/t/pics/fig2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    write_bytes(tex, c.document);
    std::string script = probes;
    for (const auto& file : c.refused)
      script += "echo '/usr/bin/xelatex: Not reading from " + file + " (openin_any = p).' >&2; ";
    ScriptedXelatex failing({script + "exit 1"});
    auto r = run(failing);
    ASSERT_FALSE(r);
    std::string want = "[E_CMD_RENDER] xelatex 编译失败（退出码 1）：\n";
    for (const auto& file : c.named)
      want += "试卷源码引用了题库外或上级目录的文件：" + file + "，请改用题库内的相对路径\n";
    EXPECT_EQ(r.error(), want + tex_lines);
  }
}

TEST_F(XelatexRun, OneBudgetForAllPasses) {
  struct Budget {
    explicit Budget(std::chrono::nanoseconds b) { set_xelatex_budget(b); }
    ~Budget() { set_xelatex_budget(120s); }
  };
  {
    Budget budget(1500ms);
    ScriptedXelatex slow({"sleep 1 && " + pass("ok")});
    auto cut = run(slow);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().text().starts_with("[E_CMD_RENDER] xelatex 工具超时（超过 ")) << cut.error();
    EXPECT_EQ(slow.invocations.size(), 2u);  // the second pass had only what was left
  }
  {
    Budget budget(200ms);
    ScriptedXelatex stalled({pass("ok")});
    stalled.stall = 300ms;  // the first pass returns after the budget is spent
    EXPECT_EQ(run(stalled).error(), "[E_CMD_RENDER] xelatex 编译超时，已耗尽整卷编译时限");
    EXPECT_EQ(stalled.invocations.size(), 1u);
  }
}

TEST_F(XelatexRun, ACleanRunWithoutAPdfFails) {
  ScriptedXelatex no_pdf({pass("ok", false)});
  EXPECT_EQ(run(no_pdf).error(), fmt::format("[E_CMD_RENDER] xelatex 编译后未生成 PDF: {}", (build / "exam-S.pdf").string()));
}

}  // namespace
}  // namespace lorvix::exam::render
