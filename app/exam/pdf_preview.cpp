/*
 * Keeps the bytes of one finished PDF in memory for the viewer. remember() checks the file's
 * place, name and content in turn and stores the entry only as its last step, so a refused file
 * leaves the earlier one readable. read() compares the path text and copies the stored bytes
 * without going to the disk, so a file changed or deleted later still reads as it was registered.
 */
#include "app/exam/pdf_preview.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/base/asset_scope.hpp"
#include "app/base/os/file.hpp"

namespace lorvix::exam::pdf_preview {

namespace {

namespace fs = std::filesystem;

CodedError unusable() { return CodedError::bracket("E-CMD-IO", "PDF 预览状态不可用"); }

bool starts_with_any(std::string_view name) {
  return name.starts_with("exam-") || name.starts_with("advanced-") || name.starts_with("handout-");
}

}  // namespace

Result<void, CodedError> ExamPdfPreviewState::remember(std::string_view library_root, std::string_view pdf_path) {
  std::error_code ec;
  // Resolves links and "..", so the folder check below compares real places: a link inside the
  // build folder that leads out of it is refused.
  const fs::path pdf = fs::canonical(fs::path(pdf_path), ec);
  if (ec)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("读取 PDF 路径失败: {}", os::IoError::from_code(ec).message)));
  const fs::path build = fs::canonical(fs::path(library_root) / ".index" / "build", ec);
  if (ec)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("读取 PDF 缓存目录失败: {}", os::IoError::from_code(ec).message)));
  if (!asset_scope::is_within(pdf, build))
    return fail(CodedError::bracket("E-CMD-PARSE", "PDF 预览源必须是当前题库渲染结果"));
  const std::string name = pdf.filename().native();
  if (name.empty() || pdf.extension() != ".pdf" || !starts_with_any(name))
    return fail(CodedError::bracket("E-CMD-PARSE", "PDF 预览源不是已生成的试卷或讲义"));

  auto fd = os::open_regular(pdf);
  if (!fd) return fail(CodedError::bracket("E-CMD-IO", fmt::format("读取 PDF 失败: {}", fd.error().message)));
  // One byte more than the limit is enough to tell a file that is too large from one of exactly 64
  // MiB.
  auto bytes = os::read_at_most(*fd, kMaxPdfBytes + 1);
  if (!bytes) return fail(CodedError::bracket("E-CMD-IO", fmt::format("读取 PDF 快照失败: {}", bytes.error().message)));
  if (bytes->size() < 5 || bytes->size() > kMaxPdfBytes || !bytes->starts_with("%PDF-"))
    return fail(CodedError::bracket("E-CMD-PARSE", "PDF 预览文件无效或超过 64 MiB"));

  // Keeps the caller's spelling, not the resolved path, because read() compares text.
  RegisteredPdf entry{std::string(pdf_path), std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
  auto guard = entry_.lock();
  if (!guard) return fail(unusable());
  **guard = std::move(entry);
  return {};
}

Result<std::vector<std::uint8_t>, CodedError> ExamPdfPreviewState::read(std::string_view pdf_path) {
  auto guard = entry_.lock();
  if (!guard) return fail(unusable());
  const auto& entry = **guard;
  if (!entry || entry->path != pdf_path)
    return fail(CodedError::bracket("E-CMD-PARSE", "该 PDF 尚未登记，请重新生成后预览"));
  return entry->content;
}

}  // namespace lorvix::exam::pdf_preview
