// The staging commands on a real library (the sample questions, scanned and
// loaded), the real test keyring, the OpenAI-compatible fake on loopback for
// chat and embeddings, and the real staging folder and event log.
#include "app/import_stage/stage.hpp"

#include <chrono>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "app/ai/consent.hpp"
#include "app/base/os/file.hpp"
#include "app/base/runtime.hpp"
#include "app/commands/event_auth.hpp"
#include "app/commands/registry.hpp"
#include "app/commands/recording_sink.hpp"
#include "app/import_stage/estimate.hpp"
#include "tests/support/ooxml_zip.hpp"
#include "app/import_stage/semantic.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_stage/staging_fixture.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/gate.hpp"
#include "app/import_model/store.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/question_cmds.hpp"
#include "app/storage/library.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Flag itself and not in the unnamed one below. With it a failed comparison of flag lists prints
// code, reason and severity.
void PrintTo(const Flag& f, std::ostream* os) { *os << "{" << f.code << ", " << f.reason << ", " << f.severity << "}"; }
}  // namespace lorvix::import

namespace lorvix::import::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using import::testing::chat;
using import::testing::kOpenAi;
using import::testing::split_reply;
using nlohmann::json;
using test_support::read_bytes;
using test_support::write_bytes;
using Kind = ai::types::Provider::Kind;

// Compared as a whole string: the closed and the switched library must both give exactly this
// reason.
constexpr std::string_view kClosed = "题库索引在语义查重期间关闭，结果未采用，需人工审核";

// A text of exactly `n` default windows.
std::string text_of_windows(std::size_t n) {
  // Holds no question number and no question marker, and ends in a blank line, so k copies are k
  // separate paragraphs of plain prose.
  const std::string para = "这是一段没有题号的说明文字，用来占满窗口的篇幅。\n\n";
  auto of = [&](std::size_t k) {
    std::string text;
    for (std::size_t i = 0; i < k; ++i) text += para;
    return text;
  };
  // Asks the import's own window counter with neither provider nor model, so the text follows the
  // default window size without that size being written down here.
  auto count = [&](std::size_t k) { return ai_split::window_count_for_import(of(k), std::nullopt, std::nullopt); };
  // Doubles hi until its text needs at least n windows. This and the halving below rely on the
  // count not falling as paragraphs are added.
  std::size_t lo = 1, hi = 1;
  while (count(hi) < n) hi *= 2;
  // Keeps count(hi) >= n while closing in on the smallest such number of paragraphs. If 4
  // paragraphs are too few and 8 enough, it tries 6 next, then 5 or 7.
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (count(mid) < n) lo = mid + 1;
    else hi = mid;
  }
  // The search only promises at least n windows; a paragraph that raised the count by two would
  // skip n, and the limit tests need the exact number. EXPECT is used because ASSERT cannot return
  // from a function that has a result.
  EXPECT_EQ(count(lo), n);
  return of(lo);
}

// Counts the stored vectors straight from the index's own database, so the tests see what was
// written and not what the scan reports.
std::size_t embedding_rows(index::Index& idx) {
  auto stmt = idx.conn().prepare("SELECT count(*) FROM question_embeddings");
  // A bare count(*) gives one row even for an empty table, so the first step has to return a row.
  EXPECT_TRUE(stmt && *stmt->step() == sqlite::Step::row);
  return static_cast<std::size_t>(stmt->column_int64(0));
}


// One staging run per case, all into the same library: text without a real question block stays
// whole as a placeholder, while text with one goes through the parser. The event steps, the file
// on disk and the reply have to agree.
TEST_F(Staging, TextBecomesAPlaceholderOrItsParsedQuestion) {
  struct Case {
    std::string content;
    // Null means the argument is left out of the call, which tests the default intent.
    json intent;
    // middle_stage is the one step that differs between the two paths: structuring for a
    // placeholder, validating for parsed text. source_type is compared for placeholders only, so
    // the parsed case leaves it empty.
    std::string intent_word, middle_stage, source_type;
    bool placeholder;
  };
  // The first text has the question marker only behind a TeX percent sign, so it must not count as
  // structured. The second shows that empty content is staged and not refused.
  const std::vector<Case> cases{
      {"说明 % \\begin{question} 只在注释里\n1. 求 1+1", nullptr, "import_review", "structuring", "text-ai", true},
      {"", "manual_save", "manual_save", "structuring", "text-ai", true},
      {"\\begin{question}\n求 2+2 的值。\n\\end{question}\n", "manual_save", "manual_save", "validating", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // A new sink for each case, because the steps are compared below as a complete list and must
    // hold this run only. The name is written from lorvix on, since plain testing in here would
    // mean import::testing.
    sink_ = std::make_shared<lorvix::testing::RecordingSink>();
    // libPath points at a name inside the library and not at its root, yet the candidate is looked
    // up under root() below: the command has to find the library from a path within it.
    json args{{"libPath", (root() / "粘贴.txt").string()}, {"fileName", "粘贴.txt"}, {"content", c.content}};
    if (!c.intent.is_null()) args["intent"] = c.intent;
    const json reply = ok("import_stage_text", args);
    ASSERT_EQ(reply.size(), 1u);
    const json& staged = reply[0];
    // The subject is in none of the arguments; it has to come from the library.
    EXPECT_EQ(staged["subject"], "数学");
    EXPECT_EQ(staged["status"], "pending");
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(staged["source_ref"].get<std::string>().rfind("粘贴.txt", 0), 0u);
    if (c.placeholder) {
      EXPECT_EQ(staged["tex"], c.content);
      EXPECT_EQ(staged["source_type"], c.source_type);
      EXPECT_EQ(staged["confidence"], 0.0);
      EXPECT_EQ(staged["note"], kNoAiNote);
    } else {
      // The library's subject went into the META block the parser made.
      EXPECT_NE(staged["tex"].get<std::string>().find("%% subject: 数学"), std::string::npos) << staged["tex"];
    }
    auto on_disk = store::load_candidate(root(), staged["item_id"].get<std::string>());
    ASSERT_TRUE(on_disk);
    // Converting the ordered form to plain json drops the key order, so only names and values have
    // to match the reply.
    EXPECT_EQ(json(nlohmann::ordered_json(*on_disk)), staged);
    // The number in a step is the count of staged candidates: it stays 0 until the completed step
    // reports 1.
    EXPECT_EQ(steps("text", c.intent_word),
              (std::vector<Step>{{"collecting", "started", 0},
                                 {c.middle_stage, "progress", 0},
                                 {"deduplicating", "progress", 0},
                                 {"staging", "progress", 0},
                                 {"staging", "completed", 1}}));
  }
  EXPECT_EQ(pending().size(), 3u);
  std::size_t snapshots = 0;
  // All three runs used the same file name, so three hits mean that each run has a snapshot folder
  // of its own and overwrote no earlier copy.
  for (const auto& dir : fs::directory_iterator(root() / ".pending-import" / ".snapshots"))
    snapshots += fs::exists(dir.path() / "粘贴.txt");
  EXPECT_EQ(snapshots, 3u);
  const std::string log = event_log();
  EXPECT_NE(log.find(R"("event":"import.staged","source_type":"text-ai")"), std::string::npos) << log;

  // A library question's own text finds it among the duplicate hints.
  const std::string sample = read_bytes(root() / "items/math-prob-001.q/source.lrq");
  // The text comes from a question already in the library, so the hint has to name that question's
  // id.
  const json dup = ok("import_stage_text", {{"libPath", root().string()}, {"fileName", "a.lrq"}, {"content", sample}});
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0]["dup_hint"]["qid"], "math-prob-001") << dup[0].dump();
}

// The limit is inclusive: 40 windows are staged, 41 are refused. No provider is passed in either
// call, so the limit holds for placeholders as well.
TEST_F(Staging, TheWindowLimitFailsTheTextWithNothingStaged) {
  ok("import_stage_text", {{"libPath", root().string()}, {"fileName", "40.txt"}, {"content", text_of_windows(40)}});
  sink_ = std::make_shared<lorvix::testing::RecordingSink>();
  const json refused =
      err("import_stage_text", {{"libPath", root().string()}, {"fileName", "41.txt"}, {"content", text_of_windows(41)}});
  EXPECT_EQ(refused["code"], "E-CMD-IMPORT-PARSE");
  EXPECT_EQ(refused["detail"], "预计需要 41 次 AI 调用，超过单次导入上限（40 次），请手动拆成多个文件后重新导入");
  // The refusal comes before any structuring, so the run goes from collecting straight to a failed
  // staging step.
  EXPECT_EQ(steps(), (std::vector<Step>{{"collecting", "started", 0}, {"staging", "failed", 0}}));
  // The one pending candidate is the 40-window text from the first call.
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_NE(event_log().find(R"("detail":"E-CMD-IMPORT-PARSE: 预计需要 41 次)"), std::string::npos);

  // Several texts: each failure is its own entry, the rest is staged.
  sink_ = std::make_shared<lorvix::testing::RecordingSink>();
  // An entry may be an object with fileName and content or a two-element array of name and text;
  // both forms are mixed here in one call.
  const json both = ok("import_stage_texts", {{"libPath", root().string()},
                                              {"files", json::array({json{{"fileName", "a.txt"}, {"content", "甲"}},
                                                                     json::array({"../up.txt", "乙"}),
                                                                     json::array({"b.txt", text_of_windows(41)})})}});
  ASSERT_EQ(both["candidates"].size(), 2u);
  EXPECT_EQ(both["candidates"][0]["source_ref"], "a.txt");
  // A name that cannot be a snapshot's only loses its snapshot.
  EXPECT_EQ(both["candidates"][1]["source_ref"], "../up.txt");
  EXPECT_FALSE(fs::exists(root() / ".pending-import" / "up.txt"));
  ASSERT_EQ(both["failures"].size(), 1u);
  EXPECT_EQ(both["failures"][0]["file"], "b.txt");
  EXPECT_EQ(both["failures"][0]["error"].get<std::string>().rfind("E-CMD-IMPORT-PARSE: 预计需要 41 次", 0), 0u);
  // The count is of candidates and not of files: three texts went in, one failed, and the run
  // still completes with 2.
  EXPECT_EQ(steps().back(), (Step{"staging", "completed", 2}));
  // An empty list is a success. Comparing the dump makes sure that both keys are present as empty
  // arrays and not left out or null.
  const json none = ok("import_stage_texts", {{"libPath", root().string()}, {"files", json::array()}});
  EXPECT_EQ(none.dump(), R"({"candidates":[],"failures":[]})");
}

// Six files fail for different reasons: extension, content that contradicts it, encoding, and a
// missing file. When nothing at all can be staged the command itself fails; with one usable file
// it succeeds and lists the failures beside the candidate.
TEST_F(Staging, RefusedFilesGiveTheirTextsAndNoCandidate) {
  const auto dir = files_.path();
  write_bytes(dir / "scan.pdf", "x");
  write_bytes(dir / "fake.md", "%PDF-1.7 ...");
  // The eight bytes are P, K, 3, 4 and the word rest. The last escape ends at the r, which is not
  // a hex digit.
  write_bytes(dir / "fake.txt", std::string("PK\x03\x04rest", 8));
  // In UTF-8 the byte E9 opens a three-byte character, and here the text ends right after it.
  write_bytes(dir / "latin.txt", "caf\xe9");
  // To std::filesystem a name such as .md is all stem with an empty extension; the file is
  // expected to be refused like an unsupported type.
  write_bytes(dir / ".md", "dot only");
  // Each pair holds a path and only the beginning of its message, since the rest carries details
  // that are not compared.
  const std::vector<std::pair<std::string, std::string>> refused{
      {(dir / "scan.pdf").string(), "E-CMD-IMPORT-PARSE: 仅支持 .txt/.md/.tex/.lrq 文本文件，收到："},
      {(dir / "fake.md").string(), "E-CMD-IMPORT-PARSE: 文件内容与扩展名不符（检测到 PDF 文档头）："},
      {(dir / "fake.txt").string(), "E-CMD-IMPORT-PARSE: 文件内容与扩展名不符（检测到 Office 压缩文档头）："},
      {(dir / "latin.txt").string(), "E-CMD-IMPORT-PARSE: " + (dir / "latin.txt").string() + " 含非 UTF-8 字节："},
      {(dir / ".md").string(), "E-CMD-IMPORT-PARSE: 仅支持 .txt/.md/.tex/.lrq 文本文件，收到："},
      {(dir / "missing.txt").string(), "E-CMD-IMPORT-PARSE: 读 " + (dir / "missing.txt").string() + " 失败："},
  };
  json paths = json::array();
  for (const auto& [path, _] : refused) paths.push_back(path);
  // The whole call reports E-CMD-IO, although each single failure inside the detail keeps its own
  // E-CMD-IMPORT-PARSE code.
  const json all_failed = err("import_stage_files", {{"libPath", root().string()}, {"paths", paths}});
  EXPECT_EQ(all_failed["code"], "E-CMD-IO");
  const std::string detail = all_failed["detail"];
  // Each failure as its path, "：" and its text, in input order.
  std::size_t at = 0;
  for (const auto& [path, start] : refused) {
    const auto found = detail.find(path + "：" + start, at);
    // An entry stands at the very start or right after the separator, which takes three bytes in
    // UTF-8, hence the 3. Moving at past each match makes the next search fail if the order is
    // wrong.
    EXPECT_TRUE(found == 0 || (found != std::string::npos && detail.substr(found - 3, 3) == "；")) << path << "\n" << detail;
    if (found != std::string::npos) at = found + 1;
  }
  EXPECT_EQ(steps().back(), (Step{"staging", "failed", 0}));
  EXPECT_TRUE(pending().empty());
  const std::string log = event_log();
  std::size_t failed_lines = 0;
  // Stepping p one past each hit keeps find from returning the same one again. Every refused file
  // must leave its own line in the log.
  for (std::size_t p = 0; (p = log.find("import.failed", p)) != std::string::npos; ++p) ++failed_lines;
  EXPECT_EQ(failed_lines, refused.size());
  // The text check comes after the snapshot: the bad bytes are kept.
  std::size_t kept = 0;
  // Adds 1 for a folder that holds latin.txt without fake.md. A folder with both would add 0, so
  // the file with the false header must not have been copied beside the other.
  for (const auto& snap : fs::directory_iterator(root() / ".pending-import" / ".snapshots"))
    kept += fs::exists(snap.path() / "latin.txt") && !fs::exists(snap.path() / "fake.md");
  EXPECT_EQ(kept, 1u);

  // One good file among them: its candidates and the others' failures.
  write_bytes(dir / "NOTE.TXT", "1. 求 1+1");
  sink_ = std::make_shared<lorvix::testing::RecordingSink>();
  const json mixed =
      ok("import_stage_files", {{"libPath", root().string()}, {"paths", {(dir / "scan.pdf").string(), (dir / "NOTE.TXT").string()}}});
  ASSERT_EQ(mixed["candidates"].size(), 1u);
  EXPECT_EQ(mixed["candidates"][0]["note"], kNoAiNote);
  ASSERT_EQ(mixed["failures"].size(), 1u);
  EXPECT_EQ(mixed["failures"][0]["file"], (dir / "scan.pdf").string());
  // Files go through an extracting step that pasted text does not have. The refused scan.pdf adds
  // no failed step, because the run as a whole still staged something.
  EXPECT_EQ(steps(), (std::vector<Step>{{"collecting", "started", 0},
                                        {"extracting", "progress", 0},
                                        {"structuring", "progress", 0},
                                        {"deduplicating", "progress", 0},
                                        {"staging", "progress", 0},
                                        {"staging", "completed", 1}}));
}

// Two files are structured by the fake AI, one of them with a picture. Then a save is made to fail
// halfway, to show that a file's candidates are staged together or not at all.
TEST_F(Staging, AStructuredFileCarriesItsPictureAndEveryQuestionOrNone) {
  // The length covers the eight-byte PNG signature; what follows is no image data, so the picture
  // has to be carried over as plain bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  write_bytes(files_.path() / "fig" / "a.png", png);
  // The link is relative to the Markdown file, so the picture has to be looked up beside that
  // file.
  write_bytes(files_.path() / "题.md", "1. 看图 ![](fig/a.png)\n2. 求 2+2\n");
  // Twice under one name in one call: two snapshots.
  write_bytes(files_.path() / "other" / "题.md", "1. 求 3+3\n");
  // Each reply is tied to a phrase from one file's text and not to the order of requests, so it
  // does not matter which file is structured first.
  openai_.always_body("看图", chat(split_reply({"看图 ![](fig/a.png)", "求 2+2"})));
  openai_.always_body("3+3", chat(split_reply({"求 3+3"})));
  const json reply = ok("import_stage_files", {{"libPath", root().string()},
                                               {"paths", {(files_.path() / "题.md").string(),
                                                          (files_.path() / "other" / "题.md").string()}},
                                               {"aiProvider", provider()},
                                               {"aiModel", "gpt-4o"}});
  ASSERT_EQ(reply["candidates"].size(), 3u) << reply.dump();
  const json& pictured = reply["candidates"][0];
  const std::string tex = pictured["tex"];
  const auto assets = store::candidate_path(root(), pictured["item_id"].get<std::string>()).parent_path() / "assets";
  std::vector<std::string> staged;
  for (const auto& f : fs::directory_iterator(assets)) staged.push_back(f.path().filename().string());
  // The stored name is not laid down here. It is read from the folder and then looked for in the
  // META block, so the two must agree whatever the name is.
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(read_bytes(assets / staged[0]), png);
  EXPECT_NE(tex.find("%% media: [" + staged[0] + "]"), std::string::npos) << tex;
  // AI structuring ran, so did the scan; without an embedding model it says why, once.
  for (const auto& c : reply["candidates"]) {
    std::size_t unavailable = 0;
    for (const auto& f : c["flags"])
      if (f["code"] == "SEMANTIC_DEDUP_UNAVAILABLE") {
        ++unavailable;
        EXPECT_EQ(f["reason"], "没有设置向量模型，未做语义查重");
      }
    EXPECT_EQ(unavailable, 1u);
  }
  std::size_t names = 0;
  // Each folder adds 0, 1 or 2, so the total is 2 whether the copies share a folder under two
  // names or lie in two folders. One copy overwriting the other would give 1.
  for (const auto& snap : fs::directory_iterator(root() / ".pending-import" / ".snapshots"))
    names += fs::exists(snap.path() / "题.md") + fs::exists(snap.path() / "题-2.md");
  EXPECT_EQ(names, 2u);

  // The second candidate's save fails: the first is taken back too.
  const std::size_t before = pending().size();
  // Lets one candidate write through and fails the next, so the file's first question is already
  // on disk when the second one fails.
  fail_candidate_writes_after(1);
  const json failed = err("import_stage_files", {{"libPath", root().string()},
                                                 {"paths", {(files_.path() / "题.md").string()}},
                                                 {"aiProvider", provider()},
                                                 {"aiModel", "gpt-4o"}});
  // The hook has to go before anything else is saved, or later writes would keep failing.
  os::test_hooks::set_before_rename(nullptr);
  EXPECT_EQ(failed["code"], "E-CMD-IO");
  EXPECT_EQ(pending().size(), before);
  // The failed run's hidden folder and its lock go on the pool after the
  // reply; once the pool has done what it was given, nothing of the run stays.
  lorvix::commands::ensure_runtime(states_).shutdown();
  std::size_t folders = 0;
  // Adds 1 for each entry other than .snapshots. The total must equal the candidates pending
  // before the failed run, so a leftover run folder or lock file would show up as an extra one.
  for (const auto& d : fs::directory_iterator(root() / ".pending-import")) folders += d.path().filename() != ".snapshots";
  EXPECT_EQ(folders, before);
}

// Each obstacle must leave one informational flag with its own reason and send nothing over the
// network. Once all are removed, the same function finds the duplicate.
TEST_F(Staging, EachScanObstacleGivesItsReasonOnce) {
  auto candidate = [] {
    auto c = import::testing::staged_candidate("求 5+5 的值。");
    // A flag of another kind, present from the start, to show that the scan adds to the list and
    // does not replace it.
    c.flags.push_back({"ANSWER_PAIRING_UNCERTAIN", "先前的", "warn"});
    return c;
  };
  struct Case {
    std::string label;
    std::function<void()> arrange;
    AiContext ai;
    std::string reason;
  };
  // The context is provider, model and key. A key of one space is expected to count as none. The
  // case that empties the index comes last, because the library is loaded again only after the
  // loop.
  const std::vector<Case> cases{
      {"consent off", [&] { consent_on(false); }, {kOpenAi, "m", "sk"}, "AI 未启用，未执行 embedding 语义查重"},
      {"blank model", [&] { embedding_model("  "); }, {kOpenAi, "m", "sk"},
       "没有设置向量模型，未做语义查重"},
      {"anthropic", [&] { embedding_model("e"); }, {ai::types::Provider::of(Kind::Anthropic), "m", "sk"},
       "当前 provider anthropic 不支持 embedding，未执行语义查重"},
      {"custom", [&] { embedding_model("e"); }, {ai::types::Provider::custom("我的"), "m", "sk"},
       "当前 provider " + ai::types::Provider::custom("我的").ident() + " 不支持 embedding，未执行语义查重"},
      {"no key", [&] { embedding_model("e"); }, {ai::types::Provider::of(Kind::DeepSeek), "m", " "},
       "未找到当前 AI provider 的 key，未执行 embedding 语义查重"},
      {"no library", [&] { embedding_model("e"); **search().index.lock() = std::nullopt; }, {kOpenAi, "m", "sk"},
       "题库索引尚未就绪，未执行 embedding 语义查重"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes the first case, which turns consent off; otherwise the later cases would all stop at
    // that obstacle.
    consent_on(true);
    c.arrange();
    std::vector<CandidateQuestion> batch{candidate(), candidate()};
    // The second candidate already carries such a flag: its earlier reason must stay, and no
    // second flag may be added.
    batch[1].flags.push_back({"SEMANTIC_DEDUP_UNAVAILABLE", "更早的原因", "info"});
    fill_semantic_duplicate_flags_nonblocking(root(), search(), batch, c.ai);
    EXPECT_EQ(batch[0].flags, (std::vector<Flag>{{"ANSWER_PAIRING_UNCERTAIN", "先前的", "warn"},
                                                 {"SEMANTIC_DEDUP_UNAVAILABLE", c.reason, "info"}}));
    EXPECT_EQ(batch[1].flags.back().reason, "更早的原因");
    EXPECT_EQ(batch[1].flags.size(), 2u);
  }
  // Each obstacle has to be noticed before a request is made, so the fake has seen none.
  EXPECT_EQ(openai_.request_count(), 0u);

  // Everything in place: a library question's own text is found by embeddings.
  load(root());
  embedding_model("text-embedding-3-small");
  // Taken before the scan, so that the growth checked at the end can only come from vectors this
  // scan stored.
  const std::size_t cached = embedding_rows(loaded());
  auto dup = candidate();
  dup.tex = read_bytes(root() / "items/math-prob-001.q/source.lrq");
  dup.subject = "数学";
  std::vector<CandidateQuestion> batch{dup};
  // The context has no key here, so the scan has to get one for itself.
  fill_semantic_duplicate_flags_nonblocking(root(), search(), batch, {kOpenAi, "gpt-4o", std::nullopt});
  ASSERT_EQ(batch[0].flags.size(), 2u) << batch[0].flags.size();
  EXPECT_EQ(batch[0].flags[1].code, "SEMANTIC_DUPLICATE");
  EXPECT_NE(batch[0].flags[1].reason.find("math-prob-001"), std::string::npos) << batch[0].flags[1].reason;
  EXPECT_GT(embedding_rows(loaded()), cached);
}

// The index is taken away or exchanged while the embedding request is under way. The scan must
// notice this when it comes back, drop its result and write into neither index.
TEST_F(Staging, ALibraryClosedOrSwitchedDuringTheEmbeddingsTakesNoVectors) {
  embedding_model("text-embedding-3-small");
  test_support::TempDir other;
  ASSERT_TRUE(library::create_library(other.path(), "另一个", "数学", "高中"));
  // The other library holds the same questions under the same ids, so a match of ids cannot tell
  // the two apart.
  fs::copy(root() / "items", other.path() / "items", fs::copy_options::recursive);
  for (const bool switched : {false, true}) {
    SCOPED_TRACE(switched ? "switched" : "closed");
    load(root());
    // Left empty, this stands for a closed library; otherwise it holds the other library's index,
    // built before the scan starts so that the exchange itself is quick.
    std::optional<index::Index> replaced;
    if (switched) {
      auto scanned = scan_cmds::build_index(other.path());
      ASSERT_TRUE(scanned);
      replaced = std::move(scanned->index);
    }
    openai_.clear_requests();
    // The delay of one second keeps the request open long enough for the exchange below.
    openai_.script("/embeddings", {provider_fakes::Reply::json(R"({"data":[]})").after(1000ms)});
    std::vector<CandidateQuestion> batch{import::testing::staged_candidate("求 7+7 的值。")};
    batch[0].subject = "数学";
    // The thread works on batch by reference, so the batch is declared first and is not read here
    // until the thread has been joined.
    std::jthread scan([&] { fill_semantic_duplicate_flags_nonblocking(root(), search(), batch, {kOpenAi, "m", "sk"}); });
    const auto until = std::chrono::steady_clock::now() + test_support::budget::kServerStart;
    while (openai_.in_flight() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Without a request in flight the exchange could come before the scan had begun with the old
    // index, and the test would prove something else.
    ASSERT_GT(openai_.in_flight(), 0u) << "the embedding request never went out";
    std::optional<index::Index> previous;
    {
      // The guard lives only in this block. Held across the join, it could block the scan, which
      // has to look at the index again after the reply. The old index is moved out first so that
      // its rows can still be counted.
      auto guard = search().index.lock();
      previous = std::move(**guard);
      **guard = std::move(replaced);
    }
    scan.join();
    ASSERT_EQ(batch[0].flags.size(), 1u);
    EXPECT_EQ(batch[0].flags[0].reason, kClosed);
    EXPECT_EQ(embedding_rows(*previous), 0u);
    if (switched) {
      EXPECT_EQ(embedding_rows(loaded()), 0u);
    }
  }
}

// The re-check owns some flag codes and leaves the others alone. A successful answer exchanges its
// own flags for new ones; a failed call must leave the saved candidate as it was.
TEST_F(Staging, TheLayer2ReCheckReplacesOnlyItsOwnFlagsAndKeepsThemOnFailure) {
  auto c = import::testing::staged_candidate("求 9+9 的值。");
  // TYPE_UNCERTAIN and STEM_INCOMPLETE belong to the re-check and must go; the pairing and
  // duplicate flags come from elsewhere and must stay.
  c.flags = {{"ANSWER_PAIRING_UNCERTAIN", "配对", "warn"}, {"TYPE_UNCERTAIN", "旧", "info"},
             {"SEMANTIC_DUPLICATE", "重复", "warn"}, {"STEM_INCOMPLETE", "旧", "warn"}};
  ASSERT_TRUE(store::save_candidate(root(), c));
  const json args{{"libPath", root().string()}, {"itemId", c.item_id}, {"aiProvider", provider()}, {"aiModel", "gpt-4o"}};

  // The second entry has an unknown code, so it has to be dropped while the first is taken over.
  openai_.script("/chat/completions",
                 {chat(R"([{"code":"SUSPECTED_MISREAD","reason":"疑似误识别","severity":"warn"},)"
                       R"({"code":"NOT_A_CODE","reason":"x","severity":"info"}])")});
  const json checked = ok("import_check_semantic", args);
  auto saved = store::load_candidate(root(), c.item_id);
  ASSERT_TRUE(saved);
  // Kept flags come first in their old order, and the new ones follow.
  EXPECT_EQ(saved->flags, (std::vector<Flag>{{"ANSWER_PAIRING_UNCERTAIN", "配对", "warn"},
                                             {"SEMANTIC_DUPLICATE", "重复", "warn"},
                                             {"SUSPECTED_MISREAD", "疑似误识别", "warn"}}));
  EXPECT_TRUE(saved->updated_at);
  EXPECT_EQ(checked, json(nlohmann::ordered_json(*saved)));

  // No answer is not a clean bill: the command fails with the call's coded
  // error, and the candidate keeps the flags of the earlier check.
  const std::string file_before = read_bytes(store::candidate_path(root(), c.item_id));
  openai_.always("/chat/completions", provider_fakes::Reply::json(R"({"error":{"message":"bad key"}})", 401));
  const json failed = err("import_check_semantic", args);
  // The command reports its own code outside and carries the provider's error, here the 401,
  // inside the detail.
  EXPECT_EQ(failed["code"], "E-CMD-OCR-AI_SPLIT") << failed.dump();
  EXPECT_NE(failed["detail"].get<std::string>().find("E-EXT-AI-401"), std::string::npos) << failed.dump();
  EXPECT_EQ(read_bytes(store::candidate_path(root(), c.item_id)), file_before);

  // An id with a slash would lead into another folder if used as a path; it must end in an error.
  EXPECT_EQ(err("import_check_semantic", {{"libPath", root().string()}, {"itemId", "Bad/Id"},
                                          {"aiProvider", provider()}, {"aiModel", "gpt-4o"}})["code"],
            "E-CMD-IO");
}

// First structures text given directly, which adds candidates, then splits an existing candidate
// again, which replaces it. A failed split keeps the old candidate.
TEST_F(Staging, ReStructuringStagesBesideOrInPlaceWithItsEvents) {
  openai_.always_body("甲题", chat(split_reply({"甲题 求 1+2", "乙题 求 3+4"})));
  const json made = ok("import_structure", {{"libPath", root().string()}, {"content", "1. 甲题 求 1+2\n2. 乙题 求 3+4"},
                                            {"aiProvider", provider()}, {"aiModel", "gpt-4o"}});
  ASSERT_EQ(made.size(), 2u);
  for (const auto& c : made) {
    EXPECT_EQ(c["source_ref"], "ai-text-input");
    EXPECT_TRUE(fs::exists(store::candidate_path(root(), c["item_id"].get<std::string>())));
  }
  // Unlike plain staging, the staging progress step already carries the count, here 2.
  EXPECT_EQ(steps("text-ai"), (std::vector<Step>{{"collecting", "started", 0},
                                                 {"cleaning", "progress", 0},
                                                 {"structuring", "progress", 0},
                                                 {"validating", "progress", 0},
                                                 {"verifying", "progress", 0},
                                                 {"deduplicating", "progress", 0},
                                                 {"staging", "progress", 2},
                                                 {"staging", "completed", 2}}));

  // A re-split takes the old candidate's picture along and its place.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "old";
  // One candidate that wrongly holds two questions, the first with a picture, as input for the
  // split.
  auto old = import::testing::staged_candidate("丙题 看图 ![](assets/p.png)\n丁题 求 5+6", {"p.png"});
  old.source_ref = "试卷.md";
  ASSERT_TRUE(store::save_candidate(root(), old));
  ASSERT_TRUE(store::stage_candidate_asset(root(), old.item_id, "p.png", png));
  openai_.always_body("丙题", chat(split_reply({"丙题 看图 ![](assets/p.png)", "丁题 求 5+6"})));
  const json args{{"libPath", root().string()}, {"itemId", old.item_id}, {"aiProvider", provider()}, {"aiModel", "gpt-4o"}};

  // A failed save of a new candidate keeps the old one and leaves no new one.
  const std::size_t before = pending().size();
  // The first new candidate is written and the second fails. The old one may be removed only after
  // all new ones are saved, so it must still be there.
  fail_candidate_writes_after(1);
  EXPECT_EQ(err("import_resplit", args)["code"], "E-CMD-IO");
  os::test_hooks::set_before_rename(nullptr);
  EXPECT_TRUE(fs::exists(store::candidate_path(root(), old.item_id)));
  EXPECT_EQ(pending().size(), before);

  sink_ = std::make_shared<lorvix::testing::RecordingSink>();
  const json resplit = ok("import_resplit", args);
  ASSERT_EQ(resplit.size(), 2u);
  EXPECT_FALSE(fs::exists(store::candidate_path(root(), old.item_id).parent_path()));
  // Two new candidates came in and the old one went, hence one more than before.
  EXPECT_EQ(pending().size(), before + 1);
  const auto assets = store::candidate_path(root(), resplit[0]["item_id"].get<std::string>()).parent_path() / "assets";
  ASSERT_TRUE(fs::exists(assets));
  for (const auto& f : fs::directory_iterator(assets)) EXPECT_EQ(read_bytes(f.path()), png);
  // The new candidates take over the old one's source_ref and do not get the ai-text-input used
  // for loose text.
  for (const auto& c : resplit) EXPECT_EQ(c["source_ref"], "试卷.md");
  // The text was prepared at its first import, so this run shows no cleaning, validating or
  // verifying step.
  EXPECT_EQ(steps("text-ai"), (std::vector<Step>{{"collecting", "started", 0},
                                                 {"structuring", "progress", 0},
                                                 {"deduplicating", "progress", 0},
                                                 {"staging", "progress", 2},
                                                 {"staging", "completed", 2}}));

  sink_ = std::make_shared<lorvix::testing::RecordingSink>();
  EXPECT_EQ(err("import_resplit", args)["code"], "E-CMD-IO");  // gone now
  // The missing candidate is found out right after the start, and the run ends without a failed
  // step.
  EXPECT_EQ(steps("text-ai"), (std::vector<Step>{{"collecting", "started", 0}}));
}

// Files that need no AI call or cannot be read are left out silently and are no error; the rest
// keep the order of the input.
TEST(WindowEstimate, LeavesOutWhatItCannotEstimateAndCountsTokens) {
  test_support::TempDir dir;
  const auto p = [&](std::string_view name) { return (dir.path() / name).string(); };
  write_bytes(p("A.TXT"), "短文本");
  write_bytes(p("empty.md"), "");
  write_bytes(p("long.tex"), text_of_windows(3));
  write_bytes(p("structured.lrq"), "\\begin{question}\nx\n\\end{question}");
  write_bytes(p("commented.md"), "% \\begin{question}\n正文");
  write_bytes(p("scan.pdf"), "x");
  write_bytes(p("nodot"), "x");
  write_bytes(p(".md"), "x");
  // The byte FF cannot occur in UTF-8 at all.
  write_bytes(p("bad.txt"), "\xff");
  write_bytes(p("paper.docx"), "PK");
  // A.TXT is listed twice on purpose: repeated paths are not merged, so twelve paths give five
  // estimates.
  const std::vector<std::string> paths{p("A.TXT"),     p("missing.txt"), p("empty.md"), p("long.tex"),
                                       p("structured.lrq"), p("commented.md"), p("scan.pdf"), p("nodot"),
                                       p(".md"),       p("bad.txt"),     p("paper.docx"), p("A.TXT")};
  // Each entry is name, windows, tokens and limit. A window counts as 4000 tokens, so three give
  // 12000. An empty file still counts as one window, and a marker behind a percent sign does not
  // make a file structured.
  EXPECT_EQ(estimate_windows(paths, std::nullopt, std::nullopt),
            (std::vector<FileWindowEstimate>{{"A.TXT", 1, 4000, 40},
                                             {"empty.md", 1, 4000, 40},
                                             {"long.tex", 3, 12000, 40},
                                             {"commented.md", 1, 4000, 40},
                                             {"A.TXT", 1, 4000, 40}}));
  const std::vector<std::string> one{p("A.TXT")};
  // The model name is matched without regard to case or outer spaces, and a window then counts as
  // 4096 tokens instead of 4000.
  EXPECT_EQ(estimate_windows(one, ai::types::Provider::custom("米"), " XiaoMi/MiMo-V2.5 ")[0].estimated_tokens, 4096u);
  // The limit the staging of the file would apply: doubled for the one custom model.
  EXPECT_EQ(estimate_windows(one, ai::types::Provider::custom("米"), " XiaoMi/MiMo-V2.5 ")[0].window_limit, 80u);
  EXPECT_EQ(estimate_windows(one, kOpenAi, "gpt-4o")[0].window_limit, 40u);
  // The model name alone is not enough: under another provider it gets the usual 4000, and so does
  // a custom provider without a model below.
  EXPECT_EQ(estimate_windows(one, kOpenAi, "xiaomi/mimo-v2.5")[0].estimated_tokens, 4000u);
  EXPECT_EQ(estimate_windows(one, ai::types::Provider::custom("米"), std::nullopt)[0].estimated_tokens, 4000u);
  // Pins the field names and their order, which the ordered json keeps as they were written.
  EXPECT_EQ(nlohmann::ordered_json(estimate_windows(one, std::nullopt, std::nullopt)).dump(),
            R"([{"file":"A.TXT","window_count":1,"estimated_tokens":4000,"window_limit":40}])");
}

// A Word document is estimated from the text the Word import would prepare.
TEST(WindowEstimate, WordDocumentsByTheirText) {
  test_support::TempDir dir;
  const auto p = [&](std::string_view name) { return (dir.path() / name).string(); };
  // Builds the smallest document this test needs, with one paragraph and one run. The text goes
  // into the XML unescaped, so it must not contain an ampersand or an opening angle bracket.
  const auto docx = [](std::string_view paragraph_text) {
    const std::string doc =
        R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
        std::string(paragraph_text) + "</w:t></w:r></w:p></w:body></w:document>";
    return lorvix::testing::zip_bytes({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", doc}});
  };
  write_bytes(p("paper.DOCX"), docx("1. 函数的定义域是什么？"));  // no relationships part: an empty map
  write_bytes(p("marked.docx"), docx("\\begin{question}x\\end{question}"));
  write_bytes(p("long.docx"), docx(text_of_windows(2)));
  write_bytes(p("not-a-zip.docx"), "PK");
  const std::vector<std::string> paths{p("paper.DOCX"), p("marked.docx"), p("long.docx"), p("not-a-zip.docx")};
  // The document with question markers is left out like a structured text file, and the one that
  // is no archive is left out like an unreadable one.
  EXPECT_EQ(estimate_windows(paths, std::nullopt, std::nullopt),
            (std::vector<FileWindowEstimate>{{"paper.DOCX", 1, 4000, 40}, {"long.docx", 2, 8000, 40}}));
}

}  // namespace
}  // namespace lorvix::import::commands
