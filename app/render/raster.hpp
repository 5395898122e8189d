// Page pictures from a PDF held in memory: poppler renders one page at a
// time in the whole process (it is not safe across threads), and the raster
// is written as PNG at the fastest setting.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/base/result.hpp"

namespace poppler { class document; }

namespace lorvix::raster {

class PdfPages {
 public:
  // The bytes are kept for the document's life; the error is poppler's refusal.
  static Result<PdfPages> open(std::string pdf);
  PdfPages(PdfPages&&) noexcept;
  PdfPages& operator=(PdfPages&&) noexcept;
  ~PdfPages();

  std::size_t page_count() const;

  // Page `index` (from 0) at `pixels_per_point` as PNG, or the failure's text.
  Result<std::string> png(std::size_t index, double pixels_per_point) const;

 private:
  PdfPages() = default;
  std::unique_ptr<std::string> bytes_;
  std::unique_ptr<poppler::document> doc_;
};

}  // namespace lorvix::raster
