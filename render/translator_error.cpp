// Codes and display texts of the translation errors.
#include "render/translator_error.hpp"

namespace lorvix::translator {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added kind. The views refer to string literals and stay valid after the error is gone.
std::string_view TranslationError::code() const {
  switch (kind) {
    case Kind::MissingQuestion: return "missing_question";
    case Kind::MissingChoices: return "missing_choices";
    case Kind::InvalidChoices: return "invalid_choices";
    case Kind::MissingArgument: return "missing_argument";
    case Kind::UnterminatedMath: return "unterminated_math";
    case Kind::UnsupportedMacro: return "unsupported_macro";
    case Kind::MalformedEnvironment: return "malformed_environment";
    case Kind::DisallowedTypstBlock: return "disallowed_typst_block";
    case Kind::InvalidAssetReference: return "invalid_asset_reference";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "unsupported_macro";
}

// Kinds with fixed text ignore the payload. For example, missing_argument("frac") gives "宏 frac
// 缺少完整参数".
std::string TranslationError::display() const {
  switch (kind) {
    case Kind::MissingQuestion: return "缺少 question 环境";
    case Kind::MissingChoices: return "选择题缺少 choices 环境";
    case Kind::InvalidChoices: return "choices 环境没有有效选项";
    case Kind::MissingArgument: return "宏 " + payload + " 缺少完整参数";
    case Kind::UnterminatedMath: return "数学分隔符没有闭合（$ 或 $$）";
    case Kind::UnsupportedMacro: return "不支持的正文宏：" + payload;
    case Kind::MalformedEnvironment: return "环境没有闭合：" + payload;
    case Kind::DisallowedTypstBlock: return "lrqtypst 直通块含禁止的文件/系统访问：" + payload;
    case Kind::InvalidAssetReference: return "图形资源引用不合法：" + payload;
  }
  // Same fallback kind as in code(), so code and text still agree.
  return "不支持的正文宏：" + payload;
}

}  // namespace lorvix::translator
