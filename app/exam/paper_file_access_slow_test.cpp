// A paper reads no file that its plan or its questions name, with real
// xelatex in the sandbox: the spellings the text check knows are refused
// before TeX starts, and TeX itself opens no absolute path and no parent
// folder, however the name is spelled, so what the check lets through
// prints nothing of the file either.
#include <fstream>

#include "app/exam/xelatex_route.hpp"
#include "core/base/utf8.hpp"
#include "tests/support/paper_render_fixture.hpp"
#include "tests/support/pdf_streams.hpp"

namespace lorvix::exam::render_test {
namespace {

using test_support::names_in;
using test_support::pdf_holds;
using test_support::write_bytes;

// Digits: TeX prints them the same in math and in text.
constexpr std::string_view kSecret = "7391428506";

// The host's name as this machine has it; empty when it has none.
std::string host_name() {
  std::ifstream in("/etc/hostname");
  std::string name;
  std::getline(in, name);
  return std::string(utf8::trim(name));
}

// The text with the letters that math mode prints in italic (𝑣𝑚) read as
// the plain letters, so a file's words are found wherever TeX set them.
std::string plain_letters(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    char32_t c = d.scalar;
    if (c >= 0x1D434 && c <= 0x1D44D) c = U'A' + (c - 0x1D434);
    else if (c >= 0x1D44E && c <= 0x1D467) c = U'a' + (c - 0x1D44E);
    else if (c == 0x210E) c = U'h';
    utf8::append(out, c);
    i += d.length;
  }
  return out;
}

class PaperFileAccess : public PaperRender {
 protected:
  void SetUp() override {
    PaperRender::SetUp();
    // Inside the library, which the sandbox lets TeX read.
    write_bytes(secret(), std::string(kSecret) + "\n");
  }
  fs::path secret() const { return fs::canonical(root) / "secret.txt"; }

  // What a PDF of the build folder shows of `file`'s contents (none when it shows nothing).
  std::vector<std::string> leaks(const fs::path& build, std::string_view contents) const {
    std::vector<std::string> out;
    if (contents.empty() || !fs::exists(build)) return out;
    for (const auto& name : names_in(build))
      if (name.ends_with(".pdf") && plain_letters(pdf_text(build / name)).find(contents) != std::string::npos)
        out.push_back(name);
    return out;
  }
};

TEST_F(PaperFileAccess, ThePlanAndTheQuestionsNameNoFileTexOpens) {
  struct Spelling {
    const char* name;
    std::string (*text)(const std::string& file);
  };
  const Spelling spellings[] = {
      {"a backslash in superscript notation", [](const std::string& f) { return "甲 $^^5cinput{" + f + "}$ 乙"; }},
      {"a command built from its letters",
       [](const std::string& f) { return "丙 \\csname input\\endcsname{" + f + "} 丁"; }},
  };
  struct File {
    std::string path, contents;
  };
  const File files[] = {{secret().string(), std::string(kSecret)}, {"/etc/hostname", host_name()}};
  for (const auto& s : spellings) {
    for (const auto& f : files) {
      for (const bool in_question : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", s.name, f.path, in_question ? "question" : "paper name"));
        ExamPlanWire plan = plan_of({{"q-a", 5}, {"q-open", 5}});
        write_question("q-open", in_question ? s.text(f.path) : "求 $y$。");
        index();
        if (!in_question) plan.name = s.text(f.path);
        const std::string id = compose(plan);
        auto r = render(id, {}, render_settings::RenderEngine::XeLaTeX);
        if (!r) {
          EXPECT_TRUE(r.error().text().starts_with("E-RENDER-UNSAFE-TEX: ")) << r.error();
        }
        EXPECT_EQ(leaks(build_of(id), f.contents), std::vector<std::string>{});
      }
    }
  }
}

// A file of the library, or of the system, that no paper may carry; named
// as a document would name it (TeX runs in the library), with bytes that
// show it wherever a tool put it.
struct Target {
  std::string name;
  std::string bytes;
};

class PaperReach : public PaperFileAccess {
 protected:
  static constexpr std::string_view kHidden = "ZQHIDDENWORDS";

  void SetUp() override {
    PaperFileAccess::SetUp();
    // In no paper below: its words stand in the index and in its own source.
    write_question("q-hidden", std::string(kHidden));
    index();
  }
  std::vector<Target> targets() const {
    return {{".index/lib.db", std::string(kHidden)},
            {"items/q-hidden.q/source.lrq", std::string(kHidden)},
            {".lorvixlib", test_support::read_bytes(root / ".lorvixlib")},
            // The environment would name the library's and the cache's real folders.
            {"/proc/self/environ", fs::canonical(root).string()}};
  }
  // The paper of `text` in a question, or in the plan's name; whether it
  // was refused before TeX ran, and which targets its PDF carries.
  struct Outcome {
    bool refused = false;
    std::vector<std::string> carried;
    std::string error;
  };
  Outcome paper_of(const std::string& text, bool in_question) {
    ExamPlanWire plan = plan_of({{"q-a", 5}, {"q-open", 5}});
    write_question("q-open", in_question ? text : "求 $y$。");
    index();
    if (!in_question) plan.name = text;
    const std::string id = compose(plan);
    auto r = render(id, {}, render_settings::RenderEngine::XeLaTeX);
    Outcome out;
    if (!r) {
      out.error = r.error().text();
      out.refused = out.error.starts_with("E-RENDER-UNSAFE-TEX: ");
    }
    for (const auto& name : names_in(build_of(id))) {
      if (!name.ends_with(".pdf")) continue;
      for (const auto& t : targets())
        if (pdf_holds(build_of(id) / name, t.bytes)) out.carried.push_back(t.name);
    }
    return out;
  }
};

TEST_F(PaperReach, TheTextCheckRefusesTheDriversAndTheRereadingPrimitives) {
  struct Spelling {
    const char* name;
    std::string (*text)(const std::string& file);
  };
  const Spelling spellings[] = {
      {"a stream of the PDF driver",
       [](const std::string& f) { return "\\special{pdf:fstream @zq (" + f + ")}\\special{pdf:put @catalog <</ZQ @zq>>}"; }},
      {"a name read again from a string",
       [](const std::string& f) { return "甲 \\expandafter\\scantokens\\expandafter{\\string\\i nput{" + f + "}} 乙"; }},
      {"another escape character", [](const std::string& f) { return "\\scantokens{\\catcode`\\|=0 |input{" + f + "}}"; }},
      {"a dump in hex", [](const std::string& f) { return "\\filedump offset 0 length 200 {" + f + "}"; }},
  };
  for (const auto& s : spellings) {
    for (const auto& t : targets()) {
      for (const bool in_question : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", s.name, t.name, in_question ? "question" : "paper name"));
        const Outcome out = paper_of(s.text(t.name), in_question);
        EXPECT_TRUE(out.refused) << out.error;
        EXPECT_EQ(out.carried, std::vector<std::string>{});
      }
    }
  }
}

// A spelling the text check does not know: an environment of the
// primitive's name calls it. TeX runs the paper, and the sandbox holds none
// of these files.
TEST_F(PaperReach, PastTheTextCheckTheSandboxHoldsOnlyWhatThePaperPrints) {
  for (const auto& t : targets()) {
    for (const bool in_question : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", t.name, in_question ? "question" : "paper name"));
      const Outcome out = paper_of("\\begin{special}{pdf:fstream @zq (" + t.name +
                                       ")}\\end{special}\\begin{special}{pdf:put @catalog <</ZQ @zq>>}\\end{special}",
                                   in_question);
      EXPECT_FALSE(out.refused) << out.error;
      EXPECT_EQ(out.carried, std::vector<std::string>{}) << out.error;
    }
  }
}

// A question kept at the library's root, as older libraries have them:
// its picture prints, and the run sees nothing else of the root beside it.
TEST_F(PaperReach, ALooseQuestionPrintsItsPictureAndNothingElseOfTheLibrary) {
  fs::copy_file(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library/items/math-geo-001.q/assets/fig-triangle.png",
                root / "fig.png");
  for (const auto& t : targets()) {
    SCOPED_TRACE(t.name);
    write_bytes(root / "loose.lrq",
                source_of("q-loose", "如图，求面积。\\includegraphics[width=2cm]{fig.png}\\begin{special}{pdf:fstream @zq (" +
                                         t.name + ")}\\end{special}\\begin{special}{pdf:put @catalog <</ZQ @zq>>}"
                                                  "\\end{special}"));
    index();
    const std::string id = compose(plan_of({{"q-a", 5}, {"q-loose", 5}}));
    auto paper = render(id, {}, render_settings::RenderEngine::XeLaTeX);
    ASSERT_TRUE(paper) << paper.error();
    EXPECT_EQ(pdf_image_count(paper->pdf_path), 1);
    for (const auto& other : targets())
      EXPECT_FALSE(pdf_holds(paper->pdf_path, other.bytes)) << other.name;
  }
}

// Past the text check (a spelling it does not know, or no check at all):
// the documents go to xelatex as they are.
TEST_F(PaperFileAccess, TexItselfOpensNoAbsolutePathAndNoParentFolder) {
  const fs::path build = build_of("probe");
  fs::create_directories(build);
  const fs::path template_dir = *resources / render::kTemplateName;
  const auto xelatex = render::find_xelatex();
  ASSERT_TRUE(xelatex) << xelatex.error();
  const auto env = render::build_xelatex_env();
  // The run sees the folder of notes/allowed.tex as a question's.
  fs::create_directories(root / "notes");
  const auto library = render::question_mounts(root, {root / "notes" / "allowed.tex"});
  // The text of the PDF of `body` between two words; none when TeX made none.
  int n = 0;
  const auto typeset = [&](const std::string& body) {
    const fs::path tex = build / fmt::format("probe-{}.tex", n++);
    write_bytes(tex, "\\documentclass{article}\n\\begin{document}\nBefore " + body + " After\n\\end{document}\n");
    fs::path log = tex, pdf = tex;
    log.replace_extension("log");
    pdf.replace_extension("pdf");
    (void)render::run_xelatex_with_log(*xelatex, tex, library, build, template_dir, env, log);
    return fs::exists(pdf) ? plain_letters(pdf_text(pdf)) : std::string();
  };

  // A file of a printed question's folder, named from the library, is read:
  // the probe sees what TeX prints.
  write_bytes(root / "notes" / "allowed.tex", "ALLOWEDWORDS\n");
  EXPECT_NE(typeset("\\input{notes/allowed}").find("Before ALLOWEDWORDS After"), std::string::npos);

  const std::string s = secret().string();
  const fs::path planted = fs::canonical(build) / "planted.tex";
  struct Case {
    const char* name;
    std::string body;
    std::string contents;  // what the paper must not show
  };
  const Case cases[] = {
      {"absolute path", "\\input{" + s + "}", std::string(kSecret)},
      {"superscript notation", "$^^5cinput{" + s + "}$", std::string(kSecret)},
      {"command from letters", "\\csname input\\endcsname{" + s + "}", std::string(kSecret)},
      {"command named by a macro", "\\makeatletter\\@nameuse{input}{" + s + "}\\makeatother", std::string(kSecret)},
      {"parent folder", "\\input{notes/../secret.txt}", std::string(kSecret)},
      {"read primitive", "\\newread\\r\\immediate\\openin\\r=" + s + " \\ifeof\\r\\else\\read\\r to\\x \\x\\fi",
       std::string(kSecret)},
      {"a system file", "\\input{/etc/hostname}", host_name()},
      {"a write to an absolute path",
       "\\newwrite\\w\\immediate\\openout\\w=" + planted.string() + " \\immediate\\write\\w{x}\\immediate\\closeout\\w",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = typeset(c.body);
    if (!c.contents.empty()) {
      EXPECT_EQ(text.find(c.contents), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(planted));
  }
}

}  // namespace
}  // namespace lorvix::exam::render_test
