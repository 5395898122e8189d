// Budgeted Typst compilation and its outputs: every compile runs on a worker
// thread of its own under a wall-clock budget, at most 8 at once. The engine
// runs in a helper process that is killed when the budget is spent, so an
// endless script in a question costs its caller the budget and nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/render/typst_helper.hpp"
#include "app/render/typst_world.hpp"
#include "core/base/result.hpp"
#include "render/preview_error.hpp"
#include "render/preview_source.hpp"
#include "render/world.hpp"

namespace lorvix::preview {

using Clock = std::chrono::steady_clock;
using PageHash = typst_helper::PageHash;

inline constexpr std::size_t kMaxLiveWorkers = 8;

// The wall-clock budgets of the entry points (tests shrink them).
struct Budgets {
  std::chrono::milliseconds document{60'000};
  std::chrono::milliseconds fragment{120'000};
};
Budgets budgets();
void set_budgets(Budgets b);

// Compile workers that exist now.
std::size_t live_workers();

namespace detail {
// Runs `body` on a new worker thread and waits until the deadline; the body
// gets the deadline and must give up by it (the helper is killed then).
Result<void, PreviewError> run_worker(std::string_view stage, std::chrono::milliseconds budget,
                                      const std::function<void(Clock::time_point deadline)>& body);
}  // namespace detail

// The job's result, BudgetExceeded when the budget is spent (or 8 workers
// already exist), or WorkerAborted when the job threw.
template <class T>
Result<T, PreviewError> run_with_budget(std::string_view stage, std::chrono::milliseconds budget,
                                        const std::function<Result<T, PreviewError>(Clock::time_point)>& job) {
  std::optional<Result<T, PreviewError>> out;
  auto done = detail::run_worker(stage, budget, [&](Clock::time_point deadline) { out.emplace(job(deadline)); });
  if (!done) return fail(std::move(done).error());
  return std::move(*out);
}

// Stage labels of one entry point's errors.
struct Stages {
  std::string_view budget;   // "document-render" or "fragment-render"
  std::string_view compile;  // "compile", "fragment-compile" or "document-compile"
  std::string_view output;   // "rasterize", "fragment-rasterize" or "pdf-export"
  std::chrono::milliseconds budget_ms;
};

namespace detail {
// The stages of a whole document's compile under the document budget.
Stages document_stages(std::string_view compile, std::string_view output);
}  // namespace detail

// A laid-out document as the helper returns it.
struct PagedDocument {
  std::size_t page_count = 0;
  std::optional<std::vector<PageHash>> page_hashes;
  std::string pdf;
};

// Compiles the world's main file (and, as asked, writes its PDF and page
// hashes). Warnings are dropped; errors become CompileFailed with the
// diagnostics dump.
Result<PagedDocument, PreviewError> compile_paged_document(const Stages& stages, const world::LorvixWorld& world,
                                                           bool want_page_hashes, Clock::time_point deadline);

// The diagnostics of a failed compile as a multi-line text.
std::string diagnostics_dump(const std::vector<typst_helper::Diagnostic>& diagnostics);

struct PreviewPage {
  std::optional<std::string> png;  // absent when reused
  std::size_t index = 0;
  bool reused = false;
};

struct PreviewRender {
  std::vector<PreviewPage> pages;
  std::chrono::nanoseconds elapsed{0};
};

// A preview whose source is already built: compiled, hashed page by page and
// rasterised from the first changed page on. `page_hashes` is the caller's
// list of the previous render, replaced on success.
Result<PreviewRender, PreviewError> render_preview_source(std::string main_source,
                                                          std::vector<world::QuestionSource> questions,
                                                          const world::AssetsRoot& assets_root,
                                                          const std::filesystem::path& template_dir,
                                                          std::vector<PageHash>& page_hashes);

// An exam preview document: its source built (on the worker, inside the
// budget), then as render_preview_source.
Result<PreviewRender, PreviewError> render_preview(const PreviewDocument& document,
                                                   const world::AssetsRoot& assets_root,
                                                   const std::filesystem::path& template_dir,
                                                   std::vector<PageHash>& page_hashes);

// One fragment to one PNG of its first page.
Result<std::string, PreviewError> render_fragment(std::string_view fragment, const world::AssetsRoot& assets_root,
                                                  const std::filesystem::path& template_dir);

// A whole document to PDF.
Result<std::string, PreviewError> render_document_pdf(std::string_view main_source,
                                                      const world::AssetsRoot& assets_root,
                                                      const std::filesystem::path& template_dir);

// A document with separate question files to PDF; `dir` is both the assets
// root and the template directory.
Result<std::string, PreviewError> render_questions_document_pdf(std::string_view main_source,
                                                                std::vector<world::QuestionSource> questions,
                                                                const std::filesystem::path& dir);

// The shared body of the two PDF entry points: builds the world on the
// worker, compiles and exports.
Result<std::string, PreviewError> export_pdf(std::string_view main_source,
                                             std::function<Result<world::LorvixWorld>()> build_world);

}  // namespace lorvix::preview
