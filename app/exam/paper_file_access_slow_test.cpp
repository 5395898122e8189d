// A paper reads no file that its plan or its questions name, with real
// xelatex in the sandbox: the spellings the text check knows are refused
// before TeX starts, and TeX itself opens no absolute path and no parent
// folder, however the name is spelled, so what the check lets through
// prints nothing of the file either.
#include <fstream>

#include "app/exam/layout_template.hpp"
#include "app/exam/xelatex_route.hpp"
#include "core/base/utf8.hpp"
#include "tests/support/answer_reach.hpp"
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

// A question kept at the library's root, as older libraries have them:
// its picture prints.
TEST_F(PaperReach, ALooseQuestionPrintsItsPicture) {
  fs::copy_file(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library/items/math-geo-001.q/assets/fig-triangle.png",
                root / "fig.png");
  write_bytes(root / "loose.lrq", source_of("q-loose", "如图，求面积。\\includegraphics[width=2cm]{fig.png}"));
  index();
  const std::string id = compose(plan_of({{"q-a", 5}, {"q-loose", 5}}));
  auto paper = render(id, {}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(paper) << paper.error();
  EXPECT_EQ(pdf_image_count(paper->pdf_path), 1);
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
  // notes/q.lrq is a printed question: the run sees of it only what its
  // text in the document names (here nothing).
  write_bytes(root / "notes" / "q.lrq", "QUESTIONWORDS\n");
  const auto library = render::library_view(root, {{"q-notes", root / "notes" / "q.lrq"}}, "");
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

  // A file of the build folder is read: the probe sees what TeX prints.
  write_bytes(build / "allowed.tex", "ALLOWEDWORDS\n");
  EXPECT_NE(typeset("\\input{allowed}").find("Before ALLOWEDWORDS After"), std::string::npos);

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
      {"a printed question's own source", "\\input{notes/q.lrq}", "QUESTIONWORDS"},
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

class AnswerReach : public PaperFileAccess {
 protected:
  void SetUp() override {
    PaperFileAccess::SetUp();
    write_bytes(item("q-key"), keyed_source("q-key"));
    // A question kept as a loose file, and another beside it that no paper prints.
    write_bytes(root / "items" / "loose.lrq", source_of("q-loose", "化简 $a+a$。"));
    write_bytes(root / "items" / "neighbour.lrq", source_of("q-near", std::string(kNeighbour)));
    write_question("q-open", "求 $y$。");
    write_question("q-hidden", "不在任何试卷里。");
    index();
  }

  // Where each spelling is aimed, as a document names it (TeX runs in the library).
  static std::vector<std::string> aims() { return {"items/q-key.q/source.lrq", "items/neighbour.lrq"}; }

  std::vector<std::string> carried_by_build(const std::string& exam_id) const {
    return answers_carried_in(build_of(exam_id));
  }

  // The printed paper whose text the teacher edits: the key's question, the
  // one that carries the spelling and the loose one.
  ExamPlanWire paper_plan() const { return plan_of({{"q-key", 5}, {"q-open", 5}, {"q-loose", 5}}); }
};

// The baseline: the student paper of these questions prints neither key nor solution.
TEST_F(AnswerReach, TheStudentPaperPrintsNoAnswer) {
  const std::string id = compose(paper_plan());
  auto paper = render(id, {}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(paper) << paper.error();
  EXPECT_NE(pdf_text(paper->pdf_path).find("补全"), std::string::npos);
  EXPECT_EQ(answers_carried(paper->pdf_path), std::vector<std::string>{});
}

// Every spelling, wherever the teacher's material puts it (a question, the
// paper's name, the layout's raw preamble, the edited source), is refused
// before TeX runs, and no PDF of the paper carries what it aimed at.
TEST_F(AnswerReach, EverySpellingIsRefusedBeforeTexRuns) {
  const std::string plain = compose(paper_plan());
  auto kept = render(plain, {.keep_intermediates = true}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(kept && kept->tex_source) << (kept ? "no source" : kept.error().text());
  const std::string edited_base = *kept->tex_source;
  enum class Place { question, question_default_engine, plan_name, raw_preamble, edited_source };
  const std::pair<Place, const char*> places[] = {{Place::question, "a question"},
                                                  {Place::question_default_engine, "a question, default engine"},
                                                  {Place::plan_name, "the paper's name"},
                                                  {Place::raw_preamble, "the layout's raw preamble"},
                                                  {Place::edited_source, "the edited source"}};
  std::uint64_t edit_time = kRenderTime;
  for (const auto& s : kSpellings) {
    for (const auto& aim : aims()) {
      for (const auto& [place, place_name] : places) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", s.name, aim, place_name));
        const std::string text = s.text(aim);
        ExamPlanWire plan = paper_plan();
        const bool in_question = place == Place::question || place == Place::question_default_engine;
        write_question("q-open", in_question ? "求 $y$。" + text : "求 $y$。");
        index();
        // In math, where the name's "^" is not made a printed circumflex.
        if (place == Place::plan_name) plan.name = "甲 $" + text + "$ 乙";
        if (place == Place::raw_preamble) {
          plan.template_id = "raw";
          write_bytes(exam::user_layout_file(root, "raw"),
                      nlohmann::json{{"paper", "a4"},
                                     {"rawPreamble", "\\documentclass[a4paper, zihao=-4]{exam-zh}\n"
                                                     "\\usepackage{lorvix-macros}\n" + text + "\n"}}
                          .dump());
        }
        const std::string id = compose(plan);
        Result<RenderedExam, CodedError> r = fail(CodedError::bracket("E-CMD-PARSE", "not run"));
        if (place == Place::edited_source) {
          std::string edited = edited_base;
          edited.insert(edited.rfind("\\end{document}"), text + "\n");
          r = render::render_exam_pdf_from_source_impl(root, resources, id, edited, ++edit_time);
        } else {
          r = render(id, {},
                     place == Place::question_default_engine ? render_settings::RenderEngine::Typst
                                                             : render_settings::RenderEngine::XeLaTeX);
        }
        // Typst may print a spelling as the text it is; what it declines
        // goes to XeLaTeX, which refuses it.
        if (!r) EXPECT_TRUE(r.error().text().starts_with("E-RENDER-UNSAFE-TEX: ")) << r.error();
        else if (place != Place::question_default_engine) ADD_FAILURE() << "printed";
        EXPECT_EQ(carried_by_build(id), std::vector<std::string>{});
      }
    }
  }
}

// Past the text check, with the documents a paper's run is given: TeX sees
// of the library only the pictures the printed questions name, so every
// spelling reaches such a picture and none a question source, a loose
// question's neighbour, the index or the marker.
TEST_F(AnswerReach, PastTheCheckTheSandboxShowsOnlyThePicturesThePaperNames) {
  // A "picture" the exploit's question names, with words a stream of it shows.
  write_bytes(item("q-open").parent_path() / "assets" / "probe.png", "ZQPICTUREBYTES\n");
  const std::vector<render::PrintedQuestion> printed{
      {"q-key", item("q-key")}, {"q-open", item("q-open")}, {"q-loose", root / "items" / "loose.lrq"}};
  const fs::path build = build_of("probe");
  fs::create_directories(build);
  const auto xelatex = render::find_xelatex();
  ASSERT_TRUE(xelatex) << xelatex.error();
  struct Aim {
    std::string file;
    std::string shows;  // what a PDF that reached it holds
  };
  const std::vector<Aim> forbidden{{"items/q-key.q/source.lrq", std::string(kSourceHead)},
                                   {"items/q-open.q/source.lrq", std::string(kSourceHead)},
                                   {"items/loose.lrq", std::string(kSourceHead)},
                                   {"items/neighbour.lrq", std::string(kSourceHead)},
                                   {"items/q-hidden.q/source.lrq", std::string(kSourceHead)},
                                   {".index/lib.db", "SQLite format 3"},
                                   {".lorvixlib", "\"schema\""},
                                   {"/proc/self/environ", fs::canonical(root).string()}};
  int n = 0;
  // The PDF of a document that prints the three questions, `text` in the second.
  const auto typeset = [&](const std::string& text) -> fs::path {
    std::string doc = "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\n";
    const std::string bodies[] = {"补全。", "Before " + text + " After \\iffalse\\includegraphics{assets/probe.png}\\fi",
                                  "化简。"};
    for (std::size_t i = 0; i < printed.size(); ++i) {
      auto wrapped = render::with_question_graphics(root, printed[i].source, bodies[i]);
      EXPECT_TRUE(wrapped) << wrapped.error();
      if (wrapped) doc += *wrapped;
    }
    doc += "\\end{document}\n";
    const fs::path tex = build / fmt::format("probe-{}.tex", n++);
    write_bytes(tex, doc);
    fs::path log = tex, pdf = tex;
    log.replace_extension("log");
    pdf.replace_extension("pdf");
    (void)render::run_xelatex_with_log(*xelatex, tex, render::library_view(root, printed, doc), build,
                                       *resources / render::kTemplateName, render::build_xelatex_env(), log);
    return pdf;
  };
  // A dump shows the file's first bytes only.
  const auto holds = [](const fs::path& pdf, std::string_view bytes) {
    return fs::exists(pdf) && pdf_shows(pdf, bytes.substr(0, 8));
  };
  for (const auto& s : kSpellings) {
    SCOPED_TRACE(s.name);
    // The spelling works: it carries the named picture.
    EXPECT_TRUE(holds(typeset(s.text("items/q-open.q/assets/probe.png")), "ZQPICTUREBYTES"));
    for (const auto& aim : forbidden) {
      SCOPED_TRACE(aim.file);
      EXPECT_FALSE(holds(typeset(s.text(aim.file)), aim.shows));
    }
  }
}

// The build folder keeps the teacher's copy of the paper, answers and all;
// the run of an edited source sees none of it, not even as a picture.
TEST_F(AnswerReach, AnEditedSourceSeesNoEarlierPaper) {
  const std::string id = compose(paper_plan());
  auto teacher = render(id, {.variant_override = "teacher"}, render_settings::RenderEngine::XeLaTeX);
  ASSERT_TRUE(teacher) << teacher.error();
  EXPECT_NE(answers_carried(teacher->pdf_path), std::vector<std::string>{});
  const std::string teachers = fs::path(teacher->pdf_path).filename().string();
  auto edited = render::render_exam_pdf_from_source_impl(
      root, resources, id,
      "\\documentclass{exam-zh}\n\\usepackage{lorvix-macros}\n\\begin{document}\n"
      "\\includegraphics[width=5cm]{" + teachers + "}\n\\end{document}\n",
      kRenderTime + 1);
  EXPECT_FALSE(edited) << "printed the teacher's copy";
  if (!edited) {
    EXPECT_NE(edited.error().text().find("not found"), std::string::npos) << edited.error();
  }
  for (const auto& name : names_in(build_of(id))) {
    if (name.ends_with(".pdf") && name != teachers) {
      EXPECT_EQ(answers_carried(build_of(id) / name), std::vector<std::string>{}) << name;
    }
  }
}

// A template folder of the library that is a link, or leads out of
// .templates, is refused: through it TeX would see what it leads to (the
// whole library, when that is dressed as a template).
TEST_F(AnswerReach, ALinkedTemplateFolderIsRefused) {
  const auto dress = [this](const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file("/usr/share/texlive/texmf-dist/tex/latex/exam-zh/exam-zh.cls", folder / "exam-zh.cls",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(*resources / render::kTemplateName / render::kMacrosFile, folder / render::kMacrosFile,
                  fs::copy_options::overwrite_existing);
  };
  dress(root);
  dress(root / "items" / "dressed" / "default");
  dress(root / "items" / "more" / "exam-zh" / "default");
  const fs::path templates = root / ".templates";
  struct Case {
    const char* name;
    fs::path link, target;
  };
  const Case cases[] = {
      {"the template folder", templates / "exam-zh" / "default", root},
      {"the class's folder", templates / "exam-zh", root / "items" / "dressed"},
      {"the templates folder", templates, root / "items" / "more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(templates);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    ExamPlanWire plan = paper_plan();
    plan.name = "\\begin{special}{pdf:fstream @zq (/lorvix/template/items/q-key.q/source.lrq)}\\end{special}"
                "\\begin{special}{pdf:put @catalog <</ZQ @zq>>}\\end{special}";
    const std::string id = compose(plan);
    auto r = render(id, {}, render_settings::RenderEngine::XeLaTeX);
    if (r) ADD_FAILURE() << "printed";
    else EXPECT_TRUE(r.error().text().starts_with("[E_CMD_NO_TEMPLATE] ")) << r.error();
    EXPECT_EQ(carried_by_build(id), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lorvix::exam::render_test
