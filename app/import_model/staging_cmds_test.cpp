// import_list_pending and import_history run as processes through
// lorvix-invoke on a copy of the sample library: they return what the store
// and the event log hold. Every import and staging command, run the same way,
// refuses a folder that is not a library and a library it cannot write.
#include "app/import_model/staging_cmds.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/import_model/events.hpp"
#include "app/import_model/store.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import {
namespace {

using nlohmann::json;
using test_support::TempDir;
using test_support::write_bytes;

// Each test makes its own copy of the sample library, so it may write to it freely. dir must be
// declared before root, because root's initializer uses it, and the constructor body needs both.
struct Library {
  TempDir dir;
  fs::path root = dir / "library";
  Library() { fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root, fs::copy_options::recursive); }
};

// Runs one command in a process of its own, with the name and the JSON arguments as two separate
// arguments. The tests read the reply from out, the error object from err and success or failure
// from status (0 or 1).
testing::ProcessResult invoke(const std::string& name, const json& args) {
  return testing::run_process(LORVIX_INVOKE_BIN, {name, args.dump()}, {}, fs::temp_directory_path());
}

// The text holds line feeds, quotes, "$" and Chinese characters, so the comparison of whole output
// also covers JSON escaping. 0.75 is exact in binary and prints without rounding.
CandidateQuestion candidate(std::string id, std::string created_at, std::string status = "pending") {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = "%%LORVIX-META v=0.1\n%% subject: 数学\n%%END-META\n已知 $x>0$，求证 \"不等式\"。";
  c.subject = "数学";
  c.confidence = 0.75;
  c.source_type = "text-ai";
  c.source_ref = "粘贴.txt";
  c.status = std::move(status);
  c.created_at = std::move(created_at);
  c.lint = {LintItem{"V-META", "warning", 1, "缺少 type"}};
  return c;
}

TEST(StagingCommands, ListPendingReturnsWhatTheStoreWrote) {
  Library lib;
  // Nothing is saved yet: an empty list is a success that prints "[]", not an error.
  auto empty = invoke("import_list_pending", {{"libPath", lib.root.string()}});
  EXPECT_EQ(empty.out, "[]\n") << empty.err;
  EXPECT_EQ(empty.status, 0);

  const CandidateQuestion early = candidate("c-early", "2024-05-01T08:00:00Z");
  const CandidateQuestion late = candidate("c-late", "2024-05-02T08:00:00Z");
  // Saved in the opposite order to created_at, so the expected order cannot come from the order of
  // saving.
  ASSERT_TRUE(store::save_candidate(lib.root, late));
  ASSERT_TRUE(store::save_candidate(lib.root, early));
  // Has the earliest time and would come first if the listing let through a status other than
  // "pending".
  ASSERT_TRUE(store::save_candidate(lib.root, candidate("c-failed", "2024-05-01T00:00:00Z", "failed")));
  // Valid JSON, but with one key of a candidate. It must be left out without making the whole
  // listing fail.
  write_bytes(lib.root / ".pending-import/c-broken/candidate.json", "{\"item_id\":\"c-broken\"}");
  // Built with the store's own writer and compared as bytes, so key order and compact layout count
  // too, which a comparison of parsed values would miss.
  const std::string expected = "[" + write_candidate(early, JsonLayout::Compact) + "," +
                               write_candidate(late, JsonLayout::Compact) + "]\n";
  // The library itself, or a file inside it.
  for (const fs::path& path : {lib.root, lib.root / ".lorvixlib"}) {
    // Both paths must give the same output: a file in the library leads to the library's root.
    auto listed = invoke("import_list_pending", {{"libPath", path.string()}});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, expected);
  }

  TempDir blocked;
  // The marker is needed here: without it the command would stop at the library check and never
  // reach the staging folder.
  test_support::mark_library(blocked.path());
  // A plain file stands where the staging folder belongs, so listing it must fail and not pass for
  // an empty folder.
  write_bytes(blocked / ".pending-import", "a file");
  auto refused = invoke("import_list_pending", {{"libPath", blocked.path().string()}});
  EXPECT_EQ(refused.status, 1);
  const json error = json::parse(refused.err);
  EXPECT_EQ(error["code"], "E-CMD-IO");
  EXPECT_TRUE(error["detail"].get<std::string>().starts_with("读暂存目录 " + (blocked / ".pending-import").string()))
      << refused.err;

  // A link to another library's staging folder: its candidates could never
  // be approved here, so none is listed and the link is named.
  TempDir linked;
  test_support::mark_library(linked.path());
  // The target exists and holds the candidates saved above, so the refusal is due to the link and
  // not to a missing or empty folder.
  fs::create_directory_symlink(lib.root / ".pending-import", linked / ".pending-import");
  auto through = invoke("import_list_pending", {{"libPath", linked.path().string()}});
  EXPECT_EQ(through.status, 1) << through.out;
  const std::string staging = (linked / ".pending-import").string();
  // Compared up to the opening bracket; the text after it is left open.
  EXPECT_TRUE(json::parse(through.err)["detail"].get<std::string>().starts_with(
      "读暂存目录 " + staging + " 失败：" + staging + " 是符号链接，暂存区不跟随链接（"))
      << through.err;
}

TEST(StagingCommands, HistoryReturnsTheNewestRecordsOfTheLog) {
  Library lib;
  auto none = invoke("import_history", {{"libPath", lib.root.string()}});
  EXPECT_EQ(none.out, "[]\n") << none.err;

  emit_import_event(lib.root, "import.staged", "text", 3, "");
  const fs::path log = lib.root / ".index/import-events.jsonl";
  {
    // The inner block closes the stream, so these lines are in the file before the next event is
    // appended. They sit between good records to show that reading goes on after them.
    std::ofstream out(log, std::ios::app | std::ios::binary);
    // Three lines that give no record: one that is not JSON, an object with one of the five keys,
    // and a blank line.
    out << "not json\n{\"ts\":\"t\"}\n\n";
  }
  emit_import_event(lib.root, "import.failed", "unknown", 0, "E-CMD-IMPORT-PARSE: 无法解析 \"题\"");
  emit_import_event(lib.root, "import.completed", "ocr", 1, "q1");

  // A null limit counts as none, so up to 200 records come back: the three events emitted here,
  // without the three bad lines.
  auto all = invoke("import_history", {{"libPath", lib.root.string()}, {"limit", nullptr}});
  ASSERT_EQ(all.status, 0) << all.err;
  const json records = json::parse(all.out);
  // Must stop the test on a wrong size, as indexing a const JSON array past its end is undefined.
  ASSERT_EQ(records.size(), 3u);
  // Emitted as staged, failed, completed and returned the other way round, so the staged record
  // with count 3 comes last.
  EXPECT_EQ(records[0]["event"], "import.completed");
  EXPECT_EQ(records[1]["detail"], "E-CMD-IMPORT-PARSE: 无法解析 \"题\"");
  EXPECT_EQ(records[2]["count"], 3);
  // The time comes from the clock, so it is taken from the reply itself. The check is made on the
  // raw text because json sorts its keys when parsing and would hide the order in which they were
  // written.
  const std::string ts = records[0]["ts"];
  EXPECT_TRUE(all.out.starts_with(R"([{"ts":")" + ts + R"(","event":"import.completed","source_type":"ocr","count":1,"detail":"q1"},)"))
      << all.out;

  auto two = invoke("import_history", {{"libPath", lib.root.string()}, {"limit", 2}});
  EXPECT_EQ(json::parse(two.out).size(), 2u);
  // A negative number does not fit the unsigned limit. It must be refused, not wrapped round to a
  // huge one.
  auto bad_limit = invoke("import_history", {{"libPath", lib.root.string()}, {"limit", -1}});
  EXPECT_EQ(bad_limit.status, 1);

  // A folder in place of the log exists but is no regular file, so read_history takes its failing
  // branch and not the one that gives an empty history for a missing log.
  fs::remove(log);
  fs::create_directory(log);
  auto refused = invoke("import_history", {{"libPath", lib.root.string()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(json::parse(refused.err)["code"], "E-CMD-IO") << refused.err;
}

using Files = std::map<std::string, std::string>;

// Every file beneath `dir` with its bytes.
Files files_in(const fs::path& dir) {
  // Keyed by path relative to dir, so two snapshots compare whatever order the iterator follows.
  // Folders are not recorded.
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = test_support::read_bytes(e.path());
  return out;
}

// The files of `dir` that differ from `before` (made, changed or gone), by name.
std::vector<std::string> changed(const fs::path& dir, const Files& before) {
  // The first loop finds new and altered files, the second those that are gone. A new empty folder
  // goes unnoticed, since files_in skips folders.
  const Files now = files_in(dir);
  std::vector<std::string> out;
  for (const auto& [name, bytes] : now)
    if (auto it = before.find(name); it == before.end() || it->second != bytes) out.push_back(name);
  for (const auto& [name, bytes] : before)
    if (!now.contains(name)) out.push_back(name);
  return out;
}

struct CommandCase {
  std::string name;
  json args;  // without libPath, which each run sets
  bool writes = true;
};

// The import and staging commands, each with arguments it reads without
// complaint; the files they name need not exist, as nothing gets that far.
std::vector<CommandCase> import_commands(const fs::path& inputs) {
  const json ai = {{"kind", "ollama"}};
  const std::string text = (inputs / "a.txt").string();
  // The order is kept all the way through: codes_of returns its codes in it and the tests pair
  // them by index. The last four entries are marked as not writing. inbox_list is not among them,
  // so it is expected to be refused on a library that cannot be written.
  return {
      {"import_stage_text", {{"fileName", "a.txt"}, {"content", "1+1=?"}}},
      {"import_stage_texts", {{"files", json::array({{{"fileName", "a.txt"}, {"content", "1+1=?"}}})}}},
      {"import_stage_files", {{"paths", {text}}, {"aiProvider", nullptr}, {"aiModel", nullptr}, {"aiApiKey", nullptr}}},
      {"import_structure", {{"content", "1+1=?"}, {"aiProvider", ai}, {"aiModel", "m"}, {"aiApiKey", nullptr},
                            {"templateDir", nullptr}, {"cacheDir", nullptr}}},
      {"import_resplit", {{"itemId", "c-1"}, {"aiProvider", ai}, {"aiModel", "m"}, {"aiApiKey", nullptr},
                          {"templateDir", nullptr}, {"cacheDir", nullptr}}},
      {"import_check_semantic", {{"itemId", "c-1"}, {"aiProvider", ai}, {"aiModel", "m"}, {"aiApiKey", nullptr}}},
      {"import_ocr_reprocess", {{"itemId", "c-1"}, {"action", "recognize"}, {"ocrProvider", nullptr}, {"aiProvider", ai},
                                {"aiModel", "m"}, {"aiApiKey", nullptr}, {"templateDir", nullptr}, {"cacheDir", nullptr}}},
      {"import_update_pending", {{"itemId", "c-1"}, {"tex", "x"}}},
      {"import_update_ocr_region", {{"itemId", "c-1"}, {"region", {0, 0, 1, 1}}}},
      {"import_discard", {{"itemId", "c-1"}}},
      {"import_approve", {{"itemId", "c-1"}, {"reassignId", false}, {"markReview", false}}},
      {"inbox_list", json::object()},
      {"inbox_complete_review", {{"questionId", "q-1"}, {"editedTex", "x"}}},
      {"inbox_batch_approve_for_review", {{"itemIds", {"c-1"}}}},
      {"inbox_retry", {{"itemId", "pending:c-1"}}},
      {"import_excel_commit", {{"path", (inputs / "a.xlsx").string()}, {"mapping", {{"sheet", "S"}, {"roles", {"stem"}}}}}},
      {"import_word_extract", {{"path", (inputs / "a.docx").string()}, {"aiProvider", nullptr}, {"aiModel", nullptr},
                               {"aiApiKey", nullptr}}},
      {"import_web_fetch", {{"url", "http://127.0.0.1:9/"}, {"aiProvider", nullptr}, {"aiModel", nullptr},
                            {"aiApiKey", nullptr}}},
      {"import_pack", {{"packPath", (inputs / "a.lrpack").string()}}},
      {"ocr_import", {{"input", {{"filePath", (inputs / "a.png").string()},
                                 {"ocrProvider", {{"kind", "mathpix"}}}, {"aiProvider", ai}, {"aiModel", "m"}}}}},
      {"ocr_import_batch", {{"input", {{"filePaths", {(inputs / "a.png").string()}},
                                       {"ocrProvider", {{"kind", "mathpix"}}}, {"aiProvider", ai}, {"aiModel", "m"}}}}},
      {"import_batch_dismiss", {{"batchId", "b-1"}}},
      {"import_list_pending", json::object(), false},
      {"import_history", {{"limit", nullptr}}, false},
      {"import_batch_list_unfinished", json::object(), false},
      {"import_batch_recovery_preview", {{"batchId", "b-1"}}, false},
  };
}

// The commands on lorvix-invoke's input, one line each, under `wrap` (a
// program and its arguments before lorvix-invoke); the error code of each
// reply, "ok" for a success, and into `details` the error's detail.
std::vector<std::string> codes_of(const std::vector<CommandCase>& cases, const fs::path& lib,
                                  const std::vector<std::string>& wrap = {},
                                  std::vector<std::string>* details = nullptr) {
  std::string input;
  for (const CommandCase& c : cases) {
    // A copy, so the same cases can run against another library. Commands with an "input" object
    // expect libPath inside it, the others at the top level.
    json args = c.args;
    (args.contains("input") ? args["input"] : args)["libPath"] = lib.string();
    // dump() escapes line feeds within strings, so each request stays on one line.
    input += c.name + " " + args.dump() + "\n";
  }
  // The first item of wrap is the program to run, so argv starts at the second. With wrap {"w",
  // "-x"} the program is "w" and argv is "-x" followed by lorvix-invoke. The offset is 0 for an
  // empty wrap, where begin() + 1 would be past the end.
  std::vector<std::string> argv(wrap.begin() + (wrap.empty() ? 0 : 1), wrap.end());
  if (!wrap.empty()) argv.push_back(LORVIX_INVOKE_BIN);
  const auto run = testing::run_process(wrap.empty() ? fs::path(LORVIX_INVOKE_BIN) : fs::path(wrap.front()), argv, {},
                                        fs::temp_directory_path(), input);
  std::vector<std::string> codes;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const json reply = json::parse(line);
    // Event lines come between the replies. Counting one as a reply would shift every later code
    // to the wrong command.
    if (reply.contains("event")) continue;
    // An error without a code is given as its whole JSON, so a failed comparison shows what came
    // back.
    codes.push_back(reply.contains("ok") ? "ok" : reply["err"].value("code", reply["err"].dump()));
    if (details) details->push_back(reply.contains("ok") ? "" : reply["err"].value("detail", ""));
  }
  // Does not stop the test, so the caller may get fewer codes than cases; the loops over the
  // result check both sizes for that reason.
  EXPECT_EQ(codes.size(), cases.size()) << run.err;
  return codes;
}

TEST(StagingCommands, EveryImportRefusesAFolderThatIsNotALibraryBeforeWritingThere) {
  TempDir dir;
  const fs::path plain = dir / "plain";
  write_bytes(plain / "notes.txt", "a teacher's own file");
  const Files before = files_in(plain);
  // The inputs lie beside the plain folder, not in it, so they play no part in the comparison of
  // its files.
  const auto cases = import_commands(dir / "inputs");
  std::vector<std::string> details;
  const auto codes = codes_of(cases, plain, {}, &details);
  for (std::size_t i = 0; i < cases.size() && i < codes.size(); ++i) {
    EXPECT_EQ(codes[i], "E-CMD-NOT-LIBRARY-ROOT") << cases[i].name;
    // Named as no library: nothing was to be scanned.
    EXPECT_EQ(details[i], "这个文件夹不是题库（缺 .lorvixlib 标记）：" + plain.string()) << cases[i].name;
  }
  EXPECT_EQ(changed(plain, before), std::vector<std::string>{});
  // Needed beside the check above, which sees files but not folders: a staging folder created and
  // left empty would show up here.
  EXPECT_EQ(test_support::names_in(plain), std::vector<std::string>{"notes.txt"});
}

// A library the process sees on a read-only mount (a bind of bubblewrap),
// and one whose folder this user may not write (another user in a user
// namespace): each command that would write is refused with that cause
// before it starts; those that only read still answer.
TEST(StagingCommands, ALibraryThatCannotBeWrittenIsRefusedWithItsCause) {
  // Without bubblewrap neither situation can be set up, so the test is skipped and does not fail.
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  Library lib;
  const auto cases = import_commands(lib.dir / "inputs");
  // Taken once before both rounds: each must leave the library exactly as it was at the start.
  const Files before = files_in(lib.root);
  struct Mount {
    std::string expected;
    std::vector<std::string> wrap;
  };
  const std::string root = lib.root.string();
  // The first wrap binds the whole file system and then lays the library over it read-only; the
  // order counts, as a later bind covers an earlier one. The second leaves the mount writable and
  // depends on the permission bits set below. The user id other than 0 makes those bits count even
  // when the test is run by root.
  for (const Mount& m : {Mount{"E-CMD-LIBRARY-READ-ONLY", {"/usr/bin/bwrap", "--die-with-parent", "--bind", "/", "/", "--dev",
                                                           "/dev", "--ro-bind", root, root}},
                         Mount{"E-CMD-LIBRARY-NO-PERMISSION", {"/usr/bin/bwrap", "--die-with-parent", "--bind", "/", "/",
                                                               "--dev", "/dev", "--unshare-user", "--uid", "1000"}}}) {
    SCOPED_TRACE(m.expected);
    // The write bits of the library folder are removed for the permission case and added for the
    // other, so each round has one cause for the refusal. The files beneath keep their own bits.
    fs::permissions(lib.root, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    m.expected == "E-CMD-LIBRARY-NO-PERMISSION" ? fs::perm_options::remove : fs::perm_options::add);
    const auto codes = codes_of(cases, lib.root, m.wrap);
    for (std::size_t i = 0; i < cases.size() && i < codes.size(); ++i) {
      // A reading command may fail for reasons of its own, such as the batch "b-1" that nothing
      // here creates, so all that is ruled out is the code for an unwritable library.
      if (cases[i].writes) EXPECT_EQ(codes[i], m.expected) << cases[i].name;
      else EXPECT_NE(codes[i], m.expected) << cases[i].name;
    }
    EXPECT_EQ(changed(lib.root, before), std::vector<std::string>{});
  }
  // The permission round took this bit away. It is restored so that the refusal below can be put
  // down to the read-only mount.
  fs::permissions(lib.root, fs::perms::owner_write, fs::perm_options::add);

  // A new folder in the tree says why it was not saved.
  const auto folder = testing::run_process("/usr/bin/bwrap",
                                           {"--die-with-parent", "--bind", "/", "/", "--dev", "/dev", "--ro-bind", root,
                                            root, LORVIX_INVOKE_BIN, "folder_create",
                                            json{{"library", root}, {"name", "新文件夹"}}.dump()},
                                           {}, fs::temp_directory_path());
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(json::parse(folder.err)["code"], "E-CMD-LIBRARY-READ-ONLY") << folder.err;
  // The refused folder_create must leave no file behind either.
  EXPECT_EQ(changed(lib.root, before), std::vector<std::string>{});
}

}  // namespace
}  // namespace lorvix::import
