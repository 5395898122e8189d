// The Word import command through the dispatcher: a capturing event sink,
// the real staging folder and event log of a library folder.
#include "app/import_word/word_cmd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/command_table/all.hpp"
#include "app/commands/event_sink.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/store.hpp"
#include "tests/support/ooxml_zip.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::word {
namespace {

using nlohmann::json;
using test_support::TempDir;

// Records progress events as "stage/status/count", for example "staging/completed/1", so a test
// can compare a whole run with a list of strings. A field absent from the payload reads as empty
// text or 0.
class CapturingSink final : public commands::EventSink {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    std::lock_guard lock(mutex_);
    // Events of other names are dropped, so the expected lists hold progress alone.
    if (event != "import://progress") return;
    lines_.push_back(payload.value("stage", "") + "/" + payload.value("status", "") + "/" +
                     std::to_string(payload.value("candidateCount", 0)));
  }
  // Returns a copy made under the lock, so the caller can walk it while emit may still be adding
  // lines from another thread.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable because lines() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Builds a minimal document around the given body paragraphs. The relationship rId1 to
// media/image1.png is written even when extra brings no such file, which does no harm as long as
// the body does not cite it. The body is inserted as raw XML, so the caller escapes it.
std::string docx(std::string_view body, ::lorvix::testing::ZipEntries extra = {}) {
  ::lorvix::testing::ZipEntries entries = {
      {"word/document.xml",
       R"(<w:document xmlns:w="w" xmlns:a="a" xmlns:r="r"><w:body>)" + std::string(body) + "</w:body></w:document>"},
      {"word/_rels/document.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/></Relationships>)"}};
  for (auto& e : extra) entries.push_back(std::move(e));
  return ::lorvix::testing::zip_bytes(entries);
}

// The 8-byte PNG signature followed by 32 zero bytes: recognisable as a PNG by its start, though
// it holds no real image. The tests compare these 40 bytes to prove a picture was carried over
// unchanged.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');

// Gives each test its own library folder, registry, states and sink, and calls the command by name
// as the application would. Sink and event log keep growing over several runs within one test.
class WordImport : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test_support::mark_library(dir / "lib");
    commands::register_all_commands(registry);
    commands::manage_all_states(states);
  }
  Result<json, commands::Failure> run(const fs::path& path) {
    commands::AppHandle app{states, sink};
    // The keys are the camelCase forms of the names given at registration. aiModel and aiApiKey
    // are left out, so these runs go without AI although a provider is present.
    auto r = registry.invoke("import_word_extract",
                             commands::Payload{json{{"libPath", root.string()}, {"path", path.string()}, {"aiProvider", {{"kind", "open_ai"}}}}},
                             app);
    if (!r) return fail(std::move(r).error());
    return json(*r);
  }
  // Reads the log as one JSON object a line and shortens each to "event source_type count". If the
  // log file does not exist, the stream fails to open and the result is empty, which is how a test
  // sees that nothing was logged.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::ifstream in(event_log_path(root));
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      out.push_back(j["event"].get<std::string>() + " " + j["source_type"].get<std::string>() + " " +
                    std::to_string(j["count"].get<int>()));
    }
    return out;
  }

  TempDir dir;
  fs::path root;
  commands::Registry registry;
  commands::StateRegistry states;
  // Shared, so the app handle and the test hold the same sink and the test can read it after the
  // command returns.
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
};

TEST_F(WordImport, UnstructuredTextWithoutAModelIsStagedWholeWithItsPicture) {
  // A provider without a model is no AI context.
  const auto path = dir / "卷.docx";
  // The archive holds two pictures but the body cites only image1 through rId1. This separates
  // what is staged with the candidate from what is merely kept in the snapshot.
  test_support::write_bytes(
      path, docx(R"(<w:p><w:r><w:t>1. 看图回答</w:t></w:r><w:r><a:blip r:embed="rId1"/></w:r></w:p>)",
                 {{"word/media/image1.png", kPng}, {"word/media/image2.png", kPng}}));
  auto r = run(path);
  ASSERT_TRUE(r) << r.error().payload().dump();
  ASSERT_EQ(r->size(), 1u);
  const auto& c = (*r)[0];
  EXPECT_EQ(c["source_type"], "word");
  EXPECT_EQ(c["source_ref"], "卷.docx");
  EXPECT_EQ(c["note"], "未开启 AI 或未配置 provider，请到「设置 → AI」配置后，在收件箱选中此题点击「重新整理结构」按钮");
  // The placeholder's picture is staged with the candidate and cited by it.
  const auto assets = store::candidate_path(root, c["item_id"].get<std::string>()).parent_path() / "assets";
  // The staged name is chosen by the import, so the test takes it from the folder and then checks
  // the bytes and the citation against it.
  const auto staged = test_support::names_in(assets);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(test_support::read_bytes(assets / staged[0]), kPng);
  EXPECT_EQ(c["tex"], "1. 看图回答\\includegraphics{assets/" + staged[0] + "}");
  // Both embedded pictures were kept in the run's snapshot folder.
  const auto snapshots = root / ".pending-import" / ".snapshots";
  // The snapshot folder is named after an id issued during the run, so it too is found by listing:
  // exactly one must exist.
  ASSERT_EQ(test_support::names_in(snapshots).size(), 1u);
  EXPECT_EQ(test_support::names_in(snapshots / test_support::names_in(snapshots)[0]),
            (std::vector<std::string>{"image1.png", "image2.png"}));
  // The count stays 0 until the closing line, which carries the number of candidates. Without a
  // model the text goes straight to "structuring", with no "cleaning" line.
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"collecting/started/0", "extracting/progress/0",
                                                     "structuring/progress/0", "deduplicating/progress/0",
                                                     "staging/progress/0", "staging/completed/1"}));
  EXPECT_EQ(events(), std::vector<std::string>{"import.staged word 1"});
}

// An equation written by an older equation editor reaches the import as its
// picture, a WMF that cannot be shown: the candidate says so, and that a
// formula may be missing there, instead of the formula vanishing unseen.
TEST_F(WordImport, AnEquationShownByAPictureThatCannotBeShownIsToldOnItsCandidate) {
  const auto path = dir / "公式.docx";
  // The object refers to two relationships: rId2 is the preview picture and rId3 the embedded
  // equation data. The archive is put together by hand because docx() declares neither the v and o
  // prefixes nor these ids.
  const std::string object =
      R"(<w:r><w:object><v:shape id="_x0000_i1025"><v:imagedata r:id="rId2" o:title=""/></v:shape>)"
      R"(<o:OLEObject Type="Embed" ProgID="Equation.3" ShapeID="_x0000_i1025" r:id="rId3"/></w:object></w:r>)";
  ::lorvix::testing::ZipEntries entries = {
      {"word/document.xml", R"(<w:document xmlns:w="w" xmlns:v="v" xmlns:o="o" xmlns:r="r"><w:body><w:p><w:r><w:t>1. 计算</w:t></w:r>)" +
                                object + R"(<w:r><w:t>的值为</w:t></w:r></w:p></w:body></w:document>)"},
      {"word/_rels/document.xml.rels",
       R"(<Relationships><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.wmf"/>)"
       R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/oleObject" Target="embeddings/oleObject1.bin"/></Relationships>)"},
      {"word/media/image1.wmf", std::string("\xD7\xCD\xC6\x9A", 4) + std::string(40, '\0')},
      {"word/embeddings/oleObject1.bin", std::string(64, '\0')}};
  test_support::write_bytes(path, ::lorvix::testing::zip_bytes(entries));
  auto r = run(path);
  ASSERT_TRUE(r) << r.error().payload().dump();
  ASSERT_EQ(r->size(), 1u);
  const auto& c = (*r)[0];
  // The marker keeps the equation's place between the words around it, so the reader can see where
  // something is lacking.
  EXPECT_NE(c["tex"].get<std::string>().find("1. 计算![](image1.wmf)的值为"), std::string::npos) << c["tex"];
  const std::string told =
      "图片 image1.wmf：WMF/EMF 格式的图片无法显示（旧版公式编辑器写的公式就存成这种图片，这里可能缺了一个公式），"
      "请在 Word 中把它转换为公式或另存为 PNG 后重试";
  // Searched for rather than compared whole, since the note may carry other hints as well; the
  // error message below must be exactly this text.
  EXPECT_NE(c["note"].get<std::string>().find(told), std::string::npos) << c["note"];
  EXPECT_EQ(c["error"]["code"], "E-CMD-IMPORT-ASSET");
  EXPECT_EQ(c["error"]["message"], told);
}

TEST_F(WordImport, MarkupIsParsedIntoItsQuestions) {
  const auto path = dir / "q.docx";
  std::string body;
  // Each markup line becomes a paragraph of its own, so the parser has to get the line breaks back
  // from the paragraphs. The "&gt;" is XML escaping and must arrive in the question as a plain
  // ">".
  for (const char* line : {"%%LORVIX-META v=0.1", "%% id: pending", "%% type: 解答题", "%% subject: 数学", "%%END-META",
                           "\\begin{question}", "证明 x &gt; 0", "\\end{question}"})
    body += std::string("<w:p><w:r><w:t>") + line + "</w:t></w:r></w:p>";
  test_support::write_bytes(path, docx(body));
  auto r = run(path);
  ASSERT_TRUE(r) << r.error().payload().dump();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["source_type"], "word");
  EXPECT_NE((*r)[0]["tex"].get<std::string>().find("证明 x > 0"), std::string::npos) << (*r)[0]["tex"];
  EXPECT_EQ(events(), std::vector<std::string>{"import.staged word 1"});
}

TEST_F(WordImport, FailuresBeforeAndAfterTheStart) {
  // Refused before the start: no event, nothing written.
  const auto pdf = dir / "a.docx";
  // Named .docx but starting like a PDF, so it is the content that gets it refused, while the file
  // is being read and before the first progress event.
  test_support::write_bytes(pdf, "%PDF-1.7\n");
  auto refused = run(pdf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().payload().value("code", ""), "E-CMD-IMPORT-WORD_PARSE");
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(root / ".pending-import"));

  // A damaged archive after the start: the failure path, one "import.failed".
  const auto broken = dir / "b.docx";
  // The leading "PK" bytes are those of a zip entry, which gets the file past the first check; it
  // fails only when the archive is opened. The code equals that of the refused file, so the events
  // are what tell the two cases apart.
  test_support::write_bytes(broken, std::string("PK\x03\x04", 4) + "not really a zip");
  auto damaged = run(broken);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().payload().value("code", ""), "E-CMD-IMPORT-WORD_PARSE");
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"collecting/started/0", "extracting/progress/0", "staging/failed/0"}));
  EXPECT_EQ(events(), std::vector<std::string>{"import.failed word 0"});

  // Malformed document XML fails instead of importing the text before the fault.
  const auto malformed = dir / "c.docx";
  // The last paragraph is never closed. The text before it could be read, yet the import must not
  // stage that part alone.
  test_support::write_bytes(malformed, docx("<w:p><w:r><w:t>前</w:t></w:r></w:p><w:p>"));
  auto bad = run(malformed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().payload().value("detail", "").starts_with("word/document.xml 格式损坏")) << bad.error().payload().dump();
  // The log adds up over the test: the first entry belongs to b.docx, the second to this file.
  EXPECT_EQ(events(), (std::vector<std::string>{"import.failed word 0", "import.failed word 0"}));
  // No candidates may be left behind; a listing that fails counts as none.
  auto listed = store::list_candidates(root);
  EXPECT_TRUE(!listed || listed->empty());
}

// With a model: the text is structured by it and the pictures bound by the
// ordinary binding (only the one custom model takes the window anchors).
class WordImportAi : public import::testing::ImportAiTest {};

TEST_F(WordImportAi, StructuredByTheModel) {
  if (!ready()) GTEST_SKIP() << "no keyring";
  // The scripted reply splits the text into two questions and repeats the picture marker in the
  // second, which is what ties the picture to that question.
  openai_.script("/chat/completions", {import::testing::chat(import::testing::split_reply({"1. 求 1+1", "2. 看图 ![](image1.png)"}))});
  const auto path = root() / "两题.docx";
  test_support::write_bytes(
      path, docx(R"(<w:p><w:r><w:t>1. 求 1+1</w:t></w:r></w:p><w:p><w:r><w:t>2. 看图</w:t></w:r><w:r><a:blip r:embed="rId1"/></w:r></w:p>)",
                 {{"word/media/image1.png", kPng}}));
  commands::StateRegistry states;
  commands::manage_all_states(states);
  auto sink = std::make_shared<CapturingSink>();
  commands::AppHandle app{states, sink};
  SearchState search;
  // Calls the function directly instead of through the registry, so provider and model are given
  // as a WordAi and no payload is decoded.
  auto r = import_word_extract(root(), path, WordAi{import::testing::kOpenAi, "gpt-4o", std::nullopt}, search, app, &rt_);
  ASSERT_TRUE(r) << r.error().to_string();
  // Stops the test on a wrong size, because the second candidate is accessed by index further
  // down.
  ASSERT_EQ(r->size(), 2u);
  // The shared text steps mark a model-structured source with "-ai".
  for (const auto& c : *r) EXPECT_EQ(c.source_type, "word-ai");
  EXPECT_NE(prompt(openai_, 0).find("![](image1.png)"), std::string::npos) << "markers normalised before the model";
  const auto lines = sink->lines();
  // Guards the indexed reads that follow. Only the first three lines and the last are fixed; the
  // number of progress lines between them is left open.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "collecting/started/0");
  EXPECT_EQ(lines[1], "extracting/progress/0");
  EXPECT_EQ(lines[2], "cleaning/progress/0");
  EXPECT_EQ(lines.back(), "staging/completed/2");
  // The second question cites the picture and carries it.
  const auto assets = store::candidate_path(root(), (*r)[1].item_id).parent_path() / "assets";
  ASSERT_EQ(test_support::names_in(assets).size(), 1u);
  EXPECT_EQ(test_support::read_bytes(assets / test_support::names_in(assets)[0]), kPng);
}

}  // namespace
}  // namespace lorvix::import::word
