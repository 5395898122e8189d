// Every import killed at every kind of durable step it takes, and the import
// a teacher makes again after the restart: a workbook, text files and a Word
// document split by a model, a web page, and a scanned document.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/ai/consent.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/command_table/kill_steps.hpp"
#include "app/import/excel.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_model/store.hpp"
#include "app/import_web/page_host_fixture.hpp"
#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "app/ocr_pipeline/run.hpp"
#include "app/storage/library.hpp"
#include "core/base/regex.hpp"
#include "tests/support/ooxml_zip.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/xlsx_sheet.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using import::CandidateQuestion;
using import::testing::chat;
using import::testing::split_reply;
using lorvix::testing::count_steps;
using lorvix::testing::run_command;
using nlohmann::json;
using test_support::names_in;
using test_support::write_bytes;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 'p');

// "题目<n>号", the n-th question of every source below.
std::string question(std::size_t n) { return fmt::format("题目{}号", n); }
std::vector<std::string> questions(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t n = 1; n <= count; ++n) out.push_back(question(n) + "：求 " + std::to_string(n) + "+1");
  return out;
}
std::string question_in(const CandidateQuestion& c) {
  static const auto re = regex::Regex::must("题目[0-9]+号");
  auto m = re.find(c.tex);
  return m ? std::string(m->str()) : std::string();
}

// One import as a teacher starts it, into the library `root`; true when it
// replied with success. Run in whichever process calls it, with a command
// table and managed state of its own.
struct ImportSource {
  std::string name;
  std::size_t questions;
  std::function<bool(const fs::path& root)> import;
  // A scan's job is taken up again by its next import, whatever the inbox showed.
  bool resumes = false;
  std::size_t pictured = 0;  // questions that carry a picture
};

// The import in a child of its own, as the window's process would run it.
bool import_in_child(const ImportSource& source, const fs::path& root, int kill_at = 0) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (kill_at > 0) count_steps(root, std::make_shared<std::atomic<int>>(0), kill_at);
    ::_exit(source.import(root) ? 0 : 3);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  if (kill_at > 0) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<CandidateQuestion> inbox(const fs::path& root) {
  auto shown = import::store::list_inbox_candidates(root);
  EXPECT_TRUE(shown) << shown.error().message();
  return shown.value_or(std::vector<CandidateQuestion>{});
}

// Each question once, and any copy a second import of a finished one made
// marked as the duplicate of it (`copies_each` of them, when known); every
// picture a candidate cites beside it.
void expect_each_question_once(const ImportSource& source, const fs::path& root,
                               std::optional<std::size_t> copies_each) {
  const auto staged = inbox(root);
  std::map<std::string, std::vector<const CandidateQuestion*>> by_question;
  for (const auto& c : staged) by_question[question_in(c)].push_back(&c);
  ASSERT_EQ(by_question.size(), source.questions) << staged.size() << " candidates";
  for (const auto& [q, copies] : by_question) {
    SCOPED_TRACE(q);
    std::vector<const CandidateQuestion*> originals;
    for (const CandidateQuestion* c : copies)
      if (!c->dup_hint) originals.push_back(c);
    ASSERT_EQ(originals.size(), 1u) << copies.size() << " copies";
    if (copies_each) {
      EXPECT_EQ(copies.size(), 1 + *copies_each);
    }
    for (const CandidateQuestion* c : copies) {
      if (c == originals.front()) continue;
      ASSERT_TRUE(c->dup_hint) << c->item_id;
      EXPECT_EQ(c->dup_hint->qid, originals.front()->item_id);
    }
  }
  static const auto cited = regex::Regex::must(R"(assets/([A-Za-z0-9._-]+))");
  std::set<std::string> pictured;
  for (const auto& c : staged)
    cited.for_each(c.tex, [&](const regex::Match& m) {
      pictured.insert(question_in(c));
      EXPECT_TRUE(fs::exists(import::store::candidate_path(root, c.item_id).parent_path() / "assets" /
                             std::string(*m.group(1))))
          << c.item_id << " cites " << m.str();
      return true;
    });
  EXPECT_EQ(pictured.size(), source.pictured);
  for (const std::string& name : names_in(root / ".pending-import"))
    EXPECT_FALSE(name.starts_with(".publishing-")) << name;
}

// Killed at a spread of its durable steps (a placed file, a synced folder, a
// candidate moved into the inbox): after the restart the teacher opens the
// inbox and, not finding the source's questions there, imports it again; or
// finding them all, but no reply came, imports it again all the same.
void kill_anywhere(const ImportSource& source, const std::function<fs::path(const std::string&)>& fresh) {
  SCOPED_TRACE(source.name);
  const fs::path whole = fresh(source.name + "-whole");
  auto steps = std::make_shared<std::atomic<int>>(0);
  count_steps(whole, steps, 0);
  ASSERT_TRUE(source.import(whole));
  os::test_hooks::set_before_rename(nullptr);
  os::test_hooks::set_on_sync_dir(nullptr);
  const int total = *steps;
  ASSERT_GT(total, static_cast<int>(3 * source.questions)) << "a placement, a sync and a move per question";
  ASSERT_EQ(inbox(whole).size(), source.questions);
  std::set<int> kill_at = {1, 2, total - static_cast<int>(source.questions) / 2, total - 3, total - 2, total - 1, total};
  for (int i = 1; i < 8; ++i) kill_at.insert(total * i / 8);

  for (int k : kill_at) {
    SCOPED_TRACE(fmt::format("killed at step {} of {}", k, total));
    const fs::path root = fresh(fmt::format("{}-{}", source.name, k));
    ASSERT_TRUE(import_in_child(source, root, k)) << "the import never reached the step";

    // The restart: the inbox's listing sweeps first.
    import::store::sweep_orphan_staging_dirs(root, std::chrono::system_clock::now(), std::nullopt);
    const std::size_t shown = inbox(root).size();
    ASSERT_TRUE(shown == 0 || shown == source.questions) << shown << " shown: part of the import";
    ASSERT_TRUE(import_in_child(source, root)) << "the import made again";
    // A scan's next import may take its job up or, the job finished, start another.
    std::optional<std::size_t> copies_each = shown == 0 ? 0 : 1;
    if (source.resumes) copies_each.reset();
    expect_each_question_once(source, root, copies_each);
    fs::remove_all(root);
  }
}

// Each source below, killed anywhere, shows all of its questions or none of
// them once the inbox is listed again, and the import made again stages each
// question once (marked copies aside).
class ImportKills : public lorvix::testing::KilledImportTest {
 protected:
  void SetUp() override {
    KilledImportTest::SetUp();
    if (!ready()) return;
    pages_.route("http://pages.test");
    pages_.page("/q", import::web::testing::PageServer::html("<p>题</p>"));
  }

  static constexpr std::size_t kSplit = 40;
  import::web::testing::PageServer pages_;
  std::function<fs::path(const std::string&)> fresh_ = [this](const std::string& name) { return fresh(name); };
};

TEST_F(ImportKills, AWorkbookCommit) {
  if (!ready()) GTEST_SKIP() << "no keyring";
  constexpr std::size_t kRows = import::excel::kCommitBatch + 60;  // two batches
  std::vector<std::vector<std::string>> rows = {{"题干"}};
  for (const std::string& q : questions(kRows)) rows.push_back({q});
  const fs::path book = dir_.path() / "表.xlsx";
  write_bytes(book, test_support::one_sheet_xlsx("S", rows).value());
  kill_anywhere({"workbook", kRows,
                 [&](const fs::path& root) { return bool(import::excel::commit_impl(root, book, "S", {"stem"})); }},
                fresh_);
}

// The model splits a text file; one question cites a picture beside it.
TEST_F(ImportKills, ATextFileSplitByTheModel) {
  if (!ready()) GTEST_SKIP() << "no keyring";
  std::vector<std::string> stems = questions(kSplit);
  stems[1] += " ![](fig/a.png)";
  std::string text;
  for (const std::string& s : stems) text += s + "\n";
  write_bytes(dir_.path() / "fig" / "a.png", kPng);
  write_bytes(dir_.path() / "题.md", text);
  openai_.always("/chat/completions", chat(split_reply(stems)));
  kill_anywhere({"text file", kSplit,
                 [&](const fs::path& root) {
                   json args = model();
                   args.update({{"libPath", root.string()}, {"paths", {(dir_.path() / "题.md").string()}}});
                   return run_command("import_stage_files", args);
                 },
                 false, 1},
                fresh_);
}

// The model splits a Word document; one question has an embedded picture.
TEST_F(ImportKills, AWordDocumentSplitByTheModel) {
  if (!ready()) GTEST_SKIP() << "no keyring";
  std::string body;
  for (std::size_t i = 0; i < kSplit; ++i)
    body += "<w:p><w:r><w:t>" + questions(kSplit)[i] + "</w:t></w:r>" +
            (i == 1 ? R"(<w:r><a:blip r:embed="rId1"/></w:r>)" : "") + "</w:p>";
  write_bytes(dir_.path() / "卷.docx",
              lorvix::testing::zip_bytes(
                  {{"word/document.xml",
                    R"(<w:document xmlns:w="w" xmlns:a="a" xmlns:r="r"><w:body>)" + body + "</w:body></w:document>"},
                   {"word/_rels/document.xml.rels",
                    R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.png"/></Relationships>)"},
                   {"word/media/image1.png", kPng}}));
  std::vector<std::string> stems = questions(kSplit);
  stems[1] += " ![](image1.png)";
  openai_.always("/chat/completions", chat(split_reply(stems)));
  kill_anywhere({"Word document", kSplit,
                 [&](const fs::path& root) {
                   json args = model();
                   args.update({{"libPath", root.string()}, {"path", (dir_.path() / "卷.docx").string()}});
                   return run_command("import_word_extract", args);
                 },
                 false, 1},
                fresh_);
}

// The model splits the text of a web page.
TEST_F(ImportKills, AWebPageSplitByTheModel) {
  if (!ready()) GTEST_SKIP() << "no keyring";
  const std::vector<std::string> stems = questions(kSplit);
  std::string text;
  for (const std::string& s : stems) text += s + "\n";
  openai_.always("/chat/completions", chat(split_reply(stems)));
  kill_anywhere({"web page", kSplit,
                 [&](const fs::path& root) {
                   json args = model();
                   args.update({{"libPath", root.string()}, {"url", "http://pages.test/q"}});
                   return run_command("import_web_fetch", args, [&](lorvix::commands::StateRegistry& states) {
                     states.find<import::web::ExtractionHostSlot>()->set(std::make_shared<import::web::testing::PageHost>(
                         import::web::testing::PageHost::reporting(import::web::WebPayload{text, {}, ""})));
                   });
                 }},
                fresh_);
}

// A scan of three pages, recognised and split in one page group: the inbox
// holds the group or nothing of it, and the next import of the scan takes
// its job up again (or, the job done, marks its copies).
TEST_F(ImportKills, AScanRecognisedAndSplitByTheModel) {
  if (!ready()) GTEST_SKIP() << "no keyring";
  constexpr std::size_t kPages = 3;
  ocr::testing::MineruFake saas(true);
  const ocr::recognize::testing::MineruTimingOverride timing{{.poll_interval = std::chrono::milliseconds(0),
                                                              .deadline = std::chrono::seconds(30),
                                                              .request_limit = std::chrono::seconds(5),
                                                              .now = {}}};
  std::vector<std::string> texts;
  for (std::size_t i = 1; i <= kPages; ++i) texts.push_back(fmt::format("第{}页 {}", i, question(i)));
  const fs::path scan = dir_.path() / "卷.pdf";
  write_bytes(scan, ocr::testing::make_pdf(kPages));
  saas.script({.archive = {.layout = ocr::testing::ArchiveScript::Layout::Paged, .pages = texts}});
  openai_.always("/chat/completions", chat(split_reply({"无关"})));
  std::vector<std::string> stems;
  for (std::size_t i = 1; i <= kPages; ++i) stems.push_back(question(i));
  openai_.always_body(texts.front(), chat(split_reply(stems)));
  kill_anywhere({"scan", kPages,
                 [&](const fs::path& root) { return lorvix::testing::import_scan(root, scan, saas.key()); },
                 true},
                fresh_);
}

}  // namespace
}  // namespace lorvix
