// Page counts of OCR sources. A PDF's page tree is walked by the module of
// app/ocr/pdf_walk (see walk_entry.hpp), opened on the first PDF counted.
#include <algorithm>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/shared_library.hpp"
#include "app/base/resource_dirs.hpp"
#include "app/ocr/pdf_walk/walk_entry.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::ocr::recognize {

namespace {
error::OcrError failed(std::string detail) { return error::OcrError::of(error::OcrError::Kind::Failed, std::move(detail)); }

Result<pdf_walk::Entry*, os::LoadError> entry_of(const os::SharedLibrary& module) {
  pdf_walk::Entry* entry = nullptr;
  TRY(module.bind(entry, pdf_walk::kEntry));
  return entry;
}

// Opened by the first PDF counted (from any thread); the same answer after.
Result<pdf_walk::Entry*, os::LoadError> walker() {
  // The language runs this initialiser once and makes other threads wait for it. A failed open is
  // kept as well, so every later PDF in the process gets that same error with no second attempt.
  static const auto once = os::open_bound(resource_dirs::pdf_page_walk_module().string(), entry_of);
  if (!once) return fail(once.error());
  return once->table;
}

}  // namespace

bool is_pdf_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A dot at index 0 starts a hidden file's name, not an extension, so ".pdf" is no PDF. Only the
  // last dot counts: "a.pdf.png" is judged by "png".
  if (dot == std::string::npos || dot == 0) return false;
  return ascii::to_lower(std::string_view(name).substr(dot + 1)) == "pdf";
}

Result<std::uint32_t, error::OcrError> source_page_count_from_bytes(const std::filesystem::path& path,
                                                                    std::string_view bytes) {
  // The name alone decides. Any other source is one page, and neither its bytes nor the module is
  // touched.
  if (!is_pdf_path(path)) return 1;
  auto entry = walker();
  if (!entry) return fail(failed(fmt::format("读取 PDF 原始页数失败：{}", entry.error().text())));
  pdf_walk::WalkResult walked;
  (*entry)(bytes.data(), bytes.size(), &walked);
  // Checked before the count, so an unreadable document and a readable one with no pages give
  // different errors.
  if (!walked.read) return fail(failed(fmt::format("读取 PDF 原始页数失败：{}", walked.failure)));
  if (walked.pages == 0) return fail(failed("PDF 不含可识别页面"));
  // Capped rather than cut: a plain cast would turn 4294967297 pages into 1.
  return static_cast<std::uint32_t>(std::min<std::size_t>(walked.pages, UINT32_MAX));
}

Result<std::uint32_t, error::OcrError> source_page_count(const std::filesystem::path& path) {
  auto bytes = os::read_regular_file(path);
  if (!bytes) return fail(failed(fmt::format("读取源文件页数失败：{}", bytes.error().message)));
  return source_page_count_from_bytes(path, *bytes);
}

}  // namespace lorvix::ocr::recognize
