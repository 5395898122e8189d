// `lorvix compose` as a running process on a scanned copy of the sample
// library: usage and option edge cases, plan failures, compose without a
// render, the no-template and missing-question render failures (the record
// stays), a Typst paper copied out, and a copy that fails.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "cli/cli_test_fixture.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::testing {
namespace {

namespace fs = std::filesystem;

// Three questions the Typst translator takes.
constexpr std::string_view kTypstPlan = R"({
  "name": "小测", "subject": "物理", "totalScore": 6, "variant": "student", "allowMissing": false,
  "groups": [{"title": "判断题", "items": [
    {"qid": "phy-elec-003", "score": 2}, {"qid": "phy-mech-004", "score": 2}, {"qid": "phy-mech-003", "score": 2}]}]
})";

// Runs pdfinfo on the file and cuts its Creator line out of the output, label and padding
// included, newline left off. The result is empty when the tool cannot be started or prints no
// such line, so a caller's search in it then fails. The path goes between single quotes for the
// shell and must not hold one itself.
std::string pdf_creator(const fs::path& pdf) {
  std::string out;
  if (FILE* p = ::popen(fmt::format("pdfinfo '{}' 2>/dev/null", pdf.string()).c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  const auto at = out.find("Creator:");
  // The length is the distance from the label to the next newline. On a last line without one,
  // substr clamps the count to the end of the text.
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// Gives a test its own scanned copy of the sample library in work/lib and a valid plan in
// work/plan.json, so that records and build folders can be counted from zero.
class ComposeCommand : public CliTest {
 protected:
  // The scan comes after the copy because it reads the copied questions. Its ASSERT is fatal, and
  // a fatal failure here keeps the test body from running on a library that was not scanned.
  void SetUp() override {
    CliTest::SetUp();
    lib = root_ / "work" / "lib";
    fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", lib, fs::copy_options::recursive);
    ASSERT_EQ(lorvix({"scan", "lib"}).status, 0);
    write_file(root_ / "work" / "plan.json", kTypstPlan);
  }
  // The default environment plus the template folder of the source tree. It returns a fresh copy,
  // so a test may add to it without touching another's.
  std::vector<std::string> env_with_templates() const {
    auto env = default_env();
    env.push_back(fmt::format("LORVIX_EXAM_ZH={}/resources/exam-zh", LORVIX_SOURCE_DIR));
    return env;
  }
  // File names in the library's exams folder, sorted because directory order is unspecified. With
  // the error code overload a folder that does not exist yields an empty list instead of throwing,
  // which lets a test assert that nothing was composed.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lib / "exams", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path lib;
};

TEST_F(ComposeCommand, UsageAndOptions) {
  const std::string usage = "用法：lorvix compose --lib <路径> --plan <file.json> [--out <pdf>]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown token is reported ahead of a missing library: the case with "extra" has no --lib
  // either, yet gets the message about the token.
  const Case cases[] = {
      {{"compose"}, usage},
      {{"compose", "--lib", "lib", "--plan"}, usage},
      {{"compose", "--plan", "--lib", "lib"}, usage},  // the option after --plan is read as an option
      {{"compose", "-x"}, "未知参数：-x\n"},
      {{"compose", "--plan", "plan.json", "extra"}, "未知参数：extra\n"},
      {{"compose", "--plan", "plan.json", "--lib"}, "--lib 缺少值\n"},
      {{"compose", "--plan", "plan.json"}, "未指定题库路径：传 --lib <路径>，或先 `lorvix config set default_lib <路径>`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = lorvix(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(ComposeCommand, PlanFailures) {
  write_file(root_ / "work" / "bad.json", "{\"name\": ");
  // The first "6," in the plan belongs to totalScore, so the copy claims 7 while its items still
  // add up to 2 + 2 + 2 = 6.
  write_file(root_ / "work" / "sum.json", std::string(kTypstPlan).replace(std::string(kTypstPlan).find("6,"), 2, "7,"));
  auto unreadable = lorvix({"compose", "--lib", "lib", "--plan", "nope.json"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(unreadable.err.starts_with("读 plan 文件失败 nope.json: ")) << unreadable.err;
  auto bad = lorvix({"compose", "--lib", "lib", "--plan", "bad.json"});
  EXPECT_TRUE(bad.err.starts_with("plan JSON 解析失败：")) << bad.err;
  EXPECT_NE(bad.err.find("line 1"), std::string::npos) << bad.err;
  auto sum = lorvix({"compose", "--lib", "lib", "--plan", "sum.json"});
  EXPECT_EQ(sum.err, "plan 校验失败：[E_CMD_PARSE] [E_CMD_PARSE] 分值不一致：items sum=6 ≠ total_score=7\n");
  // An unreadable file, broken JSON and a wrong sum are all refused before a record is written.
  EXPECT_TRUE(records().empty());
}

TEST_F(ComposeCommand, ComposesWithoutRenderingWhenThereIsNoOut) {
  std::string with_id(kTypstPlan);
  // Position 1 is just behind the opening brace, and the inserted text ends in a comma, so the
  // plan stays valid JSON.
  with_id.insert(1, R"("examId": "my-own-id",)");
  write_file(root_ / "work" / "id.json", with_id);
  // The second and third command lines carry --out without a value, once as the last token and
  // once before another option. Both compose without rendering and succeed, as if --out were not
  // there.
  for (const auto& args : std::vector<std::vector<std::string>>{{"compose", "--plan", "id.json", "--lib", "lib"},
                                                                {"compose", "--plan", "plan.json", "--lib", "lib", "--out"},
                                                                {"compose", "--out", "--lib", "lib", "--plan", "plan.json"}}) {
    auto r = lorvix(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("已生成：exams/")) << r.out;
  }
  const auto names = records();
  // Two of the three runs share one plan file and still get separate records. The examId in the
  // plan does not become a file name.
  ASSERT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_NE(n, "my-own-id.json");
  // Rendering works in this folder, so its absence shows that no render was started.
  EXPECT_FALSE(fs::exists(lib / ".index" / "build"));
}

// The first process is started from another thread so that the two can overlap. If both picked the
// same record name, one file would replace the other and the count would be 1.
TEST_F(ComposeCommand, TwoProcessesAtOnceGetTwoRecords) {
  auto first = std::async(std::launch::async, [&] { return lorvix({"compose", "--lib", "lib", "--plan", "plan.json"}); });
  auto second = lorvix({"compose", "--lib", "lib", "--plan", "plan.json"});
  EXPECT_EQ(first.get().status, 0);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(records().size(), 2u);
}

// The template that ships with the program serves as it does the desktop's,
// with no variable set.
TEST_F(ComposeCommand, TheShippedTemplateServesWithoutTheVariable) {
  auto r = lorvix({"compose", "--lib", "lib", "--plan", "plan.json", "--out", "paper.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Checked by its end because the first line of the output names the new record, whose name the
  // test cannot know.
  EXPECT_TRUE(r.out.ends_with("\n已导出 PDF：paper.pdf\n")) << r.out;
  EXPECT_TRUE(fs::is_regular_file(root_ / "work" / "paper.pdf"));
}

// Composing and rendering are separate steps: when the render fails the status is 1, but the
// record line is on standard output and the record remains.
TEST_F(ComposeCommand, RenderFailuresKeepTheRecord) {
  auto env = default_env();
  const fs::path no_resources = root_ / "work" / "no-resources";
  fs::create_directories(no_resources);
  // An empty resource folder takes the shipped template out of reach, which leaves the library's
  // own .templates folder as the one place in the message.
  env.push_back("LORVIX_RESOURCE_DIR=" + no_resources.string());
  auto no_template = lorvix_with_env({"compose", "--lib", "lib", "--plan", "plan.json", "--out", "a.pdf"}, env);
  EXPECT_EQ(no_template.status, 1);
  EXPECT_TRUE(no_template.out.starts_with("已生成：exams/"));
  EXPECT_EQ(no_template.err, fmt::format("渲染 PDF 失败：[E_CMD_NO_TEMPLATE] 找不到 exam-zh 模板 'default',已查找:\n"
                                         "  - {}/.templates/exam-zh/default\n",
                                         "lib"));
  EXPECT_EQ(records().size(), 1u);

  // The variable now adds a second place, work/default, which does not exist either, so the
  // message must list it too.
  env.push_back("LORVIX_EXAM_ZH=" + (root_ / "work").string());
  auto three = lorvix_with_env({"compose", "--lib", "lib", "--plan", "plan.json", "--out", "a.pdf"}, env);
  EXPECT_NE(three.err.find(fmt::format("\n  - {}/default\n", (root_ / "work").string())), std::string::npos) << three.err;

  std::string missing(kTypstPlan);
  // The counts are the lengths of the replaced texts: 21 for the allowMissing pair, 12 for the id.
  // With allowMissing true the unknown id gets through composing, and the refusal comes from the
  // render.
  missing.replace(missing.find("\"allowMissing\": false"), 21, "\"allowMissing\": true");
  missing.replace(missing.find("phy-mech-003"), 12, "no-such-item");
  write_file(root_ / "work" / "missing.json", missing);
  auto gone = lorvix_with_env({"compose", "--lib", "lib", "--plan", "missing.json", "--out", "a.pdf"},
                              env_with_templates());
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(gone.out.starts_with("已生成：exams/"));
  EXPECT_EQ(gone.err, "渲染 PDF 失败：[E_CMD_MISSING_QID] qid no-such-item 在题库中不存在(开启 allowMissing 可跳过)\n");
  // One record from each of the three failed runs.
  EXPECT_EQ(records().size(), 3u);
  EXPECT_FALSE(fs::exists(root_ / "work" / "a.pdf"));
}

TEST_F(ComposeCommand, ATypstPaperIsCopiedOutWhateverTheDesktopEngine) {
  // The desktop's setting asks for xelatex; the command must still typeset this plan with Typst.
  write_file(root_ / "appcfg" / "render-settings.json", R"({"engine":"xelatex"})");
  auto r = lorvix_with_env({"compose", "--lib", "lib", "--plan", "plan.json", "--out", "paper.pdf"}, env_with_templates());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n已导出 PDF：paper.pdf\n")) << r.out;
  // pdfinfo pads its labels so that the value starts at offset 17. The exact position proves that
  // the creator begins with Typst, and an empty line gives npos and fails.
  EXPECT_EQ(pdf_creator(root_ / "work" / "paper.pdf").find("Typst"), 17u) << pdf_creator(root_ / "work" / "paper.pdf");

  auto nowhere = lorvix_with_env({"compose", "--lib", "lib", "--plan", "plan.json", "--out", "no/dir/p.pdf"},
                                 env_with_templates());
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_TRUE(nowhere.err.starts_with("导出 PDF 到 no/dir/p.pdf 失败：")) << nowhere.err;
  // Both runs rendered, one PDF each, although the second could not be copied out.
  std::size_t pdfs = 0;
  for (const auto& e : fs::recursive_directory_iterator(lib / ".index" / "build"))
    pdfs += e.path().extension() == ".pdf";
  EXPECT_EQ(pdfs, 2u);  // the build folders keep their copies
}

}  // namespace
}  // namespace lorvix::testing
