// `lorvix import-ocr`: its report built from result values, and the test-hook
// program run as a process against the MinerU and model fakes (routed into
// it through LORVIX_TEST_ROUTES) on a real library.
#include "cli/cmd_import_ocr.hpp"

#include <cmath>
#include <future>
#include <regex>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/testing/provider_fakes.hpp"
#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "app/storage/library.hpp"
#include "cli/cli_test_fixture.hpp"
#include "tests/support/budgets.hpp"

namespace lorvix::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- The report ----

json candidate(json fields) { return fields; }

// One candidate list is built so that nearly every tally meets both a value that counts and one
// that must not: a blank answer, an empty flag object, a null warning, a numeric status, a missing
// type, a missing confidence. Changing a candidate shifts several expected numbers at once.
TEST(ImportOcrReport, TalliesCoverageAndConfidenceOfTheCandidates) {
  const json result = {
      {"candidates",
       {candidate({{"type", "单选题"}, {"answer", "B"}, {"confidence", 0.7}, {"tex", "t1"},
                   {"flags", {{{"code", "DUP"}}, {{"code", "DUP"}}}}, {"lint", {1, 2}},
                   {"answer_verification", {{"status", "agreed"}}}}),
        candidate({{"type", "判断题"}, {"answer", "  "}, {"confidence", 0.69}, {"tex", "t2"},
                   {"count_mismatch_warning", {{"expected", 2}}}}),
        candidate({{"type", "Multiple Choice"}, {"answer", "A"}, {"confidence", 1}, {"flags", {json::object()}}}),
        candidate({{"type", "解答题"}, {"tex", "% \\begin{solution} in a comment"}, {"confidence", 0.9},
                   {"count_mismatch_warning", nullptr}, {"answer_verification", {{"status", 3}}}}),
        candidate({{"tex", "t5"}}),
        candidate({{"type", "填空题"}, {"confidence", 0.8}}),
        candidate({{"type", "True or false"}, {"answer", "对"}, {"confidence", 0.95}})}},
      {"sourcePageCount", 4},
      {"contentPageIndices", {0, 1, 3}},
      {"lowQualityCount", 2},
      {"failedPageCount", 1},
      {"answerPairing", {{"pairedObjectiveAnswered", 9}, {"pairedSubjectiveAnswered", 1}}}};
  const json r = cmd_import_ocr::build_report(result, json::array({{{"stage", "extracting"}, {"atSeconds", 0.0}}}), 2.5);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["elapsedSeconds"], 2.5);
  EXPECT_EQ(r["candidates"], 7);
  // Covered pages come from the length of contentPageIndices: the indices 0, 1 and 3 make 3,
  // although the source has 4 pages.
  EXPECT_EQ(r["coveredPages"], 3);
  EXPECT_EQ(r["sourcePageCount"], 4);
  EXPECT_EQ(r["lowQualityPages"], 2);
  EXPECT_EQ(r["failedPageCount"], 1);
  // Types are tallied under the text they arrive with, Chinese or English, and a candidate without
  // a type goes under a placeholder key. The seven entries of 1 add up to the candidate count.
  EXPECT_EQ(r["byType"], json({{"(未识别)", 1}, {"Multiple Choice", 1}, {"True or false", 1}, {"单选题", 1},
                               {"判断题", 1}, {"填空题", 1}, {"解答题", 1}}));
  // Flags are counted per occurrence, not per candidate: DUP appears twice on one candidate and
  // gives 2. The flag object with no code is counted under "?".
  EXPECT_EQ(r["flags"], json({{"?", 1}, {"DUP", 2}}));
  // The status of 3 is not text, so it is left out instead of becoming a key or raising a type
  // error.
  EXPECT_EQ(r["answerVerification"], json({{"agreed", 1}}));
  EXPECT_EQ(r["lintItems"], 2);
  // A count_mismatch_warning that is present but null does not count, which leaves the one on the
  // second candidate.
  EXPECT_EQ(r["countMismatchWarnings"], 1);
  // 0.69 and the candidate without a confidence are low; 0.7 is not.
  EXPECT_EQ(r["lowConfidence"], 2);
  // The divisor is all seven candidates although six carry a confidence, so a missing one weighs
  // in as 0 and pulls the average down.
  EXPECT_DOUBLE_EQ(r["averageConfidence"].get<double>(), (0.7 + 0.69 + 1 + 0.9 + 0.8 + 0.95) / 7);
  const json& cov = r["answerCoverage"];
  // Choice, true-or-false and fill-in types are objective, in either language: five here. The 解答题
  // and the untyped candidate make up the two subjective ones.
  EXPECT_EQ(cov["objective"], 5);
  // B, A and 对 count as answers; the answer of two spaces and the missing one do not. That gives 3
  // of 5, the 0.6 coverage below.
  EXPECT_EQ(cov["objectiveAnswered"], 3);
  EXPECT_EQ(cov["objectivePaired"], 9);
  // The count before pairing is the answered count less the paired one, held at zero: 3 - 9 gives
  // 0, not -6. The subjective side reaches 0 without the limit, as 1 - 1.
  EXPECT_EQ(cov["objectiveAnsweredBeforePairing"], 0);
  EXPECT_DOUBLE_EQ(cov["objectiveCoverage"].get<double>(), 0.6);
  EXPECT_EQ(cov["objectiveCoverageBeforePairing"], 0.0);
  EXPECT_EQ(cov["subjective"], 2);
  // Neither subjective candidate has an answer field. The one counted is the 解答题 whose tex
  // contains \begin{solution}, and the marker counts even behind a TeX comment sign.
  EXPECT_EQ(cov["subjectiveAnswered"], 1);
  EXPECT_EQ(cov["subjectiveAnsweredBeforePairing"], 0);
  // Samples are the tex of the first five candidates in order. The third has no tex and keeps its
  // place as null, so positions still match the candidates.
  EXPECT_EQ(r["samples"], json({"t1", "t2", nullptr, "% \\begin{solution} in a comment", "t5"}));
  EXPECT_EQ(r["stages"][0]["stage"], "extracting");
  EXPECT_FALSE(r.contains("approve"));
}

TEST(ImportOcrReport, AnEmptyRunAndNonFiniteNumbers) {
  const json empty = cmd_import_ocr::build_report(json{{"candidates", json::array()}}, json::array(), NAN);
  // JSON has no NaN or infinity. A NaN stored as a number would still answer false to is_null, so
  // this shows that the builder puts in a real null.
  EXPECT_TRUE(empty["elapsedSeconds"].is_null());
  EXPECT_EQ(empty["candidates"], 0);
  // The dumped text is compared because json treats 0 and 0.0 as equal. It proves the value stays
  // a floating-point zero, and that an empty list does not end in 0/0.
  EXPECT_EQ(empty["averageConfidence"].dump(), "0.0");
  EXPECT_EQ(empty["answerCoverage"]["objectiveCoverage"].dump(), "0.0");
  EXPECT_EQ(empty["byType"], json::object());
  EXPECT_EQ(empty["samples"], json::array());
  EXPECT_TRUE(empty["answerPairing"].is_null());
  // A result that is not an object counts nothing and copies nulls.
  const json none = cmd_import_ocr::build_report(nullptr, json::array(), INFINITY);
  EXPECT_EQ(none["candidates"], 0);
  EXPECT_EQ(none["coveredPages"], 0);
  EXPECT_TRUE(none["sourcePageCount"].is_null());
  EXPECT_TRUE(none["elapsedSeconds"].is_null());
}

// ---- The program ----

class ImportOcrCommand : public CliTest {
 protected:
  // The base SetUp has to run first, since the paths below are built on root_. Afterwards there is
  // a real library, a one-page PDF, an OCR archive with one question, and a model reply that
  // returns that same question with a confidence of 0.95.
  void SetUp() override {
    CliTest::SetUp();
    lib_ = root_ / "work" / "lib";
    fs::create_directories(lib_);
    ASSERT_TRUE(library::create_library(lib_, "测试库", "数学", "高中"));
    doc_ = root_ / "work" / "scan.pdf";
    write_file(doc_, ocr::testing::make_pdf(1));
    mineru_.script({.archive = {.layout = ocr::testing::ArchiveScript::Layout::Paged, .pages = {"1. 求函数的值"}}});
    ai_.always("/chat/completions",
               provider_fakes::Reply::json(provider_fakes::replies::openai_chat(
                   R"([{"question":"求函数的值","type":"解答题","confidence":0.95}])")));
  }
  // The child process sees the fakes through this environment alone: the routes map each service
  // base address to a loopback one, and a poll interval of 0 keeps the OCR wait from slowing the
  // tests.
  std::vector<std::string> env() const {
    auto e = default_env();
    const json routes = {{std::string(ocr::recognize::kMineruSaasBase), mineru_.loopback_base()},
                         {mineru_.files_base(), mineru_.files_loopback_base()},
                         {"https://api.deepseek.com", ai_.base_url()}};
    e.push_back("LORVIX_TEST_ROUTES=" + routes.dump());
    e.push_back("LORVIX_TEST_OCR_POLL_MS=0");
    e.push_back("LORVIX_OCR_KEY=" + mineru_.key());
    e.push_back("LORVIX_AI_KEY=sk-deep");
    return e;
  }
  // Consent is part of each call made here, so a test about missing consent has to build its own
  // argument list. Extra arguments go last.
  ProcessResult import(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"import-ocr", doc_.string(), "--lib", lib_.string(), "--consent-ai"};
    args.insert(args.end(), extra.begin(), extra.end());
    return lorvix_with_env(args, env());
  }
  fs::path consent_file() const { return root_ / "appcfg" / "ai-consent.json"; }
  // nlohmann::json keeps object keys sorted, so the names come out in byte order and can be
  // compared with ElementsAre.
  static std::vector<std::string> keys(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }

  fs::path lib_, doc_;
  ocr::testing::MineruFake mineru_;
  provider_fakes::Fake ai_{provider_fakes::Family::OpenAiCompatible};
};

const std::string kUsageHead = "用法：lorvix import-ocr <文件> --lib <题库路径> --consent-ai";

// Most cases break more than one rule, and the message shows which check comes first: parsing,
// then the file, then --lib, then consent, then the keys. With no arguments at all, for example,
// the missing file is named and not the missing library.
TEST_F(ImportOcrCommand, ArgumentErrorsComeInOrderWithTheUsageAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string L = lib_.string();
  // An option is not accepted as the value of --lib. The window count must be positive and fit 32
  // bits, as 4294967296 is 2^32; "+12" passes and the run stops later, at consent. A single dash,
  // as in -a.pdf, still makes a file name.
  const std::vector<Case> cases = {
      {{}, "缺少文件路径"},
      {{"a.pdf", "--lib"}, "--lib 缺少值"},
      {{"a.pdf", "--lib", "--approve"}, "--lib 缺少值"},
      {{"a.pdf", "--model"}, "--model 缺少值"},
      {{"a.pdf", "--max-windows", "0"}, "--max-windows 需要正整数"},
      {{"a.pdf", "--max-windows", "-1"}, "--max-windows 需要正整数"},
      {{"a.pdf", "--max-windows", "4294967296"}, "--max-windows 需要正整数"},
      {{"a.pdf", "--max-windows", "--approve"}, "--max-windows 需要正整数"},
      {{"a.pdf", "--max-windows"}, "--max-windows 需要正整数"},
      {{"a.pdf", "b.pdf"}, "未知参数：b.pdf"},
      {{"--bogus", "a.pdf"}, "未知参数：--bogus"},
      {{"-a.pdf"}, "缺少 --lib（本命令不使用 default_lib）"},
      {{"a.pdf", "--max-windows", "+12", "--lib", L}, "会调用 OCR/AI 服务商并产生费用，请显式传 --consent-ai"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"import-ocr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = lorvix(args);  // no keys in the environment either
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(r.err.starts_with(c.message + "\n" + kUsageHead)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("环境变量：LORVIX_OCR_KEY、LORVIX_AI_KEY"));
    EXPECT_EQ(r.out, "");
  }
  // A key of spaces counts as missing. Consent is given here, yet the checks below find no consent
  // file, so the keys must be checked before consent is recorded.
  auto e = default_env();
  e.push_back("LORVIX_OCR_KEY=   ");
  e.push_back("LORVIX_AI_KEY=sk-deep");
  auto blank = lorvix_with_env({"import-ocr", "a.pdf", "--lib", L, "--consent-ai"}, e);
  EXPECT_EQ(blank.status, 1);
  EXPECT_TRUE(blank.err.starts_with("缺少环境变量 LORVIX_OCR_KEY / LORVIX_AI_KEY\n" + kUsageHead)) << blank.err;
  EXPECT_FALSE(fs::exists(consent_file()));
  EXPECT_FALSE(fs::exists(lib_ / ".index"));
  EXPECT_EQ(mineru_.request_count(), 0u);
}

TEST_F(ImportOcrCommand, AFolderThatIsNoLibraryIsRefusedBeforeAnythingIsWritten) {
  const fs::path plain = root_ / "work" / "plain";
  fs::create_directories(plain);
  auto r = lorvix_with_env({"import-ocr", doc_.string(), "--lib", plain.string(), "--consent-ai"}, env());
  EXPECT_EQ(r.status, 1);
  // The whole error text is compared, which also shows that the usage is not printed for this
  // refusal.
  EXPECT_EQ(r.err, "这个文件夹不是题库（缺 .lorvixlib 标记）：" + plain.string() + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(plain));
  EXPECT_FALSE(fs::exists(consent_file()));
  EXPECT_EQ(mineru_.request_count(), 0u);
}

// An unknown provider stops the run after consent is stored, which makes the stored file
// observable without any OCR request. The first half starts from a consent with a time, the second
// from a refusal without one.
TEST_F(ImportOcrCommand, ConsentIsRecordedKeepingItsFirstTimeBeforeTheProviderIsRead) {
  write_file(consent_file(), R"({"consented": true, "consented_at": "2024-05-01T08:00:00Z"})");
  auto r = import({"--ocr", "custom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("未知 OCR provider custom："));
  EXPECT_THAT(r.err, Not(HasSubstr(kUsageHead)));
  EXPECT_EQ(json::parse(*read_file(consent_file())), json({{"consented", true}, {"consented_at", "2024-05-01T08:00:00Z"}}));

  write_file(consent_file(), R"({"consented": false})");
  r = import({"--ai", "custom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("未知 AI provider custom："));
  const std::string text = *read_file(consent_file());
  // regex_match must cover the whole text, so this fixes the two-space indentation, the UTC time
  // to the second and the absence of a final newline.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{\n  "consented": true,\n  "consented_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\n\})")))
      << text;
  EXPECT_EQ(mineru_.request_count(), 0u);
}

TEST_F(ImportOcrCommand, ARunReportsItsStagesAndApprovesWhatItStaged) {
  const fs::path report = root_ / "work" / "report.json";
  auto r = import({"--approve", "--report", report.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --report the JSON goes to the file and standard output stays empty; progress lines go to
  // standard error.
  EXPECT_EQ(r.out, "");
  std::vector<std::string> stages;
  // Matches progress lines such as "[  1.2s] cleaning" and captures the stage name.
  std::regex line(R"(\[ *\d+\.\ds\] (\w+))");
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it) stages.push_back((*it)[1]);
  EXPECT_THAT(stages, ElementsAre("extracting", "recognizing", "cleaning", "structuring"));

  const std::string text = *read_file(report);
  const json rep = json::parse(text);
  EXPECT_EQ(rep.dump(2), text);  // two-space indentation, keys in byte order
  EXPECT_EQ(rep["ok"], true);
  EXPECT_EQ(rep["candidates"], 1);
  EXPECT_EQ(rep["sourcePageCount"], 1);
  ASSERT_EQ(rep["stages"].size(), 4u);
  EXPECT_EQ(rep["stages"][3]["stage"], "structuring");
  const json& approve = rep["approve"];
  EXPECT_EQ(approve["attempted"], 1);
  EXPECT_EQ(approve["approved"], 1) << approve.dump();
  EXPECT_EQ(approve["failed"], 0);
  ASSERT_EQ(approve["qids"].size(), 1u);
  const std::string qid = approve["qids"][0];
  const auto source = read_file(lib_ / "items" / (qid + ".q") / "source.lrq");
  ASSERT_TRUE(source) << qid;
  // Approval files the question in the library, but its source still carries needs_review.
  EXPECT_THAT(*source, HasSubstr("needs_review"));
  EXPECT_THAT(*source, HasSubstr("求函数的值"));
  // Only keys from the command line went out.
  for (const auto& req : ai_.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer sk-deep");

  // The same document again: already imported, the report on standard output.
  const auto ocr_calls = mineru_.request_count();
  // Neither --report nor --approve is passed this time. The run succeeds with one stage and no
  // candidates, and the unchanged request count shows that OCR was not called again.
  auto again = import({});
  ASSERT_EQ(again.status, 0) << again.err;
  const json rep2 = json::parse(again.out);
  EXPECT_EQ(rep2["candidates"], 0);
  EXPECT_EQ(rep2["stages"].size(), 1u);
  EXPECT_EQ(mineru_.request_count(), ocr_calls);
}

// 401 is a positive integer, so the argument parser lets it through and the run itself refuses it.
// That is why a JSON report appears here instead of the usage, and --approve adds no approve entry
// to it.
TEST_F(ImportOcrCommand, AFailedRunReportsOnlyItsErrorAndAnUnwritableReportFails) {
  auto r = import({"--max-windows", "401", "--approve"});
  EXPECT_EQ(r.status, 1);
  const json rep = json::parse(r.out);
  EXPECT_THAT(keys(rep), ElementsAre("elapsedSeconds", "error", "ok", "stages"));
  EXPECT_EQ(rep["ok"], false);
  EXPECT_THAT(rep["error"].get<std::string>(), HasSubstr("AI 窗口预算必须在 1–400 之间，收到 401"));

  const fs::path nowhere = root_ / "work" / "no-such-folder" / "report.json";
  auto unwritable = import({"--report", nowhere.string()});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_THAT(unwritable.err, HasSubstr("写报告失败："));
  // The missing parent folder is not created for the report.
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
  // The run itself stays done: its candidate is staged.
  EXPECT_TRUE(fs::exists(lib_ / ".pending-import"));
}

TEST_F(ImportOcrCommand, ASecondProcessOnTheSameDocumentIsRefusedWhileTheFirstRuns) {
  // The first run waits on the model long enough for the second to meet its lock
  // (a body's reply comes before the path's).
  ai_.always_body("求函数的值",
             provider_fakes::Reply::json(provider_fakes::replies::openai_chat(
                                             R"([{"question":"求函数的值","type":"解答题","confidence":0.95}])"))
                 .after(std::chrono::seconds(15)));
  // The call blocks until its process ends, so it needs its own thread. The future's destructor
  // waits for that thread, which keeps the captured references valid if the test leaves early.
  auto first = std::async(std::launch::async, [&] { return import({}); });
  // A request in flight at the model means the first run is under way and will stay so for the
  // scripted delay. Starting the second run without this wait would leave the order to chance.
  if (!test_support::wait_until([&] { return ai_.in_flight() > 0; }, test_support::budget::kServerStart)) {
    auto r = first.get();
    FAIL() << "the first run never reached the model: " << r.status << "\n" << r.err << r.out;
  }
  auto second = import({});
  EXPECT_EQ(second.status, 1);
  const json rep = json::parse(second.out);
  EXPECT_THAT(rep["error"].get<std::string>(),
              HasSubstr("E-CMD-OCR-RUNNER-LEASE: 此 OCR job 正在由另一个导入任务处理，请等它完成后再试"));
  // Collected only after the second run has been refused; the refusal must not disturb the first,
  // which still ends with status 0.
  auto done = first.get();
  EXPECT_EQ(done.status, 0) << done.err;
}

}  // namespace
}  // namespace lorvix::testing
