// The OCR error kinds as command errors: the table of kinds, and real
// replies of the two services' fakes as the interface receives them.
#include "app/ocr/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::error {
namespace {

using nlohmann::json;

// Builds errors directly and compares the complete JSON object, so an added, missing or renamed
// field fails as well as a wrong value.
TEST(Conversions, Ocr) {
  using ocr::error::OcrError;
  using K = OcrError::Kind;
  struct Case { K kind; const char* detail; const char* code; const char* text; bool retry; };
  const Case cases[] = {
      {K::Provider, "", "E-CMD-OCR-PROVIDER", "OCR provider 错误：", false},
      {K::Timeout, "", "E-CMD-OCR-TIMEOUT", "OCR 调用超时，请重试或切换引擎", true},
      {K::Failed, "x", "E-CMD-OCR-FAILED", "OCR 识别失败：x", true},
      {K::AiSplit, "x", "E-CMD-OCR-AI_SPLIT", "AI 拆区块失败：x", false},
      {K::Lint, "x", "E-CMD-OCR-LINT", "入库前 lint 未通过：x", false},
      {K::Dup, "", "E-CMD-OCR-DUP", "题目已存在（hash 命中）", false},
      {K::LowQuality, "", "E-CMD-OCR-LOW_QUALITY", "识别置信度过低（< 0.7），请仔细校对", false},
      {K::Unimplemented, "X", "E-CMD-OCR-UNIMPLEMENTED", "OCR 引擎 `X` 尚未实装", false},
      {K::Unknown, "x", "E-CMD-OCR-UNKNOWN", "OCR 未知错误：x", false},
  };
  for (const auto& c : cases) {
    json j = AppError::from(OcrError::of(c.kind, c.detail)).to_json();
    // The status is null because the conversion passes on a code and a text but no HTTP status.
    // The message key is computed with the same code_slug as the code under test, so this
    // comparison alone would not notice a change in the slug.
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "ocr"}, {"status", nullptr}, {"code", c.code},
                       {"messageKey", "errors.ocr." + code_slug(c.code)}, {"retryable", c.retry},
                       {"detail", c.text}}));
  }
  // Spells one key out in full to pin what code_slug itself returns: lower case, underscores for
  // hyphens and no leading "E-".
  EXPECT_EQ(AppError::from(OcrError::of(K::Timeout)).to_json()["messageKey"], "errors.ocr.cmd_ocr_timeout");
  EXPECT_EQ(OcrError::of(K::AiSplit, "x").to_string(), "E-CMD-OCR-AI_SPLIT: AI 拆区块失败：x");
}


// Real replies of both services, through the one recognition entry point,
// as the command layer hands them to the interface: what each reply is
// called, and whether the interface offers to try again.
TEST(OcrErrors, ProviderRepliesAsCommandErrors) {
  test_support::TempDir dir;
  // The MinerU cases send the PDF and the Mathpix cases the image; one copy of each serves the
  // whole table.
  test_support::write_bytes(dir.path() / "scan.pdf", ocr::testing::make_pdf(1));
  test_support::write_bytes(dir.path() / "photo.png", ocr::testing::make_png(4, 4));
  ocr::testing::MineruFake mineru;
  ocr::testing::MathpixFake mathpix;
  // Polling without a pause keeps the test quick. The limit of one second per request is shorter
  // than the three seconds the stalled poll takes, while the deadline of 60 seconds is far off, so
  // that case ends by the request limit.
  ocr::recognize::testing::MineruTimingOverride timing({.poll_interval = std::chrono::milliseconds(0),
                                                        .deadline = std::chrono::seconds(60),
                                                        .request_limit = std::chrono::seconds(1),
                                                        .now = {}});
  using ocr::testing::MineruStep;
  // Both adapters take their address from a local fake, so the fakes must be built first and
  // outlive the loop.
  const ocr::providers::OcrAdapter mineru_adapter{.ident = "custom-mineru", .base_url = mineru.base(),
                                                 .api_format = ocr::types::OcrApiFormat::MineruCompatible,
                                                 .execution = ocr::types::OcrExecution::Custom};
  const ocr::providers::OcrAdapter mathpix_adapter{.ident = "mathpix", .base_url = mathpix.base(),
                                                  .api_format = ocr::types::OcrApiFormat::Mathpix,
                                                  .execution = ocr::types::OcrExecution::Cloud};
  struct Case {
    std::string what;
    // Runs inside the loop and not when the table is built. The lambdas capture the fakes by
    // reference.
    std::function<void()> arrange;
    bool on_mathpix;
    // An empty initialiser in the table means no value, not an empty key.
    std::optional<std::string> key;  // none: the fake's own
    std::string code;
    bool retryable;
    std::string detail;  // a prefix
  };
  // The cases mark the border between the two main kinds. A refused key, a rate limit (429) and an
  // error reported by Mathpix are Provider errors without retry; a 500 or 503, a failed batch and
  // an unreadable answer are Failed and may be tried again.
  const std::vector<Case> cases = {
      {"MinerU refuses the key", [] {}, false, "wrong", "E-CMD-OCR-PROVIDER", false,
       "OCR provider 错误：HTTP 401：API key 无效或权限不足"},
      {"MinerU rate-limits the poll", [&] { mineru.canned(MineruStep::Poll, {.status = 429}); }, false, {},
       "E-CMD-OCR-PROVIDER", false, "OCR provider 错误：HTTP 429：速率限制"},
      {"MinerU answers 503", [&] { mineru.canned(MineruStep::Batch, {.status = 503}); }, false, {}, "E-CMD-OCR-FAILED",
       true, "OCR 识别失败：HTTP 503：OCR 服务暂时不可用"},
      {"MinerU's batch fails", [&] { mineru.script({.states = {"failed"}, .err_msg = "页数过多"}); }, false, {},
       "E-CMD-OCR-FAILED", true, "OCR 识别失败：MinerU 处理失败：页数过多"},
      {"MinerU stalls", [&] { mineru.canned(MineruStep::Poll, {.delay = std::chrono::seconds(3)}); }, false, {},
       "E-CMD-OCR-TIMEOUT", true, "OCR 调用超时，请重试或切换引擎"},
      {"MinerU's archive is no zip", [&] { mineru.canned(MineruStep::Archive, {.body = "not a zip"}); }, false, {},
       "E-CMD-OCR-FAILED", true, "OCR 识别失败：解压 zip 失败："},
      {"Mathpix refuses the key", [] {}, true, "app:wrong", "E-CMD-OCR-PROVIDER", false,
       "OCR provider 错误：HTTP 401：API key 无效或权限不足"},
      {"Mathpix reports an error", [&] { mathpix.script({{.error = "image too blurry"}}); }, true, {},
       "E-CMD-OCR-PROVIDER", false, "OCR provider 错误：Mathpix 返回错误：image too blurry"},
      {"Mathpix answers 500", [&] { mathpix.script({{.status = 500}}); }, true, {}, "E-CMD-OCR-FAILED", true,
       "OCR 识别失败：HTTP 500"},
      {"Mathpix answers no JSON", [&] { mathpix.script({{.raw_body = "<html>"}}); }, true, {}, "E-CMD-OCR-FAILED", true,
       "OCR 识别失败：解析 Mathpix 响应失败："},
  };
  for (const auto& c : cases) {
    // The fakes are shared by the cases, so both are reset before arrange runs. Doing it
    // afterwards would undo what the case has just set up.
    mineru.clear();
    mineru.script({});
    mathpix.clear();
    c.arrange();
    const auto& adapter = c.on_mathpix ? mathpix_adapter : mineru_adapter;
    // Only the two cases about a refused key bring their own; the others use the one the fake
    // accepts, so that they get past the key check.
    const std::string key = c.key.value_or(c.on_mathpix ? mathpix.key() : mineru.key());
    const auto source = dir.path() / (c.on_mathpix ? "photo.png" : "scan.pdf");
    auto r = ocr::recognize::recognize(adapter, {.page_range = std::nullopt, .path = source}, key);
    // ASSERT ends the test here, because the error taken below exists only when recognition
    // failed.
    ASSERT_FALSE(r) << c.what;
    const json j = AppError::from(std::move(r).error()).to_json();
    EXPECT_EQ(j["kind"], "external") << c.what;
    EXPECT_EQ(j["provider"], "ocr") << c.what;
    EXPECT_EQ(j["code"], c.code) << c.what;
    EXPECT_EQ(j["messageKey"], "errors.ocr." + code_slug(c.code)) << c.what;
    EXPECT_EQ(j["retryable"], c.retryable) << c.what;
    // Compares a prefix, since some texts end with the message of the zip or JSON parser, which is
    // not pinned here.
    EXPECT_TRUE(j["detail"].get<std::string>().starts_with(c.detail)) << c.what << ": " << j["detail"];
  }
}

}  // namespace
}  // namespace lorvix::error
