// The Chinese texts of the structuring and image failures.
#include "app/import_ai/error.hpp"

#include <fmt/format.h>

namespace lorvix::import::ai_split {

// Turns failure values into the texts shown for them: detail() picks by `kind` and fills in only
// the fields that kind uses, and message() puts the code and a colon in front. The to_app_error
// overloads hand over code and detail separately, so they take detail() and not message(), which
// would carry the code twice.
std::string SplitError::detail() const {
  switch (kind) {
    case Kind::EmptyText: return "清洗后文本为空";
    case Kind::TooManyWindows:
      return fmt::format("预计需要 {} 次 AI 调用，超过单次导入上限（{} 次），请手动拆成多个文件后重新导入", windows,
                         limit);
    case Kind::Window: return cause ? cause->display_zh() : std::string();
    case Kind::NoQuestions: return "AI 未能从文本中识别出任何题目";
  }
  // Reached only by a value outside the enumerators; without a default label a compiler can warn
  // when a new kind has no text.
  return {};
}

std::string SplitError::message() const { return fmt::format("{}: {}", kSplitCode, detail()); }

AppError to_app_error(SplitError e) { return AppError::coded(kSplitCode, e.detail()); }

}  // namespace lorvix::import::ai_split

namespace lorvix::import::assets {

std::string AssetError::detail() const {
  switch (kind) {
    case Kind::NoCarrier: return "未生成可承载附件的候选，原附件未删除";
    case Kind::WordNoCarrier: return "未生成可承载 Word 附件的候选，原附件未删除";
    case Kind::WordSourceCount:
      return fmt::format("Word 候选数 {} 与来源窗口关联数 {} 不一致，拒绝猜测图片归属", candidates, sources);
    case Kind::ResplitIncomplete: return "重拆分未替换原候选，附件尚未完整迁移：" + first_message;
  }
  return {};
}

std::string AssetError::message() const { return fmt::format("{}: {}", kAssetCode, detail()); }

AppError to_app_error(AssetError e) { return AppError::coded(kAssetCode, e.detail()); }

CodedError coded(AssetError e) { return CodedError::colon(kAssetCode, e.detail()); }

std::string ResplitError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, cause);
}

AppError to_app_error(ResplitError e) {
  // The SplitError overload lives in ai_split and is found through its argument's namespace; a new
  // alternative in `cause` needs such an overload and a message().
  return std::visit([](auto&& c) { return to_app_error(std::move(c)); }, std::move(e.cause));
}

}  // namespace lorvix::import::assets
