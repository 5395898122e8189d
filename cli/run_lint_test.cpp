// Runs the built `lorvix lint` / `lorvix migrate` on fixture folders and
// compares standard output, standard error and exit codes with the expected
// reports; fixtures that get written are copied to a temporary folder first.
#include "cli/run_lint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lorvix::cli {
namespace {

namespace fs = std::filesystem;

// Tests that only read run directly in here; those passing --write to a fixture library go through
// copy_fixture, so the source tree stays unchanged.
const fs::path kFixtures = fs::path(LORVIX_SOURCE_DIR) / "resources/lint-fixtures";

// A `code` of -1 means that the shell did not exit normally, which no expected exit code can
// match.
struct Outcome {
  std::string out, err;
  int code = -1;
};

// Binary mode keeps CR bytes, which the line-end checks depend on. A file that cannot be opened
// reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the content is complete before
// the program under test starts.
void spit(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Inside single quotes the shell interprets nothing, but a single quote cannot be escaped there.
// It is written by closing the string, adding an escaped quote and reopening: `a'b` becomes
// `'a'\''b'`.
std::string shell_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Gives each test its own folder, so tests may write files and run the program without seeing each
// other's results.
class LintRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test binaries running at the same time, and the test name separates
    // tests within one process. Leftovers under the same name are removed before use.
    tmp_ = fs::temp_directory_path() / ("lint-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "cfg");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Runs the real program in `cwd`; the configuration directory is private to the test.
  Outcome run(const fs::path& cwd, const std::vector<std::string>& args) {
    // `&&` keeps the program from starting in the wrong folder when `cd` fails. The variable
    // assignment in front of the program applies to that one command, so the test process keeps
    // its own environment.
    std::string cmd = "cd " + shell_quote(cwd.string()) + " && LORVIX_APP_CONFIG_DIR=" + shell_quote((tmp_ / "cfg").string()) +
                      " " + shell_quote(LORVIX_BIN);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    // Each run overwrites the same two files. Their content is read into the returned strings, so
    // an earlier Outcome stays valid after a later run.
    cmd += " >" + shell_quote((tmp_ / "stdout").string()) + " 2>" + shell_quote((tmp_ / "stderr").string());
    const int status = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code; exit code 1 typically arrives as 256
    // and has to be decoded.
    return {slurp(tmp_ / "stdout"), slurp(tmp_ / "stderr"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // Call it once per name in a test: without an overwrite option, fs::copy throws when the files
  // already exist.
  fs::path copy_fixture(std::string_view name) {
    const fs::path to = tmp_ / name;
    fs::copy(kFixtures / name, to, fs::copy_options::recursive);
    return to;
  }

  fs::path tmp_;
};

// Pins the complete report: the order of files, the order of findings within a file, and the
// escaping.
TEST_F(LintRunner, JsonReportOfTheBrokenLibrary) {
  const auto r = run(kFixtures / "broken-library", {"lint", "--json", "."});
  // The labels start with `./` because the path argument is `.`; a run given `items/...` has
  // labels without it.
  const std::string bc = "{\"file\":\"./items/bad-choice.q/source.lrq\",";
  const std::string cb = "{\"file\":\"./items/crlf-bom.q/source.lrq\",";
  const std::string mm = "{\"file\":\"./items/missing-media.q/source.lrq\",";
  const std::string nm = "{\"file\":\"./items/no-meta.q/source.lrq\",";
  // Files come in path order, so `no-meta.q` precedes `not-utf8.q` because `-` sorts before `t`.
  // In `crlf-bom.q` the BOM finding leads, as the runner inserts it in front. dup-a is absent
  // because it has no finding of its own. In the raw strings `\\item` is the JSON escape of a
  // single backslash.
  const std::string expected =
      "[" + bc + R"("rule":"V-DIFF","level":"warning","line":0,"msg":"difficulty=120，应在 0–100 范围内"},)" +
      bc + R"("rule":"V-STAT","level":"warning","line":0,"msg":"p_value=1.5，应在 [0, 1] 范围内"},)" +
      bc + R"("rule":"V-CHOICE","level":"error","line":10,"msg":"单选/选择题须恰好 1 个 \\item*，实际 2 个"},)" +
      bc + R"("rule":"V-ANS","level":"error","line":10,"msg":"answer=[\"A\"] 与正文 \\item* 推导 [\"B\", \"C\"] 不一致"},)" +
      cb + R"("rule":"V-ENC","level":"warning","line":0,"msg":"含 UTF-8 BOM（可自动修复）"},)" +
      cb + R"("rule":"V-ENC","level":"warning","line":0,"msg":"含 CR/CRLF 换行，应为 LF（可自动修复）"},)" +
      R"({"file":"./items/dup-b.q/source.lrq","rule":"V-ID","level":"error","line":0,"msg":"id 重复：`shared-id`（另见 ./items/dup-a.q/source.lrq）"},)" +
      R"({"file":"./items/dup-b.q/source.lrq","rule":"V-ANS","level":"error","line":8,"msg":"answer=true 与正文 \\paren[\\false] 不一致"},)" +
      R"({"file":"./items/legacy.q/source.lrq","rule":"V-TYPE","level":"warning","line":0,"msg":"type `判断` 不在推荐词表内"},)" +
      mm + R"("rule":"V-ASSET-NAME","level":"warning","line":0,"msg":"文件名 \"图 1.PNG\" 不符合命名约定（含非 ASCII 字符（如中文）、含空格或控制字符、含大写字母）"},)" +
      mm + R"("rule":"V-ASSET-EXIST","level":"warning","line":0,"msg":"media 声明的文件缺失：`fig.png`（应在题目目录或 assets/ 下）"},)" +
      mm + R"("rule":"V-ASSET-EXIST","level":"warning","line":0,"msg":"media 声明的路径含 `..` / 绝对路径 / NUL：`../escape.png`"},)" +
      mm + R"("rule":"V-ASSET-EXIST","level":"warning","line":0,"msg":"media 声明的文件缺失：`图 1.PNG`（应在题目目录或 assets/ 下）"},)" +
      nm + R"("rule":"V-PREAMBLE","level":"error","line":1,"msg":"题文件不应包含导言区命令 `\\documentclass`：文档类与宏包由排版模板集中管理，题文件只写正文"},)" +
      nm + R"("rule":"V-META","level":"error","line":0,"msg":"缺少 `%%LORVIX-META` 元数据块"},)" +
      nm + R"("rule":"V-REQ","level":"error","line":0,"msg":"缺少必填字段：`id`"},)" +
      nm + R"("rule":"V-REQ","level":"error","line":0,"msg":"缺少必填字段：`type`"},)" +
      nm + R"("rule":"V-REQ","level":"error","line":0,"msg":"缺少必填字段：`subject`"},)" +
      R"({"file":"./items/not-utf8.q/source.lrq","rule":"V-ENC","level":"error","line":0,"msg":"含非 UTF-8 字节（请在文本编辑器里另存为 UTF-8）"}])" +
      "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 1);

  // The orphan rule is only an info: it adds one finding and never fails a run on its own.
  const auto assets = run(kFixtures / "broken-library", {"lint", "--json", "--check-assets", "items/missing-media.q"});
  // Searched for as a part of the output, since the missing-media warnings are reported in the
  // same run.
  EXPECT_NE(assets.out.find(
                R"("rule":"V-ASSET-ORPHAN","level":"info","line":0,"msg":"assets/ 下未被引用的文件：`stray.png`"})"),
            std::string::npos);
  // Warnings and infos together still exit with 0; only errors change the code.
  EXPECT_EQ(assets.code, 0);
}

TEST_F(LintRunner, TextReportSortsOverlappingPathsAndNamesTheEarlierDuplicate) {
  // The paths are given out of order, and dup-a twice, as a folder and as the file in it. Both
  // spellings lead to the same path, so sorting and removing duplicates leaves three files. dup-a
  // is then linted before dup-b, which is why the duplicate id is reported on dup-b although it
  // was named first.
  const auto r = run(kFixtures / "broken-library",
                     {"lint", "items/legacy.q", "items/dup-b.q", "items/dup-a.q", "items/dup-a.q/source.lrq"});
  // The blanks come from the column widths: `L8` is padded to four places, a finding without a
  // line gets four blanks, and rule codes are padded to seven.
  EXPECT_EQ(r.out,
            "\x1b[32m✓\x1b[0m items/dup-a.q/source.lrq\n"
            "\x1b[1mitems/dup-b.q/source.lrq\x1b[0m\n"
            "  \x1b[31mERROR\x1b[0m      V-ID    id 重复：`shared-id`（另见 items/dup-a.q/source.lrq）\n"
            "  \x1b[31mERROR\x1b[0m   L8 V-ANS   answer=true 与正文 \\paren[\\false] 不一致\n"
            "\x1b[1mitems/legacy.q/source.lrq\x1b[0m\n"
            "  \x1b[33mWARN \x1b[0m      V-TYPE  type `判断` 不在推荐词表内\n"
            "\n"
            "扫描 3 个文件：\x1b[31m2 错误\x1b[0m，\x1b[33m1 告警\x1b[0m，\x1b[36m0 提示\x1b[0m。\n");
  EXPECT_EQ(r.code, 1);

  // The same file alone yields one warning and no error, so the run succeeds.
  const auto warn_only = run(kFixtures / "broken-library", {"lint", "items/legacy.q"});
  EXPECT_EQ(warn_only.code, 0);
}

TEST_F(LintRunner, WriteRepairsLineEndsAndByteOrderMarks) {
  const fs::path lib = copy_fixture("broken-library");
  // Taken before any run, to show below that --write left the undecodable file byte for byte as it
  // was.
  const std::string bad_bytes = slurp(lib / "items/not-utf8.q/source.lrq");
  auto before = run(lib, {"lint", "items/crlf-bom.q"});
  EXPECT_NE(before.out.find("有可自动修复项（CRLF/BOM）；加 --write 落盘。\n"), std::string::npos);
  // The hint belongs to the text report; in JSON mode it would break the output for a parser.
  EXPECT_EQ(run(lib, {"lint", "--json", "items/crlf-bom.q"}).out.find("加 --write"), std::string::npos);

  const auto r = run(lib, {"lint", "--write", "items/crlf-bom.q", "items/not-utf8.q"});
  // Two files are scanned but only one is written, so the count is 1.
  EXPECT_TRUE(r.out.ends_with("已修复 CRLF/BOM 并写入 1 个文件。\n")) << r.out;
  EXPECT_EQ(r.code, 1);  // the non-UTF-8 file stays an error and is never written
  const std::string fixed = slurp(lib / "items/crlf-bom.q/source.lrq");
  // The metadata header now stands at the very first byte, which shows that the BOM is gone as
  // well as the CRs.
  EXPECT_TRUE(fixed.starts_with("%%LORVIX-META v=0.1\n%% id: crlf-bom\n"));
  EXPECT_EQ(fixed.find('\r'), std::string::npos);
  EXPECT_EQ(slurp(lib / "items/not-utf8.q/source.lrq"), bad_bytes);

  // A second --write finds nothing to repair, so the line with the repair count is left out and
  // the warnings have disappeared.
  const auto again = run(lib, {"lint", "--write", "items/crlf-bom.q"});
  EXPECT_EQ(again.out, "\x1b[32m✓\x1b[0m items/crlf-bom.q/source.lrq\n\n"
                       "扫描 1 个文件：\x1b[31m0 错误\x1b[0m，\x1b[33m0 告警\x1b[0m，\x1b[36m0 提示\x1b[0m。\n");
  EXPECT_EQ(again.code, 0);
}

// The body has LF line ends, so the linter offers no fixed text and the repair has to take the
// branch that writes the text without its BOM.
TEST_F(LintRunner, BomOnlyFileIsWrittenWithoutTheMark) {
  const std::string body = "%%LORVIX-META v=0.1\n%% id: b\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
                           "\\begin{question}\na\n\\end{question}\n";
  spit(tmp_ / "lib/b.lrq", "\xEF\xBB\xBF" + body);
  // No path is given, so the default `.` applies and the label becomes `./b.lrq`.
  const auto r = run(tmp_ / "lib", {"lint", "--json", "--write"});
  // The warning is reported although the same run repairs the file, because findings describe the
  // content as it was read.
  EXPECT_EQ(r.out, R"([{"file":"./b.lrq","rule":"V-ENC","level":"warning","line":0,"msg":"含 UTF-8 BOM（可自动修复）"}])"
                   "\n");
  EXPECT_EQ(slurp(tmp_ / "lib/b.lrq"), body);
}

TEST_F(LintRunner, CollectionSkipsHiddenToolAndLinkedFoldersAndDeepFiles) {
  const std::string ok = "%%LORVIX-META v=0.1\n%% id: ID\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
                         "\\begin{question}\na\n\\end{question}\n";
  // Each file gets its own id in place of the first `ID` in the template, so no duplicate ids
  // arise.
  auto put = [&](const std::string& rel, std::string_view id) {
    std::string text = ok;
    text.replace(text.find("ID"), 2, id);
    spit(tmp_ / "lib" / rel, text);
  };
  // Of the files below, a default scan should find `a.lrq` and the one 20 levels down. `c.tex`
  // joins them with --legacy-tex, and the others are excluded by folder, name or depth.
  put("a.lrq", "a");
  put(".git/x.lrq", "g");
  put(".index/x.lrq", "i");
  put("node_modules/x.lrq", "n");
  put("target/x.lrq", "t");
  put("_draft.lrq", "d");
  put("x.LRQ", "u");
  put("c.tex", "c");
  // The string starts with one folder and the loop adds 18, which makes 19 folders with the file
  // as level 20. One more folder puts `no.lrq` at level 21, just past the limit.
  std::string deep = "d";
  for (int i = 1; i < 19; ++i) deep += "/d";  // ok.lrq is 20 levels below lib
  put(deep + "/ok.lrq", "deep-20");
  put(deep + "/d/no.lrq", "deep-21");
  fs::create_directory_symlink(tmp_ / "lib", tmp_ / "link");

  // Returns the output from the summary line on, so the checks need not match the list of files.
  // Without a summary the whole output is returned, and the prefix check fails.
  auto files = [&](const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "lint");
    const auto r = run(cwd, args);
    const auto at = r.out.find("扫描 ");
    return at == std::string::npos ? r.out : r.out.substr(at);
  };
  EXPECT_TRUE(files(tmp_ / "lib", {}).starts_with("扫描 2 个文件"));
  EXPECT_TRUE(files(tmp_ / "lib", {"--legacy-tex"}).starts_with("扫描 3 个文件"));
  // A link named as the starting path is not followed, so the library behind it contributes
  // nothing.
  EXPECT_TRUE(files(tmp_, {"link"}).starts_with("扫描 0 个文件"));
  // The skipped folders stay skipped when named directly, also with a trailing slash.
  EXPECT_TRUE(files(tmp_ / "lib", {"target", ".index", ".git/"}).starts_with("扫描 0 个文件"));
  // `..` begins with a dot just as `.git` does, yet it must be walked as an ordinary starting
  // folder.
  EXPECT_TRUE(files(tmp_ / "lib/d", {".."}).starts_with("扫描 2 个文件"));
  // An unknown option is taken as a path; it leads to no files and is not an error.
  const auto missing = run(tmp_ / "lib", {"lint", "-x"});
  EXPECT_EQ(missing.code, 0);
  EXPECT_TRUE(missing.out.ends_with("扫描 0 个文件：\x1b[31m0 错误\x1b[0m，\x1b[33m0 告警\x1b[0m，\x1b[36m0 提示\x1b[0m。\n"));
}

TEST_F(LintRunner, MigrateListsThenWrites) {
  const fs::path lib = copy_fixture("broken-library");
  // Expected both for the dry run and for the applied one: the type warning is counted from the
  // text before migration, so writing does not change the totals.
  const std::string summary = "\n扫描 2 个文件：\x1b[31m0 错误\x1b[0m，\x1b[33m1 告警\x1b[0m，\x1b[36m0 提示\x1b[0m。\n";
  const std::string original = slurp(lib / "items/legacy.q/source.lrq");
  const auto dry = run(lib, {"migrate", "items/legacy.q", "items/dup-a.q"});
  EXPECT_TRUE(dry.out.ends_with(summary +
                                "\n\x1b[1m迁移建议（dry-run，加 --write 落盘后用 git diff 复核）\x1b[0m\n"
                                "  items/legacy.q/source.lrq\n"
                                "    \x1b[36m·\x1b[0m type 拼写归一化：判断 → 判断题\n"
                                "\n共 1 个文件可迁移；加 --write 落盘。\n"))
      << dry.out;
  // Without --write the suggestion is only printed and the file keeps its content.
  EXPECT_EQ(slurp(lib / "items/legacy.q/source.lrq"), original);

  // --write stands after the paths here, since options are recognised at any position.
  const auto applied = run(lib, {"migrate", "items/legacy.q", "items/dup-a.q", "--write"});
  EXPECT_TRUE(applied.out.ends_with(summary +
                                    "\n\x1b[1m迁移（已应用）\x1b[0m\n"
                                    "  items/legacy.q/source.lrq\n"
                                    "    \x1b[36m·\x1b[0m type 拼写归一化：判断 → 判断题\n"
                                    "\n已迁移并写入 1 个文件。\n"))
      << applied.out;
  // The expected file is the original with one line replaced, so any other change made by the
  // migration fails the comparison. If the fixture lacked that line, replace() would throw instead
  // of letting the test pass.
  std::string expected = original;
  const std::string old_type = "%% type: 判断\n";
  expected.replace(expected.find(old_type), old_type.size(), "%% type: 判断题\n");
  EXPECT_EQ(slurp(lib / "items/legacy.q/source.lrq"), expected);

  // Migrating the result again proposes nothing, so the migration is stable after one pass.
  const auto nothing = run(lib, {"migrate", "items/legacy.q"});
  EXPECT_TRUE(nothing.out.ends_with("\n迁移：无文件需要变更。\n")) << nothing.out;
  EXPECT_EQ(nothing.code, 0);

  // Without a migration, --write still repairs line ends and the byte-order mark.
  const auto repaired = run(lib, {"migrate", "--write", "items/crlf-bom.q"});
  // The repair count is printed before the migration section, which here states that nothing needs
  // changing.
  EXPECT_TRUE(repaired.out.ends_with("已修复 CRLF/BOM 并写入 1 个文件。\n\n迁移：无文件需要变更。\n")) << repaired.out;
  EXPECT_EQ(slurp(lib / "items/crlf-bom.q/source.lrq").find('\r'), std::string::npos);
}

TEST_F(LintRunner, HelpWinsOverEverythingElse) {
  // Options stand on both sides of --help, so neither JSON output nor the shared report may take
  // over.
  const auto r = run(tmp_, {"lint", "--json", "--help", "--check-shared"});
  EXPECT_TRUE(r.out.starts_with("lorvix-lint —— Lorvix 题库格式校验\n\n用法:\n"));
  EXPECT_TRUE(r.out.ends_with("\n退出码: 有 ERROR / 有 shared 完整性问题时返回 1，否则 0。\n"));
  // Together with the checked beginning and end, the line count reveals a usage line added or
  // dropped in the middle.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 15);
  EXPECT_EQ(r.code, 0);
}

TEST_F(LintRunner, SampleLibraryIsClean) {
  // The number of files is part of the expectation, so adding or removing a sample question means
  // changing it here. With --check-assets on, zero infos also shows that the samples have no
  // unreferenced asset.
  const auto r = run(LORVIX_SOURCE_DIR, {"lint", "--check-assets", "resources/sample-library"});
  EXPECT_TRUE(r.out.ends_with("扫描 45 个文件：\x1b[31m0 错误\x1b[0m，\x1b[33m0 告警\x1b[0m，\x1b[36m0 提示\x1b[0m。\n"))
      << r.out;
  EXPECT_EQ(r.code, 0);
  // With both options the integrity report comes first and the migration report second, each under
  // its own library heading.
  const auto shared = run(LORVIX_SOURCE_DIR, {"lint", "--check-shared", "--migrate-media", "resources/sample-library"});
  EXPECT_EQ(shared.out,
            "\x1b[1mresources/sample-library\x1b[0m\n  \x1b[32m✓ shared/media/ 完整性 OK\x1b[0m\n"
            "\x1b[1mresources/sample-library\x1b[0m\n  \x1b[32m✓ 无需迁移\x1b[0m\n");
  EXPECT_EQ(shared.code, 0);
}

// Integrity findings follow directory listings, so they are compared as a set.
TEST_F(LintRunner, SharedMediaReports) {
  // `nope` is not a directory. Its message goes to standard error, so standard output still holds
  // just the two JSON lines, integrity first and migration second.
  const auto r = run(kFixtures / "shared-library", {"lint", "--check-shared", "--migrate-media", "--json", ".", "nope"});
  const auto newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string integrity = r.out.substr(0, newline);
  ASSERT_TRUE(integrity.starts_with("[{") && integrity.ends_with("}]")) << integrity;
  std::vector<std::string> objects;
  // The outer brackets are cut off and the rest is split at `}`, which getline consumes, so it is
  // added back to each object. `{a},{b}` gives `{a` and `,{b`, hence the removal of the leading
  // comma. This works as long as no string in the report contains `}`.
  std::stringstream parts(integrity.substr(1, integrity.size() - 2));
  for (std::string part; std::getline(parts, part, '}');) {
    if (part.starts_with(",")) part.erase(0, 1);
    if (!part.empty()) objects.push_back(part + "}");
  }
  std::sort(objects.begin(), objects.end());
  // List the expected objects in sorted order, since only the actual ones are sorted. They share
  // the same `lib`, so `kind` decides: broken, invalid_mediaref, orphan_shared.
  EXPECT_EQ(objects, (std::vector<std::string>{
                         R"({"lib":".","kind":"broken","mediaref":"./items/broken.q/assets/talk.mp3.mediaref","expected":"./shared/media/ee/ee1111111111.mp3"})",
                         R"({"lib":".","kind":"invalid_mediaref","mediaref":"./items/bad.q/assets/x.png.mediaref","reason":"E-MEDIAREF-HEADER: 缺 %%LORVIX-MEDIAREF 头行"})",
                         R"({"lib":".","kind":"orphan_shared","shared":"./shared/media/cd/cd0000000000.mp3","hash":"cd0000000000"})",
                     }));
  // The clip is listed with a size of one byte and an upper-case extension, so size is not the
  // only criterion for this report.
  EXPECT_EQ(r.out.substr(newline + 1),
            R"([{"lib":".","question_id":"film","logical_name":"clip.MOV","current":"./items/film.q/assets/clip.MOV","size":1}])"
            "\n");
  EXPECT_EQ(r.err, "路径不是目录：nope\n");
  EXPECT_EQ(r.code, 1);
}

TEST_F(LintRunner, SharedMediaTextAndThresholds) {
  fs::create_directories(tmp_ / "lib/items/q1.q/assets");
  fs::create_directories(tmp_ / "lib/shared/media/ab");
  // Only the last extension is removed to get an object's hash, so `abcd.tar.gz` counts as
  // `abcd.tar`. The reference below names `abcd`, so one pair of files yields both a broken
  // reference and an orphan.
  spit(tmp_ / "lib/shared/media/ab/abcd.tar.gz", "x");
  spit(tmp_ / "lib/items/q1.q/assets/a.tar.mediaref",
       "%%LORVIX-MEDIAREF\nhash: abcd\nsize: 1\nmime: application/octet-stream\noriginal: a\n");
  {
    std::ofstream big(tmp_ / "lib/items/q1.q/assets/big.mp3", std::ios::binary);
    // Seeking to the last position and writing one byte gives a file of exactly 10485760 bytes
    // without writing its body. The surrounding block closes both streams before the program looks
    // at the sizes.
    big.seekp(10485760 - 1);
    big.put('x');
    std::ofstream small(tmp_ / "lib/items/q1.q/assets/small.mp3", std::ios::binary);
    // One byte smaller at 10485759, and absent from the expected report: the limit itself is
    // included, anything below is not.
    small.seekp(10485759 - 1);
    small.put('x');
  }
  // A small image that must not be listed for migration either.
  spit(tmp_ / "lib/items/q1.q/assets/photo.png", "p");
  const auto r = run(tmp_, {"lint", "--check-shared", "--migrate-media", "lib"});
  EXPECT_EQ(r.out,
            "\x1b[1mlib\x1b[0m\n"
            "  \x1b[31mBROKEN\x1b[0m  lib/items/q1.q/assets/a.tar.mediaref → 缺 lib/shared/media/ab/abcd\n"
            "  \x1b[33mORPHAN\x1b[0m  lib/shared/media/ab/abcd.tar.gz（hash=abcd.tar 无 .mediaref 引用）\n"
            "\x1b[1mlib\x1b[0m  \x1b[36m1 项本应入 shared/（dry-run）\x1b[0m\n"
            "  · big.mp3 @ q1 (10485760 bytes) → 应移入 shared/media/\n"
            "\n以上为 dry-run 报告，本工具与桌面 App 目前都没有自动迁移入口。\n");
  EXPECT_EQ(r.code, 1);

  // A library with no `shared` folder at all passes the integrity check.
  fs::create_directories(tmp_ / "empty");
  const auto empty = run(tmp_ / "empty", {"lint", "--check-shared"});
  EXPECT_EQ(empty.out, "\x1b[1m.\x1b[0m\n  \x1b[32m✓ shared/media/ 完整性 OK\x1b[0m\n");
  EXPECT_EQ(empty.code, 0);
}

TEST(JsonStr, EscapesOnlyWhatJsonNeeds) {
  // The expected value is a raw string, so its backslashes are the characters json_str must
  // produce.
  EXPECT_EQ(json_str("a\"b\\c\td\ne\rf"), R"("a\"b\\c\td\ne\rf")");
  // The lowest and highest control characters used here take the four-digit form, as they have no
  // short escape in json_str.
  EXPECT_EQ(json_str(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
  // Multi-byte characters, the slash and DEL (0x7f) pass through unchanged, since only bytes below
  // 0x20 count as control characters here.
  EXPECT_EQ(json_str("题/\x7f"), "\"题/\x7f\"");
}

TEST(LrqNames, SourceFileNames) {
  // Each row holds the name, the legacy flag and the expected answer. `.x.lrq` is accepted because
  // its last dot is at position 2, while `.lrq` has nothing before the dot. `x.tex` appears twice
  // to show that the flag alone changes the answer.
  for (auto [name, legacy, expected] : std::vector<std::tuple<std::string, bool, bool>>{
           {"a.lrq", false, true},  {"a.b.lrq", false, true}, {".x.lrq", false, true}, {".lrq", false, false},
           {"_draft.lrq", false, false}, {"x.LRQ", false, false}, {"x.lrqs", false, false},
           {"x.tex", false, false}, {"x.tex", true, true},     {"lrq", false, false}}) {
    EXPECT_EQ(scan::is_lrq_file_name(name, legacy), expected) << name << " legacy=" << legacy;
  }
}

}  // namespace
}  // namespace lorvix::cli
