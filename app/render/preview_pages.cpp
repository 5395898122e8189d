// Previews and fragments as page pictures: the compile of preview.cpp, then
// the pages drawn from its PDF. Kept apart from the PDF outputs, so that a
// program that only writes PDFs does not load the PDF renderer.
#include "app/render/preview.hpp"

#include <fmt/format.h>

#include "app/render/raster.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::preview {

namespace {

// At this scale an A4 page of about 595.28 x 841.89 pt becomes 1191 x 1684 pixels.
constexpr double kPreviewPixelsPerPoint = 2.0;
constexpr double kFragmentPixelsPerPoint = 2.08;

// What the worker hands back. The new hashes travel with the pages instead of going straight into
// the caller's list, so a job that fails halfway changes nothing outside. `hashes` is either empty
// or has one entry per page, reused pages included.
struct PreviewJobResult {
  std::vector<PreviewPage> pages;
  std::vector<PageHash> hashes;
};

// Compiles, hashes every page and draws those from the first changed one on.
Result<PreviewJobResult, PreviewError> preview_pages(const Stages& stages, std::string main_source,
                                                     std::vector<world::QuestionSource> questions,
                                                     const world::AssetsRoot& assets_root,
                                                     const std::filesystem::path& template_dir,
                                                     const std::vector<PageHash>& previous, Clock::time_point deadline) {
  // Both inputs are moved into the world, so a job can call this once only.
  auto world = world::LorvixWorld::create_with_question_sources(std::move(main_source), std::move(questions),
                                                                assets_root, template_dir);
  if (!world) return fail(PreviewError::compile_failed(std::move(world).error()).unavailable());
  PagedDocument doc = TRY(compile_paged_document(stages, *world, true, deadline));
  if (doc.page_count == 0) return fail(PreviewError::no_pages());
  // Opened at the first page to draw: an unchanged preview reads no PDF.
  std::optional<raster::PdfPages> pdf;

  PreviewJobResult out;
  // This flag only ever goes from false to true. With previous hashes A, B, C and new ones A, X,
  // C, page 0 is reused, page 1 is drawn, and page 2 is drawn too although its hash still matches.
  bool changed = false;
  for (std::size_t i = 0; i < doc.page_count; ++i) {
    // Without hashes nothing can be compared: every page is drawn, and the
    // empty list makes the next render draw them all again.
    std::optional<PageHash> hash;
    // The index is not checked: when the list is present it must hold a hash for every page.
    if (doc.page_hashes) hash = (*doc.page_hashes)[i];
    // The size test covers a document that has grown: pages beyond the previous list have nothing
    // to match and are drawn. An empty previous list therefore draws everything.
    const bool reused = !changed && hash && i < previous.size() && previous[i] == *hash;
    if (!reused) changed = true;
    if (hash) out.hashes.push_back(*hash);
    PreviewPage page{std::nullopt, i, reused};
    if (!reused) {
      // Drawing happens on this thread and not in the helper, so killing the helper cannot stop
      // it. The deadline is tested before each page that is drawn; a page already under way is
      // finished first, and reused pages skip the test.
      if (Clock::now() >= deadline)
        return fail(PreviewError::budget_exceeded(std::string(stages.budget), static_cast<std::uint64_t>(stages.budget_ms.count())));
      // `doc.pdf` is moved away here, which is sound because `pdf` stays set for the remaining
      // pages.
      if (!pdf) {
        auto opened = raster::PdfPages::open(std::move(doc.pdf));
        if (!opened) return fail(PreviewError::png_encode_failed(0, std::move(opened).error()));
        pdf.emplace(std::move(*opened));
      }
      auto png = pdf->png(i, kPreviewPixelsPerPoint);
      if (!png) return fail(PreviewError::png_encode_failed(i, std::move(png).error()));
      page.png = std::move(*png);
    }
    out.pages.push_back(std::move(page));
  }
  return out;
}

// Wraps the page job of both preview entry points in the document budget. `start` comes from the
// caller so that work done before this call, such as copying the document, counts in `elapsed`.
Result<PreviewRender, PreviewError> run_preview(
    Clock::time_point start, std::vector<PageHash>& page_hashes,
    const std::function<Result<PreviewJobResult, PreviewError>(const Stages&, const std::vector<PageHash>&,
                                                               Clock::time_point)>& pages) {
  const Stages stages = detail::document_stages("compile", "rasterize");
  // The job compares against this copy; the caller's list is not touched while the worker runs.
  const std::vector<PageHash> previous = page_hashes;
  std::function<Result<PreviewJobResult, PreviewError>(Clock::time_point)> job = [&](Clock::time_point deadline) {
    return pages(stages, previous, deadline);
  };
  // TRY leaves the function on any error, so the assignment below is reached only after a complete
  // render.
  auto result = TRY(run_with_budget<PreviewJobResult>(stages.budget, stages.budget_ms, job));
  page_hashes = std::move(result.hashes);
  auto elapsed = Clock::now() - start;
  return PreviewRender{std::move(result.pages), elapsed.count() < 0 ? std::chrono::nanoseconds(0) : elapsed};
}

}  // namespace

Result<PreviewRender, PreviewError> render_preview_source(std::string main_source,
                                                          std::vector<world::QuestionSource> questions,
                                                          const world::AssetsRoot& assets_root,
                                                          const std::filesystem::path& template_dir,
                                                          std::vector<PageHash>& page_hashes) {
  // The lambda captures by reference, so the moves empty this function's own parameters and the
  // lambda must run at most once.
  return run_preview(Clock::now(), page_hashes, [&](const Stages& stages, const auto& previous, auto deadline) {
    return preview_pages(stages, std::move(main_source), std::move(questions), assets_root, template_dir, previous,
                         deadline);
  });
}

Result<PreviewRender, PreviewError> render_preview(const PreviewDocument& document,
                                                   const world::AssetsRoot& assets_root,
                                                   const std::filesystem::path& template_dir,
                                                   std::vector<PageHash>& page_hashes) {
  const auto start = Clock::now();
  PreviewDocument copy = document;  // the job owns its inputs
  return run_preview(start, page_hashes,
                     [&](const Stages& stages, const auto& previous, auto deadline) -> Result<PreviewJobResult, PreviewError> {
                       // Building inside the job puts its time under the budget, and an exception
                       // thrown here is reported as WorkerAborted.
                       auto [main, questions] = TRY(build_preview_source(copy));
                       return preview_pages(stages, std::move(main), std::move(questions), assets_root, template_dir,
                                            previous, deadline);
                     });
}

Result<std::string, PreviewError> render_fragment(std::string_view fragment, const world::AssetsRoot& assets_root,
                                                  const std::filesystem::path& template_dir) {
  // Checked before a worker is requested, so a blank fragment never takes one of the 8 places.
  if (utf8::trim(fragment).empty()) return fail(PreviewError::empty_fragment());
  std::string main = fmt::format("#set page(width: auto, height: auto, margin: 4pt)\n#set text(size: 10.5pt)\n{}", fragment);
  const Stages stages{"fragment-render", "fragment-compile", "fragment-rasterize", budgets().fragment};
  std::function<Result<std::string, PreviewError>(Clock::time_point)> job =
      [&](Clock::time_point deadline) -> Result<std::string, PreviewError> {
    auto world = world::LorvixWorld::create(std::move(main), assets_root, template_dir);
    if (!world) return fail(PreviewError::compile_failed(std::move(world).error()).unavailable());
    // No page hashes are requested: a fragment has no previous render to compare with.
    PagedDocument doc = TRY(compile_paged_document(stages, *world, false, deadline));
    if (doc.page_count == 0) return fail(PreviewError::no_pages());
    auto pdf = raster::PdfPages::open(std::move(doc.pdf));
    if (!pdf) return fail(PreviewError::png_encode_failed(0, std::move(pdf).error()));
    // Further pages are laid out by the compile but never drawn.
    auto png = pdf->png(0, kFragmentPixelsPerPoint);
    if (!png) return fail(PreviewError::png_encode_failed(0, std::move(png).error()));
    return std::move(*png);
  };
  return run_with_budget<std::string>(stages.budget, stages.budget_ms, job);
}

}  // namespace lorvix::preview
