// The OCR error kinds as command errors.
#include "app/ocr/error.hpp"

#include <gtest/gtest.h>

namespace lorvix::error {
namespace {

using nlohmann::json;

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
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "ocr"}, {"status", nullptr}, {"code", c.code},
                       {"messageKey", "errors.ocr." + code_slug(c.code)}, {"retryable", c.retry},
                       {"detail", c.text}}));
  }
  EXPECT_EQ(AppError::from(OcrError::of(K::Timeout)).to_json()["messageKey"], "errors.ocr.cmd_ocr_timeout");
  EXPECT_EQ(OcrError::of(K::AiSplit, "x").to_string(), "E-CMD-OCR-AI_SPLIT: AI 拆区块失败：x");
}

}  // namespace
}  // namespace lorvix::error
