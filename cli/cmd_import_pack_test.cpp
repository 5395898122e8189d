// `lorvix export` and `lorvix import` as running processes: a pack carried
// into an empty library with its media and folders, a second import that
// skips everything, an edited question that comes back under a new id, and
// the refusals with their texts and exit codes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/base/zipfile.hpp"
#include "app/index/index.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/library/folder_cmds.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library.hpp"
#include "cli/cli_test_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pack_library.hpp"

namespace lorvix::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built lorvix program as a child process and compares its exit status and printed text,
// then reads the target library's files, folder tree and index directly. SetUp makes two
// libraries, src and dst, in the work folder from which the commands resolve relative names such
// as "dst" and "p.lrpack". Several tests fill src, export it to a pack and import that pack.
// Others write a pack by hand with zipfile::Writer, to get a foreign schema or media bytes that
// contradict their reference. One test also runs folder commands in its own process while the
// import is still working.
class ImportCommand : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    for (const char* name : {"src", "dst"}) {
      fs::create_directories(root_ / "work" / name);
      ASSERT_TRUE(library::create_library(root_ / "work" / name, name, "数学", "高中"));
    }
  }
  fs::path src() const { return root_ / "work" / "src"; }
  fs::path dst() const { return root_ / "work" / "dst"; }
};

TEST_F(ImportCommand, ExportThenImportTwiceThenAnEditedQuestion) {
  // The two questions cover both ways media travels: a has a file in its own assets folder, b
  // refers to an object in the shared store.
  put_question(src(), "a", "第一题");
  put_question(src(), "b", "第二题");
  put_file(question_dir(src(), "a") / "assets" / "fig.png", "png");
  put_shared_media(src(), "b", "clip.mp4", "movie");
  put_file(src() / "folders.json",
           R"({"schema":"0.2","modificationTime":"2026-01-01T00:00:00Z","folders":[)"
           R"({"id":"f","name":"章","description":"","tags":[],"items":["a","b"],"children":[]}]})");
  auto exported = lorvix({"export", "--lib", "src", "--out", "p.lrpack"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "导出完成：2 道题 → p.lrpack\n");

  // dst is still empty, so both ids are free and both questions keep them. The file checks below
  // can therefore look under a and b directly.
  auto first = lorvix({"import", "--lib", "dst", "p.lrpack"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "导入完成：新增 2 / 跳过重复 0 / 重分配 id 0 / 失败 0\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(read_file(question_dir(dst(), "a") / "source.lrq"), pack_question("a", "第一题"));
  EXPECT_EQ(read_file(question_dir(dst(), "a") / "assets" / "fig.png"), "png");
  EXPECT_EQ(read_file(dst() / "shared" / "media" / shared_relpath_for("clip.mp4", "movie")), "movie");
  auto tree = folders::read_folders(dst());
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->folders.size(), 1u);
  // This compares vectors, so the order of the folder's items has to survive the trip as well as
  // the membership.
  EXPECT_EQ(tree->folders[0].items, (std::vector<std::string>{"a", "b"}));

  auto second = lorvix({"import", "--lib", "dst", "p.lrpack"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "导入完成：新增 0 / 跳过重复 2 / 重分配 id 0 / 失败 0\n");

  // Now dst's b differs from the pack's b while a is still identical. The same pack therefore
  // gives one skip and one new id, and the edited b in dst is not what gets renamed. The pack also
  // stands before --lib here, so both argument orders are covered.
  put_file(question_dir(dst(), "b") / "source.lrq", pack_question("b", "改了"));
  auto third = lorvix({"import", "p.lrpack", "--lib", "dst"});
  EXPECT_EQ(third.status, 0) << third.err;
  // The match results point into third.out, so that string must stay alive and unchanged while m
  // is used.
  std::smatch m;
  // regex_match has to cover the whole output, so an extra line would fail it. The new id is not
  // known beforehand; the group captures its 13 characters for the file check below.
  ASSERT_TRUE(std::regex_match(third.out, m,
                               std::regex("导入完成：新增 0 / 跳过重复 1 / 重分配 id 1 / 失败 0\n  重分配：b → ([0-9a-z]{13})\n")))
      << third.out;
  // The new question is the pack's text with its id line rewritten and nothing else changed.
  // Finding 第二题 in it, not 改了, shows that the pack's version arrived under the new id.
  EXPECT_EQ(read_file(question_dir(dst(), m[1].str()) / "source.lrq"),
            std::regex_replace(pack_question("b", "第二题"), std::regex("id: b"), "id: " + m[1].str()));
}

// The whole sample library through a pack into an empty one: every question
// and every shared object arrives, so the shared store checks clean and the
// new library exports again.
TEST_F(ImportCommand, TheSampleLibraryRoundTripsWithItsSharedMedia) {
  // The program works on a copy, so whatever it writes into the library stays out of the source
  // tree.
  fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root_ / "work" / "sample",
           fs::copy_options::recursive);
  auto exported = lorvix({"export", "--lib", "sample", "--out", "all.lrpack"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  auto imported = lorvix({"import", "--lib", "dst", "all.lrpack"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Just the failure count is pinned, so the sample library can gain questions without a change
  // here. A count of 10 would not slip through, because the label stands directly before the
  // digit.
  EXPECT_NE(imported.out.find("失败 0\n"), std::string::npos) << imported.out;
  EXPECT_EQ(read_file(dst() / "shared" / "media" / "90" / "900dcfd199ce.wav"),
            read_file(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library/shared/media/90/900dcfd199ce.wav"));
  auto shared = lorvix({"lint", "--check-shared", "dst"});
  EXPECT_EQ(shared.status, 0) << shared.out << shared.err;
  EXPECT_NE(shared.out.find("shared/media/ 完整性 OK"), std::string::npos) << shared.out;
  auto again = lorvix({"export", "--lib", "dst", "--out", "again.lrpack"});
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST_F(ImportCommand, Refusals) {
  {
    // O_EXCL makes the open fail if the pack already exists. The writer works on this descriptor,
    // so finish() has to run before the close.
    const int fd = ::open((root_ / "work" / "v2.lrpack").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    auto w = zipfile::Writer::over_fd(fd);
    // The archive is complete and its manifest agrees with its one question, so the schema number
    // is what the refusal is about. The && chain stops at the first entry that cannot be written.
    ASSERT_TRUE(w && w->add_bytes("items/a.q/source.lrq", pack_question("a")) &&
                w->add_bytes("manifest.json",
                             R"({"schema":"2","source_library_name":"x","exported_at":"t","app_version":"v",)"
                             R"("question_count":1,"question_ids":["a"]})") &&
                w->finish());
    ::close(fd);
  }
  // args is what follows `import`; err is the whole of standard error, newline included.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The order of the checks shows in the cases. p.lrpack does not exist in this test, yet --json
  // is what gets reported, so arguments are judged before files. The folders missing and plain are
  // both paired with v2.lrpack, and the message is about the folder, so the library is opened
  // before the pack's schema is read.
  const std::vector<Case> cases = {
      {{"--lib", "dst", "--json", "p.lrpack"}, "未知参数：--json\n"},
      {{"--lib", "dst"}, "用法：lorvix import --lib <路径> <file.lrpack>\n"},
      {{"p.lrpack", "--lib"}, "--lib 缺少值\n"},
      {{"--lib", "dst", "nope.lrpack"},
       "import 失败：E-CMD-IMPORT-PACK: 打开 nope.lrpack 失败：No such file or directory（系统错误 2）\n"},
      {{"--lib", "dst", "v2.lrpack"},
       "import 失败：E-CMD-IMPORT-PACK: 这个导出包版本（schema=2）与当前应用支持的版本（schema=1）不匹配，无法导入\n"},
      {{"--lib", "missing", "v2.lrpack"}, "打开题库索引失败：路径不存在：missing\n"},
      {{"--lib", "plain", "v2.lrpack"}, "这个文件夹不是题库（缺 .lorvixlib 标记）：plain\n"},
  };
  // plain exists but has no marker, while missing is deliberately not created; the last two cases
  // need exactly that difference.
  fs::create_directories(root_ / "work" / "plain");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = lorvix(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The scan ran before the archive was looked at; nothing else entered the library.
  EXPECT_TRUE(fs::exists(dst() / ".index" / "lib.db"));
  // No items folder exists in dst, so question a of the refused pack left nothing behind.
  EXPECT_FALSE(fs::exists(dst() / "items"));
  // A folder that is no library was left as it was.
  EXPECT_TRUE(fs::is_empty(root_ / "work" / "plain"));
}

// `lorvix import` in a process of its own takes the library's folder tree in
// the same turn as the window's folder commands: folders made back to back
// while it runs are all kept, and so is the pack's folder with its questions.
TEST_F(ImportCommand, FolderCommandsBesideAnImportInAnotherProcessLoseNothing) {
  // Ids are zero-padded, so i = 7 gives p-007, and the list runs from p-000 to p-199. It is both
  // the folder's content in the pack and the expected value after each import.
  std::vector<std::string> items;
  for (int i = 0; i < 200; ++i) {
    items.push_back(fmt::format("p-{:03}", i));
    put_question(src(), items.back(), fmt::format("第 {} 题", i));
  }
  // The extra pair of braces makes folders an array holding one object. children needs an explicit
  // array(), because an empty brace list would not become a JSON array.
  put_file(src() / "folders.json",
           nlohmann::json{{"schema", "0.2"},
                          {"modificationTime", "2026-01-01T00:00:00Z"},
                          {"folders", {{{"id", "u"}, {"name", "单元"}, {"items", items}, {"children", nlohmann::json::array()}}}}}
               .dump());
  ASSERT_EQ(lorvix({"export", "--lib", "src", "--out", "p.lrpack"}).status, 0);
  // How the two processes interleave differs from run to run, so the race is tried three times.
  // Each trial gets a fresh library, otherwise the later imports would find the questions already
  // there.
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial + 1));
    const fs::path lib = root_ / "work" / fmt::format("lib-{}", trial);
    fs::create_directories(lib);
    ASSERT_TRUE(library::create_library(lib, "题库", "数学", "高中"));
    // The index is built up front, so the import and the folder commands both start from one that
    // exists.
    ASSERT_TRUE(scan_cmds::build_index(lib));
    // lorvix() hands back a finished result, which is too late here; ChildProcess lets the test go
    // on while the import runs. The working folder is set so that the relative p.lrpack is found.
    test_support::ChildProcess import(LORVIX_BIN, {"import", "--lib", lib.string(), "p.lrpack"},
                                      {.env = default_env(), .cwd = root_ / "work"});
    std::vector<std::string> made;
    // A zero timeout polls without waiting, so one folder is created per round until the import
    // exits. The test is for the presence of a status, not its value, so exit status 0 ends the
    // loop too.
    while (!import.wait_for(std::chrono::milliseconds(0))) {
      // Numbering by made.size() gives 新建-0, 新建-1 and so on, so a lost folder can be told from the
      // others by name.
      const std::string name = fmt::format("新建-{}", made.size());
      auto created = folder_cmds::folder_create(lib.string(), std::nullopt, name);
      ASSERT_TRUE(created) << created.error().to_string();
      made.push_back(name);
    }
    ASSERT_EQ(import.wait_for(test_support::budget::kProcessExit), 0);
    auto tree = folders::read_folders(lib);
    ASSERT_TRUE(tree);
    std::set<std::string> names;
    // Pairs of folder id and question id, kept as a set because the index rows below come back in
    // no stated order.
    std::set<std::pair<std::string, std::string>> members;
    for (const auto& f : tree->folders) {
      names.insert(f.name);
      for (const auto& q : f.items) members.emplace(f.id, q);
    }
    for (const auto& name : made) EXPECT_TRUE(names.contains(name)) << "lost " << name;
    // The folder is looked up by name, so the check does not depend on the id it has after the
    // import.
    auto unit = std::find_if(tree->folders.begin(), tree->folders.end(), [](const auto& f) { return f.name == "单元"; });
    ASSERT_NE(unit, tree->folders.end()) << "the pack's folder was lost";
    EXPECT_EQ(unit->items, items);
    auto idx = index::Index::open(lib);
    ASSERT_TRUE(idx);
    std::set<std::pair<std::string, std::string>> indexed;
    auto stmt = idx->conn().prepare("SELECT folder_id, qid FROM folder_members");
    // A failed step counts as done and a failed prepare skips the loop, so neither can hang the
    // test. indexed then stays short of members, and the comparison below reports it.
    while (stmt && stmt->step().value_or(sqlite::Step::done) == sqlite::Step::row)
      indexed.emplace(stmt->column_text(0), stmt->column_text(1));
    // Set equality works both ways: a membership missing from the index fails, and so does a row
    // with no counterpart in folders.json.
    EXPECT_EQ(indexed, members) << "folder_members does not mirror folders.json";
  }
}

TEST_F(ImportCommand, AFailedMediaCopyStillImportsTheQuestion) {
  const fs::path pack = root_ / "work" / "m.lrpack";
  const int fd = ::open(pack.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  auto w = zipfile::Writer::over_fd(fd);
  // The path is derived from the bytes "real", and the reference below is made from the same
  // bytes, but the pack stores "fake" there. Both are four bytes long, so the size agrees and the
  // hash has to reveal the difference.
  const std::string rel = shared_relpath_for("v.mp4", "real");
  ASSERT_TRUE(w && w->add_bytes("items/a.q/source.lrq", pack_question("a")) &&
              w->add_bytes("items/a.q/assets/v.mp4.mediaref", stub_for("v.mp4", "real")) &&
              w->add_bytes("shared_media/" + rel, "fake") &&
              w->add_bytes("manifest.json",
                           R"({"schema":"1","source_library_uuid":null,"source_library_name":"x","exported_at":"t",)"
                           R"("app_version":"v","question_count":1,"question_ids":["a"]})") &&
              w->finish());
  ::close(fd);
  auto r = lorvix({"import", "--lib", "dst", "m.lrpack"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Question a is counted twice, once as new and once as failed, because its text went in before
  // the media was refused. The exit status stays 0 in spite of the failure.
  EXPECT_EQ(r.out, "导入完成：新增 1 / 跳过重复 0 / 重分配 id 0 / 失败 1\n  失败：a：题目已导入但媒体拷贝失败：包内共享媒体 " +
                       rel + " 与引用记录的 sha256/size 不符，拒绝写入共享媒体库\n");
  EXPECT_TRUE(fs::exists(question_dir(dst(), "a") / "source.lrq"));
  // Objects are stored under a path derived from their content, so wrong bytes at this path would
  // be taken for the real ones.
  EXPECT_FALSE(fs::exists(dst() / "shared" / "media" / rel));
}

// The pack is unpacked into the system's temporary folder first: when that
// is full, the failure names the pack and the entry the teacher can find in
// it, and says the temporary folder in words, not by a name of its own.
TEST_F(ImportCommand, AFullTemporaryFolderIsToldByThePacksEntry) {
  put_question(src(), "a", "第一题");
  // 64 KiB is four times the 16 KiB given to the temporary folder below. The repeated byte may
  // compress well in the pack, but the unpacked size is what has to fit.
  put_file(question_dir(src(), "a") / "assets" / "big.png", std::string(64 * 1024, 'x'));
  ASSERT_EQ(lorvix({"export", "--lib", "src", "--out", "p.lrpack"}).status, 0);
  const fs::path small = root_ / "small-tmp";
  fs::create_directories(small);
  std::vector<std::string> env = default_env();
  env.push_back("TMPDIR=" + small.string());
  // A 16 KiB file system of its own as the temporary folder.
  auto r = run_process("/usr/bin/bwrap",
                       {"--die-with-parent", "--bind", "/", "/", "--dev", "/dev", "--size", "16384", "--tmpfs",
                        small.string(), LORVIX_BIN, "import", "--lib", "dst", "p.lrpack"},
                       env, root_ / "work");
  // Unlike a media copy that fails for one question, a failed unpacking ends the whole import with
  // status 1, and dst gets no question.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "import 失败：E-CMD-IMPORT-PACK: 解压 p.lrpack 的 items/a.q/assets/big.png 到临时文件夹失败："
                   "No space left on device（系统错误 28）\n");
  EXPECT_FALSE(fs::exists(question_dir(dst(), "a")));
}

}  // namespace
}  // namespace lorvix::testing
