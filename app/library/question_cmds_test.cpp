// The save path on a real library and index, through the command registry:
// the reply, each refusal of the gate, backups and their retention, revisions
// and restore, and saves racing from many threads.
#include "app/library/question_cmds.hpp"

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/storage/save.hpp"
#include "app/telemetry/test_support.hpp"
#include "core/base/utf8.hpp"
#include "core/lint.hpp"
#include "tests/support/library_fixture.hpp"
#include "tests/support/poisoned_lock.hpp"

namespace lorvix::storage_test {
namespace {

// Sends saves through the command registry and reads the result back from the index. `save`
// expects a success reply, `refuse` an error payload. Only the caller's own arguments are sent;
// the search state and the hook runner come from the managed states.
class SaveQuestion : public LibraryFixture {
 protected:
  json save(std::string_view id, const std::string& content) {
    return ok("save_question", {{"libPath", root.string()}, {"id", id}, {"content", content}});
  }
  json refuse(std::string_view id, const std::string& content) {
    return err("save_question", {{"libPath", root.string()}, {"id", id}, {"content", content}});
  }
  std::string stored_raw(std::string_view qid) {
    auto guard = search().index.lock();
    auto stmt = (**guard)->conn().prepare("SELECT raw FROM docs WHERE qid=?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, qid));
    auto step = stmt->step();
    return step && *step == sqlite::Step::row ? stmt->column_text(0) : std::string("<none>");
  }
};

TEST_F(SaveQuestion, SavesWritesBackupReindexesAndReportsDuplicates) {
  add_question("q-a");
  // This body equals the one saved into q-a below, so q-b must be reported as its duplicate.
  add_question("q-b", "已知 x 满足 2x=6，求 x。");
  load();
  const std::string old_text = read_bytes(item("q-a"));
  const std::string text = question("q-a", "已知 x 满足 2x=6，求 x。");

  // The direct call uses the fixture's own index, so the test has to hold its lock as the command
  // would. It is released straight after the save, because `stored_raw` and `save` below take the
  // same lock.
  auto guard = search().index.lock();
  ASSERT_TRUE(guard);
  auto direct = question_cmds::do_save_question(root, "q-a", text, ***guard);
  guard->unlock();
  ASSERT_TRUE(direct) << direct.error();
  // An ordered object is needed here: plain `json` sorts its keys and would hide a change in the
  // order that clients see.
  nlohmann::ordered_json reply = *direct;
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "backupPath", "reindexed", "skipped", "duplicateOf"}));

  EXPECT_EQ(reply["id"], "q-a");
  EXPECT_EQ(reply["file"], "items/q-a.q/source.lrq");
  EXPECT_EQ(reply["reindexed"], true);
  EXPECT_EQ(reply["skipped"], 0);
  EXPECT_EQ(reply["duplicateOf"], nlohmann::ordered_json({"q-b"})) << "same body as q-b; never itself";
  const std::string backup = reply["backupPath"];
  EXPECT_TRUE(std::regex_match(backup, std::regex(".*/\\.index/backup/q-a/[0-9]{20}\\.lrq")));
  EXPECT_TRUE(backup.starts_with(root.string() + "/"));
  EXPECT_EQ(read_bytes(backup), old_text);
  EXPECT_EQ(read_bytes(item("q-a")), text);
  // The file holds the text as sent, while the index holds it trimmed.
  EXPECT_EQ(stored_raw("q-a"), std::string(utf8::trim(text)));

  // Through the registry the same save of unchanged text: nothing to re-index.
  auto again = save("q-a", text);
  EXPECT_EQ(again["reindexed"], false);
  // Duplicates are still reported when nothing was re-indexed, because that check does not depend
  // on `reindexed`.
  EXPECT_EQ(again["duplicateOf"], json({"q-b"}));
}

TEST_F(SaveQuestion, GateRefusalsTouchNothing) {
  add_question("q-a");
  add_question("q-x");
  load();
  const std::string before = read_bytes(item("q-a"));
  // The block is closed, the id matches and there is one question, so this text passes the earlier
  // checks and only lint can refuse it.
  const std::string lint_bad = "%%LORVIX-META v=0.1\n%% id: q-a\n%%END-META\n\n\\begin{question}\n题\n\\end{question}\n";
  // The expected detail is built from the linter's own findings in the form that the save path
  // uses, so the test does not depend on particular rule codes.
  auto lint_findings = lint::lint_snippet(lint_bad);
  std::string lint_detail;
  for (const auto& f : lint_findings) {
    if (f.severity != FindingSeverity::Error) continue;
    if (!lint_detail.empty()) lint_detail += "；";
    lint_detail += fmt::format("{}（{}）：{}", f.code, f.line ? fmt::format("第 {} 行", f.line) : "文件级", f.message);
  }
  ASSERT_FALSE(lint_detail.empty()) << "the fixture must carry a lint error";

  struct Case {
    std::string name, id, content;
    json expected;
  };
  // Refusals reach the client in two shapes. The missing-id code becomes a file event with an
  // empty path, while others become a command error. The code for two questions has no mapping of
  // its own and shows up inside the detail of `E-CMD-IO`.
  auto file_event = [](std::string code, std::string event, std::string detail) {
    return json{{"kind", "fileEvent"}, {"event", event}, {"path", ""}, {"code", code}, {"severity", "error"},
                {"detail", detail}};
  };
  auto command = [](std::string code, std::string key, std::string detail) {
    return json{{"kind", "command"}, {"code", code}, {"messageKey", key}, {"context", nullptr}, {"detail", detail}};
  };
  // Each text has to pass the checks that come before the one it is meant for. Text without a
  // block gets the message about the missing closing mark, since that check precedes the one for
  // the id.
  std::vector<Case> cases = {
      {"other id", "q-a", question("q-b"),
       file_event("E-FILE-MISSINGID", "missingId",
                  "新内容的 META id 是 `q-b`，与目标 id `q-a` 不一致；改名应走「另存」流程")},
      {"no id", "q-a", "%%LORVIX-META v=0.1\n%% type: 解答题\n%%END-META\n\\begin{question}\n题\n\\end{question}\n",
       file_event("E-FILE-MISSINGID", "missingId",
                  "新内容缺 META id（`%% id:`），无法保存为 id=q-a；请补 id 后重试")},
      {"unclosed block", "q-a", "%%LORVIX-META v=0.1\n%% id: q-a\n\\begin{question}\n题\n\\end{question}\n",
       file_event("E-FILE-MISSINGID", "missingId",
                  "新内容 META 块缺 `%%END-META` 闭合标记，写盘后格式残缺；请补齐后重试")},
      {"no block", "q-a", "\\begin{question}\n题\n\\end{question}\n",
       file_event("E-FILE-MISSINGID", "missingId",
                  "新内容 META 块缺 `%%END-META` 闭合标记，写盘后格式残缺；请补齐后重试")},
      {"two questions", "q-a", question("q-a") + "\\begin{question}\n二\n\\end{question}\n",
       command("E-CMD-IO", "errors.cmd.io",
               "E-FILE-MULTI-Q: 新内容含 2 个及以上 \\begin{question} 环境，疑似「一文件多题」残留格式；"
               "请拆分成多次单题保存")},
      {"lint error", "q-a", lint_bad,
       command("E-FILE-LINT", "errors.legacy.file_lint",
               fmt::format("保存的内容含有 lint error（{}），请修正后重试", lint_detail))},
      {"unknown id", "q-zz", question("q-zz"),
       command("E-CMD-IO", "errors.legacy.cmd_io", "题库中找不到 id q-zz")},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse(c.id, c.content), c.expected) << c.name;

  // Edited outside: the stored file no longer carries the id it is indexed under.
  write_bytes(item("q-x"), question("q-y"));
  // The text sent is valid; the refusal comes from the stored file, which now carries q-y.
  EXPECT_EQ(refuse("q-x", question("q-x")),
            command("E-CMD-IO", "errors.legacy.cmd_io", "items/q-x.q/source.lrq 中找不到 id q-x 的段"));

  // A poisoned write lock answers as the lock does, its message key kept.
  test_support::poison(index::library_write_lock());
  // The lock is the first thing the save path asks for, so even a valid save is refused while it
  // is poisoned.
  EXPECT_EQ(refuse("q-a", question("q-a")),
            command("E-CMD-LOCK", "errors.cmd.lock", "题库锁已被污染：poisoned lock: another task failed inside"));
  // The lock is shared by the whole process, so leaving it poisoned would make later saves fail in
  // other tests too.
  index::library_write_lock().clear_poison();

  EXPECT_EQ(read_bytes(item("q-a")), before);
  // The backup is made only after the whole gate has passed, so the absent folder shows that no
  // refusal got that far.
  EXPECT_FALSE(fs::exists(save::backup_dir(root, "q-a")));
}

TEST_F(SaveQuestion, OldFileWithByteOrderMarkAndAnUnwritableBackupFolder) {
  add_question("q-a");
  add_question("q-b");
  load();
  // A mark before the old text is fine; an invalid byte is counted from the file's start.
  write_bytes(item("q-a"), "\xEF\xBB\xBF" + question("q-a"));
  // A plain file where the backup folder belongs makes every backup fail.
  write_bytes(root / ".index/backup", "not a folder");
  auto saved = save("q-a", question("q-a", "新的题干。"));
  EXPECT_EQ(saved["backupPath"], nullptr) << "a failed backup does not fail the save";
  // The text sent has white space at its end, so it replaces the whole file and the old mark is
  // not carried over.
  EXPECT_EQ(read_bytes(item("q-a")), question("q-a", "新的题干。"));

  write_bytes(item("q-b"), "\xEF\xBB\xBF%%LORVIX-META\n\xFF");
  auto e = refuse("q-b", question("q-b", "改。"));
  EXPECT_EQ(e["code"], "E-FILE-INVALID-UTF8");
  EXPECT_TRUE(e["detail"].get<std::string>().starts_with("文件 items/q-b.q/source.lrq 含非 UTF-8 字节（偏移 17）："))
      << e.dump();
}

// The editor is handed the trimmed text of the index; saving it back keeps
// the bytes around the question that the teacher never saw.
TEST_F(SaveQuestion, TheTrimmedTextKeepsTheFilesOwnSurroundings) {
  struct Case {
    const char* name;
    std::string before;  // around the question in the file
    std::string after;
    std::string sent_after;  // what the content carries at its end
    std::string written_before;
    std::string written_after;
  };
  // In the second case the file is a mark, a newline, the old question and two newlines; only the
  // question in the middle may change. In the last case the content brings its own end, so the
  // file's single newline gives way to it.
  const Case cases[] = {
      {"final newline", "", "\n", "", "", "\n"},
      {"blank lines and a mark", "\xEF\xBB\xBF\n", "\n\n", "", "\xEF\xBB\xBF\n", "\n\n"},
      {"no final newline", "", "", "", "", ""},
      {"content with its own end is written as sent", "", "\n", "  \n\n", "", "  \n\n"},
  };
  add_question("q-a");
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_body = std::string(utf8::trim(question("q-a", "旧的题干。")));
    // The file is rewritten for each case without loading the index again. That is enough, because
    // the save reads the old bytes from disk and asks the index only for the path.
    write_bytes(item("q-a"), c.before + old_body + c.after);
    const std::string edited = std::string(utf8::trim(question("q-a", "新的题干。")));
    save("q-a", edited + c.sent_after);
    EXPECT_EQ(read_bytes(item("q-a")), c.written_before + edited + c.written_after);
  }
}

TEST_F(SaveQuestion, RefusesMissingPathUnloadedIndexAndAnotherLibrary) {
  add_question("q-a");
  const std::string text = question("q-a", "改过的题。");
  // Nothing has been loaded yet, so an existing library is refused for its missing index. The path
  // below that does not exist gets the path message instead, as that check comes first.
  EXPECT_EQ(err("save_question", {{"libPath", root.string()}, {"id", "q-a"}, {"content", text}}),
            (json{{"kind", "command"}, {"code", "E-CMD-IO"}, {"messageKey", "errors.legacy.cmd_io"},
                  {"context", nullptr}, {"detail", "题库尚未加载（先 scan_library）"}}));
  const std::string gone = (dir / "gone").string();
  EXPECT_EQ(err("save_question", {{"libPath", gone}, {"id", "q-a"}, {"content", text}})["detail"],
            "题库路径不存在：" + gone);
  load();

  // A second library holding the same relative file: its path must not be
  // written under the index of the first.
  fs::path other = dir.path() / "other";
  fs::create_directories(other);
  // A properly created library is needed, because the check for write access runs before the
  // comparison of roots.
  ASSERT_TRUE(library::create_library(other, "别的库", "数学", "高中"));
  write_bytes(other / "items/q-a.q/source.lrq", question("q-a"));
  auto e = err("save_question", {{"libPath", other.string()}, {"id", "q-a"}, {"content", text}});
  EXPECT_EQ(e["code"], "E-CMD-IO");
  EXPECT_TRUE(e["detail"].get<std::string>().starts_with("题库路径与已加载的题库不一致：")) << e.dump();
  EXPECT_EQ(read_bytes(other / "items/q-a.q/source.lrq"), question("q-a"));

  // The same library under another spelling of its path is accepted.
  save("q-a", text);
  // The path contains `items/..`, which leads back to the same folder, so the comparison cannot be
  // one of plain strings.
  auto r = call("save_question", {{"libPath", (root / "items" / "..").string()}, {"id", "q-a"}, {"content", text}});
  EXPECT_TRUE(r) << r.error().payload().dump();
}

TEST_F(SaveQuestion, HookOutputIsSavedAndAMissingFieldStopsTheSave) {
  // Stands in for a plugin: it either replaces the content or, with `drop` set, returns the
  // payload without that field.
  struct Rewrite final : plugin::HookRunner {
    bool drop = false;
    Result<nlohmann::json, plugin::Error> run_hooks(std::string_view, const fs::path&, const nlohmann::json& payload) override {
      nlohmann::json out = payload;
      if (drop) out.erase("content");
      else out["content"] = question(payload["qid"].get<std::string>(), "插件改写的题。");
      return out;
    }
  };
  // The test builds its own set of states so that its hook runner is the one the command receives.
  commands::StateRegistry own;
  own.emplace<SearchState>();
  auto hooks = std::make_shared<Rewrite>();
  own.manage<plugin::HookRunner>(hooks);
  add_question("q-a");
  {
    // A new search state holds no index and the save would be refused as not loaded, so one is
    // built and moved in by hand.
    auto scanned = scan_cmds::build_index(root);
    ASSERT_TRUE(scanned);
    **own.find<SearchState>()->index.lock() = std::move(scanned->index);
  }
  commands::AppHandle app{own, nullptr};
  json args = {{"libPath", root.string()}, {"id", "q-a"}, {"content", question("q-a", "用户的题。")}};
  ASSERT_TRUE(registry.invoke("save_question", commands::Payload{args}, app));
  EXPECT_EQ(read_bytes(item("q-a")), question("q-a", "插件改写的题。"));

  // The registry shares this object, so the change takes effect on the next call without
  // registering it again.
  hooks->drop = true;
  auto r = registry.invoke("save_question", commands::Payload{args}, app);
  ASSERT_FALSE(r);
  // The hook fails before the save path is entered, so the refusal carries the plugin code and
  // none of the file codes.
  EXPECT_EQ(r.error().payload()["code"], "E-PLUGIN-TRAP");
  EXPECT_EQ(r.error().payload()["detail"], "插件返回值缺少 content 字段");
}

TEST_F(SaveQuestion, TwentyTwoSavesKeepTwentyBackupsAndARevisionRestores) {
  add_question("q-a", "第 0 版。");
  load();
  // Versions 0 to 22 exist in the end. Each save backs up the version before it, which makes 22
  // backups of versions 0 to 21; keeping 20 leaves versions 2 to 21, with version 22 in the file.
  for (int i = 1; i <= 22; ++i) save("q-a", question("q-a", fmt::format("第 {} 版。", i)));
  auto revisions = ok("list_question_revisions", {{"libPath", root.string()}, {"id", "q-a"}});
  ASSERT_EQ(revisions.size(), 20u);
  EXPECT_EQ(names_in(save::backup_dir(root, "q-a")).size(), 20u);
  std::vector<std::string> sorted = revisions;
  // Sorting through reverse iterators gives descending order. The timestamps all have 20 digits,
  // so text order is also number order.
  std::sort(sorted.rbegin(), sorted.rend());
  EXPECT_EQ(std::vector<std::string>(revisions), sorted) << "newest first";
  // The oldest kept backup holds version 2: versions 0 and 1 were pruned.
  const std::string oldest = revisions.back();
  EXPECT_EQ(read_bytes(save::backup_file(root, "q-a", oldest)), question("q-a", "第 2 版。"));

  // The restore backs up version 22 before it writes version 2. The bytes of version 2 are read
  // before that, so pruning the oldest backup on the way cannot affect the result.
  auto restored = ok("restore_question", {{"libPath", root.string()}, {"id", "q-a"}, {"timestamp", oldest}});
  EXPECT_EQ(restored["file"], "items/q-a.q/source.lrq");
  EXPECT_EQ(read_bytes(item("q-a")), question("q-a", "第 2 版。"));
  EXPECT_EQ(read_bytes(restored["backupPath"].get<std::string>()), question("q-a", "第 22 版。"));
  EXPECT_EQ(stored_raw("q-a"), std::string(utf8::trim(question("q-a", "第 2 版。"))));

  EXPECT_EQ(ok("list_question_revisions", {{"libPath", root.string()}, {"id", "never-saved"}}), json::array());
  // Three digits fail the format check, so this is refused before a backup path is built.
  auto bad_ts = err("restore_question", {{"libPath", root.string()}, {"id", "q-a"}, {"timestamp", "123"}});
  EXPECT_EQ(bad_ts["detail"], "读备份 123 失败：非法备份时间戳（应为 20 位数字）：\"123\"");
}

// A save killed right after its new text replaced the old one has the old
// text in the history already.
TEST_F(SaveQuestion, KilledRightAfterTheReplaceKeepsTheOldVersionInTheHistory) {
  add_question("q-a", "旧的题干。");
  load();
  const std::string old_text = read_bytes(item("q-a")), new_text = question("q-a", "新的题干。");
  killed_after_replace(
      [&] {
        // Opens a connection of its own and ignores the result, since the save is not meant to
        // return.
        auto idx = index::Index::open(root);
        if (idx) (void)question_cmds::do_save_question(root, "q-a", new_text, *idx);
      },
      "source.lrq");
  EXPECT_EQ(read_bytes(item("q-a")), new_text);
  auto revisions = ok("list_question_revisions", {{"libPath", root.string()}, {"id", "q-a"}});
  // One revision proves the order of steps: if the backup were made after the replacement, the
  // list would be empty here. The index is not checked, because the save stops before re-indexing.
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(read_bytes(save::backup_file(root, "q-a", revisions[0].get<std::string>())), old_text);
}

// Saving a question folder removes the temporaries that saves killed between
// write and rename left there, but not those of a writer that still runs.
TEST_F(SaveQuestion, SaveSweepsTemporariesOfDeadWriters) {
  add_question("q-a");
  load();
  const fs::path folder = item("q-a").parent_path();
  // The name of a temporary carries its writer's process id. The parent process is alive while the
  // test runs, so its file must stay; the other id belongs to no running process.
  const std::string stale = fmt::format(".source.tmp-{}-0", dead_pid()), live = fmt::format(".source.tmp-{}-0", ::getppid());
  write_bytes(folder / stale, "dead writer");
  write_bytes(folder / live, "live writer");
  save("q-a", question("q-a", "改过的题。"));
  // The dead writer's file is gone, and this save's own temporary has become `source.lrq`.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{live, "source.lrq"}));
}

TEST_F(SaveQuestion, RestoreOfABrokenBackupQuarantinesIt) {
  add_question("q-a");
  load();
  // Twenty equal digits satisfy the timestamp format, so the restore gets as far as reading the
  // bytes.
  const std::string ts(20, '1');
  write_bytes(save::backup_file(root, "q-a", ts), "%%LORVIX-META\n\xff\xfe");
  // The list leaves out the broken backup but does not move it: the restore below still finds and
  // reads it.
  EXPECT_EQ(ok("list_question_revisions", {{"libPath", root.string()}, {"id", "q-a"}}), json::array());
  auto e = err("restore_question", {{"libPath", root.string()}, {"id", "q-a"}, {"timestamp", ts}});
  EXPECT_EQ(e["code"], "E-FILE-INVALID-UTF8");
  // The first line is 13 characters and a newline, so the first bad byte is at offset 14.
  EXPECT_TRUE(e["detail"].get<std::string>().starts_with("备份 " + ts + " 含非 UTF-8 字节（偏移 14）：")) << e.dump();
  EXPECT_TRUE(fs::exists(root / ".index/corrupt/q-a" / (ts + ".lrq")));
  EXPECT_FALSE(fs::exists(save::backup_file(root, "q-a", ts)));
}

TEST_F(SaveQuestion, SnapshotNowWritesAnArchive) {
  // No index is loaded here, because a snapshot needs only the library's path.
  add_question("q-a");
  auto path = ok("snapshot_now", {{"libPath", root.string()}});
  EXPECT_TRUE(std::regex_match(path.get<std::string>(), std::regex(".*/\\.index/snapshot/[0-9]{20}\\.tar\\.gz")));
  EXPECT_TRUE(fs::exists(path.get<std::string>()));
  EXPECT_TRUE(fs::exists(root / ".index/.last-snapshot"));
  EXPECT_EQ(err("snapshot_now", {{"libPath", (dir / "gone").string()}})["messageKey"], "errors.cmd.io");
}

TEST_F(SaveQuestion, LintTextListsEveryFinding) {
  auto reply = ok("lint_text", {{"text", ""}});
  ASSERT_TRUE(reply.is_array());
  ASSERT_FALSE(reply.empty());
  // Calls the function directly to get an ordered object, in which the order of the keys can be
  // checked.
  nlohmann::ordered_json first = question_cmds::lint_text("")[0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rule", "severity", "line", "message"}));
  // Equal counts show that the command drops no finding, whatever its severity.
  EXPECT_EQ(ok("lint_text", {{"text", question("q-a")}}).size(), lint::lint_snippet(question("q-a")).size());
}

// The commands whose argument lists have a fixed binding order, as the
// command table binds them: a call missing members is refused naming the
// first one missing in that order.
TEST_F(SaveQuestion, FixedArgumentListsBindInTheirOrder) {
  struct Case {
    std::string command;
    std::vector<std::string> required;  // in binding order
  };
  const Case cases[] = {
      {"log", {"level", "message"}},
      {"lint_text", {"text"}},
      {"list_question_revisions", {"id", "libPath"}},
      {"restore_question", {"id", "timestamp", "libPath"}},
      {"knowledge_point_aggregation", {"subject"}},
  };
  for (const auto& c : cases) {
    // Starts with no arguments and adds one key per round, so each call lacks exactly the keys
    // from `key` onwards. For `restore_question` the first call names `id`, the second `timestamp`
    // and the third `libPath`. The full set is never sent, so the placeholder values reach no
    // command.
    json args = json::object();
    for (const auto& key : c.required) {
      auto r = call(c.command, args);
      ASSERT_FALSE(r) << c.command << " " << args.dump();
      // A binding refusal is a plain string, not an object with a code as the commands themselves
      // return.
      EXPECT_EQ(r.error().payload(), json(fmt::format("invalid args `{0}` for command `{1}`: command {1} missing "
                                                      "required key {0}",
                                                      key, c.command)))
          << args.dump();
      args[key] = "x";
    }
  }
}

// Saves from many threads: through the command (serialised by SearchState)
// and through the save path on connections of their own (serialised only by
// the library write lock), on different questions and on one shared question.
TEST_F(SaveQuestion, ConcurrentSavesLeaveWholeFilesAndAConsistentIndex) {
  // Each thread saves two questions per round, which makes 96 saves, 48 of them on the shared
  // question.
  constexpr int kThreads = 8, kRounds = 6;
  for (int t = 0; t < kThreads; ++t) add_question(fmt::format("q-{}", t));
  add_question("q-shared");
  load();

  // The text names its thread and round, so a file can be traced to the one save that wrote it.
  auto version = [](std::string_view id, int t, int r) {
    return question(id, fmt::format("线程 {} 第 {} 次保存的题干，足够长以便写入时间不为零。", t, r));
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex failure_mutex;
  std::vector<std::string> failure_texts;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads open their own connection and call the save path directly; the thread goes
      // through the command when this stays empty.
      std::optional<index::Index> own;
      if (t % 2) {
        auto opened = index::Index::open(root);
        if (opened) own.emplace(std::move(*opened));
      }
      for (int r = 0; r < kRounds; ++r) {
        for (std::string id : {fmt::format("q-{}", t), std::string("q-shared")}) {
          std::string why;
          if (own) {
            auto saved = question_cmds::do_save_question(root, id, version(id, t, r), *own);
            if (!saved) why = saved.error().text();
          } else {
            auto saved = call("save_question", {{"libPath", root.string()}, {"id", id}, {"content", version(id, t, r)}});
            if (!saved) why = saved.error().payload().dump();
          }
          if (!why.empty()) {
            ++failures;
            // The counter is atomic, but the vector is not protected by that and needs the mutex.
            // The texts are printed once after the join.
            std::lock_guard lock(failure_mutex);
            failure_texts.push_back(why);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0) << fmt::format("{}", fmt::join(failure_texts, "\n"));

  // The last writer of the shared question depends on scheduling, so any of the 48 versions is
  // accepted, provided that it is whole.
  std::set<std::string> shared_versions;
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r) shared_versions.insert(version("q-shared", t, r));
  for (int t = 0; t < kThreads; ++t) {
    std::string id = fmt::format("q-{}", t);
    // Only one thread writes this question, so its last round must win.
    EXPECT_EQ(read_bytes(item(id)), version(id, t, kRounds - 1));
    EXPECT_EQ(stored_raw(id), std::string(utf8::trim(read_bytes(item(id)))));
  }
  const std::string shared = read_bytes(item("q-shared"));
  EXPECT_TRUE(shared_versions.count(shared)) << "a whole version, not a mix";
  // The file and its row are written under one hold of the write lock. If that were released
  // between the two, another thread could leave the row on a different version than the file.
  EXPECT_EQ(stored_raw("q-shared"), std::string(utf8::trim(shared)));
  EXPECT_LE(names_in(save::backup_dir(root, "q-shared")).size(), save::kBackupsKept);
  // A leftover temporary would show up as a second name in the folder.
  for (const auto& name : names_in(item("q-shared").parent_path())) EXPECT_EQ(name, "source.lrq");
}

}  // namespace
}  // namespace lorvix::storage_test

namespace lorvix::storage_test {
namespace {

// A background snapshot that fails reaches nobody but the log and one
// analytics event, which says the task is not retried.
TEST(BackgroundSnapshot, FailureIsReportedAsANonRetryableTaskEvent) {
  TempDir dir;
  // A file in place of the index folder leaves the snapshot nowhere to write, which forces the
  // failure.
  write_bytes(dir / "lib/.index", "a file where the folder should be");
  auto& telemetry = telemetry_test::installed_telemetry();
  // The telemetry state is shared and may hold earlier events, so only those recorded after this
  // mark are counted.
  const auto mark = telemetry_test::last_history_id(*telemetry.state);
  question_cmds::run_background_snapshot(dir / "lib");
  auto events = telemetry_test::captured_since(*telemetry.state, mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "task.failed");
  EXPECT_EQ(events[0].second, (json{{"taskName", "background_snapshot"}, {"attempt", 1}, {"retryable", false}}));
  EXPECT_FALSE(fs::exists(dir / "lib/.index/.last-snapshot"));
}

}  // namespace
}  // namespace lorvix::storage_test
