// The new-question commit against a real library folder and index: id
// insertion and replacement, the refusals, reassignment, clashes with files
// already on disk, rollback when indexing fails (a planted SQLite trigger),
// two processes committing one id, and a write that runs out of room.
#include "app/import/commands.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/scratch.hpp"
#include "core/meta.hpp"

namespace lorvix::import::commands {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// `id_line` brings its own newline, so "" gives a block without any id line. The doubled braces
// are format escapes for single ones.
std::string question(std::string_view id_line, std::string_view body = "求 1+1 的值。") {
  return fmt::format(
      "%%LORVIX-META v=0.1\n{}%% type: 解答题\n%% subject: 数学\n%%END-META\n\n\\begin{{question}}\n{}\n"
      "\\end{{question}}\n",
      id_line, body);
}
std::string with_id(std::string_view id) { return question(fmt::format("%% id: {}\n", id)); }

// Gives "" both for a missing id and for one that is not a scalar.
std::string meta_id(std::string_view text) {
  auto parsed = meta::parse_meta(text);
  auto it = parsed.map.find("id");
  return it == parsed.map.end() ? "" : it->second.as_scalar_string().value_or("");
}

// Each test gets its own library folder with an open index, so ids such as "a" can be used again
// from test to test.
class Commit : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "lib";
    fs::create_directories(root);
    auto opened = index::Index::open(root);
    ASSERT_TRUE(opened) << opened.error();
    idx.emplace(std::move(*opened));
  }
  fs::path item(std::string_view id) const { return root / "items" / (std::string(id) + ".q"); }
  // A failed lookup also gives nullopt but marks the test as failed, so it cannot pass for "not
  // indexed".
  std::optional<std::string> indexed(std::string_view id) {
    auto r = idx->src_file_for_qid(id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // Every later write to the index's docs table fails.
  void break_index() {
    // A TEMP trigger belongs to this connection and is not stored in the library's database.
    // Lookups do not fire it, so a commit still gets past its id check and fails only when it
    // inserts.
    ASSERT_TRUE(idx->conn().exec("CREATE TEMP TRIGGER planted BEFORE INSERT ON main.docs "
                                 "BEGIN SELECT RAISE(ABORT, 'planted failure'); END;"));
  }

  // Members are destroyed in reverse order, so the index closes before the folder goes.
  TempDir dir;
  fs::path root;
  std::optional<index::Index> idx;
};

TEST(MetaId, EnsureAndReplace) {
  const std::string plain = with_id("q-1");
  auto kept = ensure_meta_id(plain);
  EXPECT_EQ(kept.id, "q-1");
  EXPECT_EQ(kept.text, plain);

  // An absent id line and a blank one must both lead to a new id.
  for (std::string_view missing : {"", "%% id:   \n"}) {
    SCOPED_TRACE(missing);
    const std::string text = question(missing);
    auto made = ensure_meta_id(text);
    EXPECT_EQ(made.id.size(), 13u);
    // The new line follows the header; a blank id line stays where it was.
    EXPECT_EQ(made.text, "%%LORVIX-META v=0.1\n%% id: " + made.id + "\n" + text.substr(text.find('\n') + 1));
  }

  const std::string no_header = "\\begin{question}x\\end{question}";
  auto bare = ensure_meta_id(no_header);
  EXPECT_FALSE(bare.id.empty());
  EXPECT_EQ(bare.text, no_header);

  // Three id lines: the first, indented, is rewritten; the second stays because one was already
  // replaced; the third stays because it stands after the block.
  const std::string two = "%%LORVIX-META v=0.1\n  %%  id: a\n%% id: b\n%%END-META\n%% id: c\n";
  EXPECT_EQ(replace_meta_id(two, "n"), "%%LORVIX-META v=0.1\n%% id: n\n%% id: b\n%%END-META\n%% id: c\n");
  // No newline at the end of the input, so none in the result.
  EXPECT_EQ(replace_meta_id("%%LORVIX-META\n%% id: a", "n"), "%%LORVIX-META\n%% id: n");
  EXPECT_EQ(replace_meta_id("%%LORVIX-META\n%%END-META\n%% id: a\n", "n"), "%%LORVIX-META\n%%END-META\n%% id: a\n");
}

TEST_F(Commit, NewQuestionIsWrittenAndIndexed) {
  // No id in the text, so the commit has to issue one, and the file, the metadata block and the
  // index must all agree on it.
  auto done = commit_new_question_impl(root, question(""), *idx, false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->file, "items/" + done->qid + ".q/source.lrq");
  const std::string written = read_bytes(root / done->file);
  EXPECT_EQ(meta_id(written), done->qid);
  EXPECT_NE(written.find("%%LORVIX-META v=0.1\n%% id: " + done->qid + "\n"), std::string::npos);
  EXPECT_EQ(indexed(done->qid), done->file);
}

TEST_F(Commit, RefusalsLeaveNothingBehind) {
  // Puts the id into the index, so that the last case is stopped by the lookup and gets the short
  // message without the hint about the folder.
  ASSERT_TRUE(commit_new_question_impl(root, with_id("taken"), *idx, false));
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The reserved id is refused before the lint, which would also object here.
      {question("%% id: pending\n", "\\begin{choices}"),
       "E-CMD-IMPORT-LINT: id `pending` 是导入系统保留占位，不能直接入库；请为原题指定正式 id 后重试"},
      // Each lint error in the lint's words, with its line when it has one.
      {"%%LORVIX-META v=0.1\n%% id: Bad_Id\n%% type: 解答题\n%%END-META\n\\usepackage{x}\n\\begin{question}x\\end{question}\n",
       "E-CMD-IMPORT-LINT: 入库前校验未通过：第 5 行：题文件不应包含导言区命令 `\\usepackage`：文档类与宏包由排版模板集中管理，"
       "题文件只写正文；缺少必填字段：`subject`；id 仅允许 [a-z0-9-]：`Bad_Id`"},
      {with_id("taken"), "E-CMD-IMPORT-LINT: id `taken` 已存在于题库"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = commit_new_question_impl(root, c.text, *idx, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // Refusals come before any folder is made, so only the folder of the first commit may be there.
  EXPECT_EQ(test_support::names_in(root / "items"), std::vector<std::string>{"taken.q"});
}

TEST_F(Commit, TakenIdIsReassignedWithReassign) {
  ASSERT_TRUE(commit_new_question_impl(root, with_id("a"), *idx, false));
  // The id is found in the index, so it is changed before the first write.
  auto r = commit_new_question_impl(root, with_id("a"), *idx, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->qid, "a");
  EXPECT_EQ(r->file, "items/" + r->qid + ".q/source.lrq");
  EXPECT_EQ(meta_id(read_bytes(root / r->file)), r->qid);
  EXPECT_EQ(indexed(r->qid), r->file);
  EXPECT_EQ(indexed("a"), "items/a.q/source.lrq");
}

TEST_F(Commit, SourceOnDiskButNotIndexedClashes) {
  // A file the index knows nothing of: the lookup lets the id pass and only the exclusive creation
  // stops it, hence the longer message.
  write_bytes(item("a") / "source.lrq", "older");
  auto refused = commit_new_question_impl(root, with_id("a"), *idx, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "E-CMD-IMPORT-LINT: id `a` 已存在于题库（题库文件夹里已有这个 id 的题目）");
  EXPECT_EQ(read_bytes(item("a") / "source.lrq"), "older");

  // Here the new id comes from the retry loop. The folder "a.q" was not made by this commit, so it
  // stays with its old file.
  auto moved = commit_new_question_impl(root, with_id("a"), *idx, true);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE(moved->qid, "a");
  EXPECT_EQ(read_bytes(item("a") / "source.lrq"), "older");
}

// A question folder that is a link (to an outside folder, to a file, or a
// dangling one) holds its name: nothing is written through it, and with
// reassignment the question goes under a new id.
TEST_F(Commit, ALinkInPlaceOfTheFolderHoldsItsName) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write_bytes(outside / "file", "kept");
  fs::create_directories(root / "items");
  // One link to a folder, one to a file and one to nothing. Following the first would write the
  // source outside the library.
  fs::create_directory_symlink(outside, item("a"));
  fs::create_symlink(outside / "file", item("b"));
  fs::create_symlink(outside / "missing", item("c"));
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    auto refused = commit_new_question_impl(root, with_id(id), *idx, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("E-CMD-IMPORT-LINT: id `{}` 已存在于题库（题库文件夹里已有这个 id 的题目）", id));
    auto moved = commit_new_question_impl(root, with_id(id), *idx, true);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE(moved->qid, id);
    // symlink_status does not follow a link, so this holds only for a real file at that path.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / moved->file)));
  }
  EXPECT_EQ(test_support::names_in(outside), std::vector<std::string>{"file"});
  EXPECT_EQ(read_bytes(outside / "file"), "kept");

  // A linked items folder is refused as a whole.
  const fs::path other = dir.path() / "other-lib";
  fs::create_directories(other);
  // Reassignment is on below, yet the commit must fail: the trouble lies in items/ itself, and no
  // other id gets round it.
  fs::create_directory_symlink(outside, other / "items");
  auto opened = index::Index::open(other);
  ASSERT_TRUE(opened);
  auto refused = commit_new_question_impl(other, with_id("d"), *opened, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("E-CMD-IMPORT-LINT: 建入库目录失败：")) << refused.error();
  EXPECT_EQ(test_support::names_in(outside), std::vector<std::string>{"file"});
}

TEST_F(Commit, IndexFailureTakesBackANewFolder) {
  // Broken only after the fixture opened the index, so the source is written and the before-index
  // step runs before indexing fails.
  break_index();
  int cleanups = 0;
  auto r = commit_new_question_impl_with_before_index(
      root, with_id("a"), *idx, false,
      [&](std::string_view qid) -> Result<void, CodedError> {
        EXPECT_EQ(qid, "a");
        // An extra file, so that the folder is not empty and only a recursive removal can take it
        // back.
        write_bytes(item("a") / "assets" / "fig.png", "png");
        return {};
      },
      [&]() -> Result<void, CodedError> {
        ++cleanups;
        // A failing clean-up must neither stop the removal of the folder nor replace the indexing
        // error.
        return fail(CodedError::plain("clean-up failed too"));
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("E-CMD-IMPORT-LINT: 索引 items/a.q/source.lrq 失败：")) << r.error();
  EXPECT_NE(r.error().text().find("planted failure"), std::string::npos);
  EXPECT_EQ(cleanups, 1);
  EXPECT_FALSE(fs::exists(item("a")));
  ASSERT_TRUE(idx->conn().exec("DROP TRIGGER planted"));
  EXPECT_EQ(indexed("a"), std::nullopt);
}

TEST_F(Commit, RollbackKeepsAFolderItDidNotCreate) {
  // The folder exists without a source file, so the commit can write its source there but must not
  // count the folder as its own.
  write_bytes(item("a") / "assets" / "kept.png", "png");
  int cleanups = 0;
  auto r = commit_new_question_impl_with_before_index(
      root, with_id("a"), *idx, false, [](std::string_view) -> Result<void, CodedError> { return fail(CodedError::plain("步骤失败")); },
      [&]() -> Result<void, CodedError> {
        ++cleanups;
        return {};
      });
  ASSERT_FALSE(r);
  // The step's own error, without the code that the commit puts before its messages.
  EXPECT_EQ(r.error(), "步骤失败");
  EXPECT_EQ(cleanups, 0);
  EXPECT_FALSE(fs::exists(item("a") / "source.lrq"));
  EXPECT_EQ(read_bytes(item("a") / "assets" / "kept.png"), "png");

  // The same rule on the other way into the rollback, through a failed insert.
  break_index();
  ASSERT_FALSE(commit_new_question_impl(root, with_id("a"), *idx, false));
  EXPECT_FALSE(fs::exists(item("a") / "source.lrq"));
  EXPECT_TRUE(fs::exists(item("a") / "assets" / "kept.png"));
}

TEST_F(Commit, TwoProcessesOneIdExactlyOneWins) {
  // The start gate: both children block on reading it until the parent closes its write end.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      // Each child opens its own index, because an SQLite connection must not be carried across a
      // fork. It has also closed its copy of the write end; with one still open, the read would
      // never see the end of the pipe.
      auto own = index::Index::open(root);
      char c;
      (void)::read(go[0], &c, 1);  // both start when the pipe closes
      // No reassignment, so the loser cannot move to another id. The child exits with 0 for a
      // commit, 3 for an error that names the id and 4 for any other.
      auto r = own ? commit_new_question_impl(root, question("%% id: same\n", fmt::format("第 {} 份", i)), *own, false)
                   : Result<Committed, CodedError>(fail(CodedError::plain(own.error().message)));
      ::_exit(r ? 0 : (r.error().text().find("same") != std::string::npos ? 3 : 4));
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  // Either child may win, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 3}));
  const std::string text = read_bytes(item("same") / "source.lrq");
  // The file must be one of the two texts in full, never a mix or a part.
  EXPECT_TRUE(text == question("%% id: same\n", "第 0 份") || text == question("%% id: same\n", "第 1 份"));
}

TEST_F(Commit, CreateOnlyWriteNeverReplacesAndLeavesNoPartialFile) {
  write_bytes(root / "there", "old");
  // The link's target does not exist. Exclusive creation must still refuse the link rather than
  // create the file it points to.
  fs::create_symlink(root / "nowhere", root / "link");
  for (const char* name : {"there", "link"}) {
    auto r = create_only_write(root / name, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::file_exists);
  }
  EXPECT_EQ(read_bytes(root / "there"), "old");
  EXPECT_FALSE(fs::exists(root / "nowhere"));

  // In a child limited to 4 bytes per file, the write fails half way.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 4 bytes. With SIGXFSZ ignored, a write past them returns an
    // error instead of killing the child.
    rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Ten bytes against a limit of four: the file is created and can be filled in part before the
    // write fails.
    auto r = create_only_write(root / "big", "0123456789");
    ::_exit(!r && r.error().code == std::errc::file_too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent looks after the child has ended: the partial file must be gone, not only reported
  // as an error.
  EXPECT_FALSE(fs::exists(root / "big"));
}

}  // namespace
}  // namespace lorvix::import::commands
