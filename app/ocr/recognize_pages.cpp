// Page counts of OCR sources. The page tree is walked with qpdf: a reader
// that trusts the tree's /Count would size a job by whatever the file claims.
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <exception>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::ocr::recognize {

namespace {
error::OcrError failed(std::string detail) { return error::OcrError::of(error::OcrError::Kind::Failed, std::move(detail)); }
}  // namespace

bool is_pdf_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return ascii::to_lower(std::string_view(name).substr(dot + 1)) == "pdf";
}

Result<std::uint32_t, error::OcrError> source_page_count_from_bytes(const std::filesystem::path& path,
                                                                    std::string_view bytes) {
  if (!is_pdf_path(path)) return 1;
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processMemoryFile("source", bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    return fail(failed(fmt::format("读取 PDF 原始页数失败：{}", e.what())));
  }
  std::size_t pages = 0;
  try {
    pages = QPDFPageDocumentHelper(pdf).getAllPages().size();
  } catch (const std::exception&) {
    pages = 0;  // a catalog or page tree that cannot be resolved has no pages
  }
  if (pages == 0) return fail(failed("PDF 不含可识别页面"));
  return static_cast<std::uint32_t>(std::min<std::size_t>(pages, UINT32_MAX));
}

Result<std::uint32_t, error::OcrError> source_page_count(const std::filesystem::path& path) {
  auto bytes = os::read_regular_file(path);
  if (!bytes) return fail(failed(fmt::format("读取源文件页数失败：{}", bytes.error().message)));
  return source_page_count_from_bytes(path, *bytes);
}

}  // namespace lorvix::ocr::recognize
