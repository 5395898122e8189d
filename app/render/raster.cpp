/*
 * Turns pages of an in-memory PDF into PNG bytes. open() loads the document, and page_count() and
 * png() then work on it; these and the destructor hold one process-wide mutex while they use the
 * document. png() gives that mutex up once poppler has drawn the pixels, so libpng compression in
 * one thread does not hold up drawing in another.
 */
#include "app/render/raster.hpp"

#include <png.h>

#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace lorvix::raster {

namespace {

// Poppler's renderer shares state between documents; one page at a time.
std::mutex& poppler_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

PdfPages::PdfPages(PdfPages&&) noexcept = default;
PdfPages& PdfPages::operator=(PdfPages&&) noexcept = default;
PdfPages::~PdfPages() {
  // Members are destroyed after this body, when the lock is already gone, so the document is
  // dropped here by hand.
  std::lock_guard lock(poppler_mutex());
  doc_.reset();
}

Result<PdfPages> PdfPages::open(std::string pdf) {
  if (pdf.size() > INT_MAX) return fail(std::string("PDF 过大"));
  // Declared before the lock on purpose: on return the lock goes first, and only then does
  // ~PdfPages take the same non-recursive mutex. Swapped, a refused PDF would deadlock.
  PdfPages pages;
  // Poppler reads from this buffer for as long as the document lives. Holding the string on the
  // heap keeps its address fixed when PdfPages is moved.
  pages.bytes_ = std::make_unique<std::string>(std::move(pdf));
  std::lock_guard lock(poppler_mutex());
  pages.doc_.reset(poppler::document::load_from_raw_data(pages.bytes_->data(), static_cast<int>(pages.bytes_->size())));
  if (!pages.doc_ || pages.doc_->is_locked()) return fail(std::string("PDF 无法读取"));
  return pages;
}

std::size_t PdfPages::page_count() const {
  std::lock_guard lock(poppler_mutex());
  return static_cast<std::size_t>(doc_->pages());
}

Result<std::string> PdfPages::png(std::size_t index, double pixels_per_point) const {
  poppler::image img;
  {
    std::lock_guard lock(poppler_mutex());
    std::unique_ptr<poppler::page> page(doc_->create_page(static_cast<int>(index)));
    if (!page) return fail(fmt::format("PDF 没有第 {} 页", index + 1));
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_argb32);
    // A PDF point is 1/72 inch, so 2 pixels per point gives 144 dpi and a page 595 points wide
    // comes out about 1190 pixels wide.
    const double dpi = 72.0 * pixels_per_point;
    img = renderer.render_page(page.get(), dpi, dpi);
  }
  if (!img.is_valid()) return fail(std::string("页面光栅化失败"));

  // Poppler's 32-bit pixels are B, G, R, A in memory on this platform.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width());
  image.height = static_cast<png_uint_32>(img.height());
  image.format = PNG_FORMAT_BGRA;
  image.flags = PNG_IMAGE_FLAG_FAST;
  // One pass into a buffer of the largest possible size; the probe for the
  // exact size would compress the page twice.
  const int stride = img.bytes_per_row();
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  // size goes in as the buffer's capacity and comes back as the bytes written, which is the length
  // the string below takes.
  if (!png_image_write_to_memory(&image, buffer.get(), &size, 0, img.const_data(), stride, nullptr))
    return fail(std::string(image.message));
  std::string out(buffer.get(), size);
  return out;
}

}  // namespace lorvix::raster
