// The get and search subcommands against a scanned library, run as the real
// program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/cli_test_fixture.hpp"

namespace lorvix::testing {
namespace {

// Builds the text of one source file: the metadata block, a blank line, then the body in a
// question environment. It ends with a line break, which GetOutput has to take off before
// comparing.
std::string question(const std::string& id, const std::string& subject, const std::string& type,
                     const std::string& body) {
  return "%%LORVIX-META v=0.1\n%% id: " + id + "\n%% type: " + type + "\n%% subject: " + subject +
         "\n%%END-META\n\n\\begin{question}\n" + body + "\n\\end{question}\n";
}

// Each test starts from a freshly scanned library of three 数学 questions and one 物理 question. The
// word 函数 occurs in p1, m1 and m2 but not in m3, so a search that ignored its query would show up
// as an extra id.
class SearchCli : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    lib_ = (root_ / "lib").string();
    write_file(root_ / "lib/p1.lrq", question("p1", "物理", "计算题", "速度是位移对时间的函数"));
    write_file(root_ / "lib/m1.lrq", question("m1", "数学", "单选题", "函数 f(x) 的定义域"));
    write_file(root_ / "lib/m2.lrq", question("m2", "数学", "填空题", "求二次函数的最小值"));
    write_file(root_ / "lib/m3.lrq", question("m3", "数学", "填空题", "正确率 abcd 的题"));
    auto scan = lorvix({"scan", lib_});
    // A fatal failure in SetUp keeps the test body from running, so a broken scan is reported once
    // here and not as a series of wrong search results.
    ASSERT_EQ(scan.status, 0) << scan.err;
  }
  std::string lib_;
};

TEST_F(SearchCli, SearchOutput) {
  auto all = lorvix({"search", "函数", "--lib", lib_});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "m1\nm2\np1\n");  // the larger subject first
  // `--type` stands before `--json` on purpose: it must find no value, leave the type unfiltered
  // and not swallow the flag. Had it taken `--json` as its value, the ids would come out as plain
  // lines.
  auto json = lorvix({"search", "函数", "--type", "--json", "--lib", lib_});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[\"m1\",\"m2\",\"p1\"]\n");
  auto narrowed = lorvix({"search", "函数", "--lib", lib_, "--subject", "物理", "--type", "计算题", "--json"});
  EXPECT_EQ(narrowed.out, "[\"p1\"]\n");
  EXPECT_EQ(lorvix({"search", "函数", "--lib", lib_, "--subject", "数学", "--type", "计算题"}).out, "");
  EXPECT_EQ(lorvix({"search", "abcd", "--lib", lib_}).out, "m3\n");
  // The parentheses must be matched as text and not read as query syntax.
  EXPECT_EQ(lorvix({"search", "f(x)", "--lib", lib_, "--json"}).out, "[\"m1\"]\n");
  EXPECT_EQ(lorvix({"search", "无此内容", "--lib", lib_, "--json"}).out, "[]\n");
}

// An unknown id is passed over without an error and a repeated id is printed once, so m1, nope, m1
// yields a single block and status 0.
TEST_F(SearchCli, GetOutput) {
  std::string m1 = *read_file(root_ / "lib/m1.lrq");
  m1.pop_back();  // the index keeps the source without its final line break
  auto text = lorvix({"get", "m1", "nope", "m1", "--lib", lib_});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "--- m1 ---\n" + m1 + "\n\n");
  auto json = lorvix({"get", "m1", "--json", "--lib", lib_});
  EXPECT_TRUE(json.out.starts_with("[{\"qid\":\"m1\",\"raw\":\"%%LORVIX-META")) << json.out;
  // The doubled backslashes look for a literal backslash and n: line breaks inside the source must
  // be escaped in the JSON string.
  EXPECT_NE(json.out.find("\\n%% id: m1\\n"), std::string::npos);
  EXPECT_EQ(lorvix({"get", "nope", "--lib", lib_, "--json"}).out, "[]\n");
}

TEST_F(SearchCli, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // All of these fail on the arguments alone. The misspelt --jsn is reported although /nonexistent
  // follows it, so option errors come before the library is looked at. Unlike --type, --lib
  // insists on a value and does not accept a word starting with "--".
  const Case cases[] = {
      {{"get", "--lib"}, "--lib 缺少值\n"},
      {{"get", "x", "--jsn", "--lib", "/nonexistent"}, "未知参数：--jsn\n"},
      {{"get", "--lib", "L"}, "用法：lorvix get <id...> --lib <路径> [--json]\n"},
      {{"search", "--lib", "--json"}, "--lib 缺少值\n"},
      {{"search", "--json"}, "用法：lorvix search <query> --lib <路径> [--type T] [--subject S] [--json]\n"},
      {{"search", "x", "--limit", "3"}, "未知参数：--limit\n"},
  };
  for (const auto& c : cases) {
    auto r = lorvix(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A library path that does not exist is refused as scan refuses it, and no
  // index is made there: a typo must not look like an empty library.
  for (const char* command : {"get", "search"}) {
    auto r = lorvix({command, "x", "--lib", "gone"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "路径不存在：gone\n") << command;
    EXPECT_EQ(r.out, "") << command;
  }
  // The relative path was resolved against the working directory of the process, root_/work, so
  // that is where a stray index folder would appear.
  EXPECT_FALSE(std::filesystem::exists(root_ / "work/gone"));
  EXPECT_EQ(lorvix({"scan", "gone"}).err, "scan 失败：路径不存在：gone\n");

  // Without --lib and without a default library, both refuse.
  auto no_lib = lorvix({"search", "x"});
  EXPECT_EQ(no_lib.status, 1);
  EXPECT_FALSE(no_lib.err.empty());
}

TEST_F(SearchCli, SampleLibrary) {
  std::filesystem::copy(std::filesystem::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root_ / "sample",
                        std::filesystem::copy_options::recursive);
  std::string sample = (root_ / "sample").string();
  ASSERT_EQ(lorvix({"scan", sample}).status, 0);
  auto r = lorvix({"search", "函数", "--lib", sample});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "math-func-001\nmath-func-002\nmath-func-003\nmath-func-004\nmath-func-005\n");
  auto g = lorvix({"get", "phy-wave-001", "--lib", sample});
  // The 46 bytes are 21 for the heading line, 20 for the first metadata line and 5 for "%% id",
  // each count including its line break where there is one.
  EXPECT_EQ(g.out.substr(0, 46), "--- phy-wave-001 ---\n%%LORVIX-META v=0.1\n%% id");
}

}  // namespace
}  // namespace lorvix::testing
