// The page walk of a PDF lives in a module of its own,
// libexec/lorvix/pdf-page-walk.so, which the OCR area opens when it first
// counts a PDF's pages: qpdf and what it pulls in (GnuTLS among them) cost
// every start of a program that links them several milliseconds, and most
// runs count no PDF. This is the module's one entry, as both sides see it.
#pragma once

#include <cstddef>
#include <string>

namespace lorvix::ocr::pdf_walk {

struct WalkResult {
  bool read = false;    // qpdf read the file
  std::string failure;  // qpdf's text when it did not
  // The leaves below the root; 0 when the page tree cannot be resolved.
  std::size_t pages = 0;
};

// Walks the page tree of the PDF `bytes` into `out`; throws nothing qpdf throws.
using Entry = void(const char* bytes, std::size_t size, WalkResult* out);

inline constexpr const char* kEntry = "lorvix_pdf_page_walk";

}  // namespace lorvix::ocr::pdf_walk
