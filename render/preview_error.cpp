/*
 * Puts preview failures into Chinese text and recovers a readable message from a captured
 * exception. The kind selects the sentence, and it also decides what subject, message and number
 * mean in it, so code that builds an error must fill the fields its kind reads.
 */
#include "render/preview_error.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/base/debug_text.hpp"

namespace lorvix::preview {

std::string PreviewError::to_string() const {
  switch (kind) {
    case Kind::NoGroups: return "预览试卷至少需要一个大题";
    case Kind::EmptyGroup: return fmt::format("预览大题 {} 至少需要一道题", debug_text::quoted(subject));
    case Kind::InvalidQuestionId: return fmt::format("题目 {} 的预览 ID 非法：{}", debug_text::quoted(subject), message);
    case Kind::ProjectionFailed: return fmt::format("题目 {} 的答案投影失败：{}", subject, message);
    case Kind::TranslationFailed: return fmt::format("题目 {} 无法转换为 Typst：{}", subject, message);
    case Kind::UnmappedZihao:
      return fmt::format("字号档位 {} 不在常用中文字号映射表内，无法确定正文字号", debug_text::quoted(subject));
    case Kind::PassthroughFailed:
      return fmt::format("卷头/分组透传字段无法转换为 Typst（与 XeLaTeX 编译失败同语义）：{}", message);
    case Kind::CompileFailed: return fmt::format("Typst 预览编译失败：{}", message);
    case Kind::WorkerAborted: return fmt::format("Typst 预览 {} 阶段发生内部 panic（已隔离）：{}", subject, message);
    case Kind::BudgetExceeded:
      // Here subject is the stage and number the budget in milliseconds.
      return fmt::format("Typst 片段 {} 阶段（编译/光栅化）超出 {}ms 执行预算（题面脚本可能存在失控循环，已放弃等待）",
                         subject, number);
    case Kind::EmptyFragment: return "片段预览输入为空";
    case Kind::EmptyPdfInput: return "PDF 导出输入为空";
    case Kind::PdfExportFailed: return fmt::format("Typst PDF 导出失败：{}", message);
    case Kind::NoPages: return "Typst 预览未生成页面";
    // number is a zero-based page index: 0 is shown as page 1.
    case Kind::PngEncodeFailed: return fmt::format("预览第 {} 页 PNG 编码失败：{}", number + 1, message);
  }
  // Reached only by a value outside the listed kinds.
  return {};
}

std::string panic_payload_message(const std::exception_ptr& payload) {
  try {
    // Rethrowing is how the type behind an exception_ptr is found. A null pointer throws nothing
    // and, like an exception of another type, ends at the fixed text below.
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
  }
  return "非字符串 panic payload";
}

}  // namespace lorvix::preview
