// Codes, retry flags and Chinese texts of the OCR error kinds.
#include "app/ocr/error.hpp"

#include <fmt/format.h>

namespace lorvix::ocr::error {

// The switch has no default, so compilers that check enum switches can point out a new kind
// without a code. These strings go out in the command error and also form the message key, so
// changing one changes both.
std::string_view OcrError::code() const {
  switch (kind) {
    case Kind::Provider: return "E-CMD-OCR-PROVIDER";
    case Kind::KeyMissing: return "E-CMD-OCR-KEY-MISSING";
    case Kind::Network: return "E-CMD-OCR-NETWORK";
    case Kind::Timeout: return "E-CMD-OCR-TIMEOUT";
    case Kind::Failed: return "E-CMD-OCR-FAILED";
    case Kind::AiSplit: return "E-CMD-OCR-AI_SPLIT";
    case Kind::Lint: return "E-CMD-OCR-LINT";
    case Kind::Dup: return "E-CMD-OCR-DUP";
    case Kind::LowQuality: return "E-CMD-OCR-LOW_QUALITY";
    case Kind::Unimplemented: return "E-CMD-OCR-UNIMPLEMENTED";
    case Kind::Unknown: return "E-CMD-OCR-UNKNOWN";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "E-CMD-OCR-UNKNOWN";
}

// Kinds not named here, including Provider, tell the interface not to offer another try.
bool OcrError::retryable() const { return kind == Kind::Timeout || kind == Kind::Failed || kind == Kind::Network; }

std::string OcrError::display_zh() const {
  switch (kind) {
    case Kind::Provider: return "OCR provider 错误：" + detail;
    // The detail comes first here, so it must read as the subject of the sentence: the engine's
    // name.
    case Kind::KeyMissing: return detail + " 需要 API key，请先在「设置 → OCR」中填写";
    case Kind::Network: return "无法连接 OCR 服务：" + detail;
    case Kind::Timeout: return "OCR 调用超时，请重试或切换引擎";
    case Kind::Failed: return "OCR 识别失败：" + detail;
    case Kind::AiSplit: return "AI 拆区块失败：" + detail;
    case Kind::Lint: return "入库前 lint 未通过：" + detail;
    case Kind::Dup: return "题目已存在（hash 命中）";
    case Kind::LowQuality: return "识别置信度过低（< 0.7），请仔细校对";
    case Kind::Unimplemented: return "OCR 引擎 `" + detail + "` 尚未实装";
    case Kind::Unknown: return "OCR 未知错误：" + detail;
  }
  return "OCR 未知错误：" + detail;
}

std::string OcrError::to_string() const { return fmt::format("{}: {}", code(), display_zh()); }

AppError to_app_error(OcrError e) {
  // The view points at a string literal and not into e, so it stays valid on its own. For Timeout
  // the slug is "cmd_ocr_timeout", which gives the key "errors.ocr.cmd_ocr_timeout".
  std::string_view code = e.code();
  return AppError::external(lorvix::error::Provider::Ocr, code, "errors.ocr." + lorvix::error::code_slug(code),
                            e.retryable(), e.display_zh());
}

}  // namespace lorvix::ocr::error
