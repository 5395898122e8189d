/*
 * Turns Typst source into a PDF under a time budget. An export refuses blank input, takes its
 * stage names and budget, and hands a job to run_with_budget; the job builds the world, has the
 * helper compile it by the deadline and returns the PDF bytes. run_worker runs a body on its own
 * thread, limits how many such threads live at once and joins the thread before it returns. Helper
 * failures are translated into preview errors named after the caller's stages. The budgets and the
 * worker count are shared by the whole process.
 */
#include "app/render/preview.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace lorvix::preview {

namespace {

// Raised by run_worker before it starts a thread and lowered by that thread as its last act, or by
// run_worker itself if no thread started.
std::atomic<std::size_t> g_live_workers{0};

std::mutex g_budgets_mutex;
Budgets g_budgets;  // guarded by g_budgets_mutex

std::uint64_t millis(std::chrono::milliseconds ms) { return static_cast<std::uint64_t>(ms.count()); }

// The helper's failure as the entry point's error.
PreviewError error_of(const Stages& stages, typst_helper::Failure f) {
  using K = typst_helper::Failure::Kind;
  switch (f.kind) {
    case K::Unavailable: return PreviewError::compile_failed(std::move(f.message)).unavailable();
    case K::CompileErrors: return PreviewError::compile_failed(diagnostics_dump(f.diagnostics));
    case K::ExportFailed:
      // The helper reports one kind for any failed export, so the caller's output stage decides
      // whether it was the PDF or a PNG.
      if (stages.output == "pdf-export") return PreviewError::pdf_export_failed(std::move(f.message));
      return PreviewError::png_encode_failed(0, std::move(f.message));
    case K::Aborted: {
      // The helper's own stage name is replaced by the caller's; anything but "compile" counts as
      // the output stage.
      std::string_view stage = f.stage == "compile" ? stages.compile : stages.output;
      return PreviewError::worker_aborted(std::string(stage), std::move(f.message));
    }
    case K::TimedOut: return PreviewError::budget_exceeded(std::string(stages.budget), millis(stages.budget_ms));
  }
  // Reached only by a kind that no case names.
  return PreviewError::compile_failed(std::move(f.message));
}

std::string position(const typst_helper::Diagnostic& d) {
  if (d.path.empty()) return {};
  if (!d.range) return d.path;
  return fmt::format("{}:{}:{}", d.path, d.range->start_line + 1, d.range->start_column + 1);
}

}  // namespace

// Returns a copy made under the lock, so a later set_budgets does not change what a caller already
// holds.
Budgets budgets() {
  std::lock_guard lock(g_budgets_mutex);
  return g_budgets;
}

void set_budgets(Budgets b) {
  std::lock_guard lock(g_budgets_mutex);
  g_budgets = b;
}

std::size_t live_workers() { return g_live_workers.load(); }

namespace detail {

Stages document_stages(std::string_view compile, std::string_view output) {
  return Stages{"document-render", compile, output, budgets().document};
}

Result<void, PreviewError> run_worker(std::string_view stage, std::chrono::milliseconds budget,
                                      const std::function<void(Clock::time_point)>& body) {
  // Adding before comparing means two callers cannot both take the last slot. fetch_add gives the
  // count before the addition, so a caller that finds the limit already reached takes its addition
  // back.
  if (g_live_workers.fetch_add(1) >= kMaxLiveWorkers) {
    g_live_workers.fetch_sub(1);
    return fail(PreviewError::budget_exceeded(std::string(stage), millis(budget)).unavailable());
  }
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;     // guarded by mutex
    bool aborted = false;  // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  // Fixed before the thread starts, so starting it counts against the budget, and the body and the
  // waiter share one deadline.
  const Clock::time_point deadline = Clock::now() + budget;
  std::thread worker;
  try {
    worker = std::thread([&body, shared, deadline] {
      bool aborted = false;
      try {
        body(deadline);
      } catch (...) {
        // An exception that left the thread function would end the process; it becomes a flag that
        // is read after the join.
        aborted = true;
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->aborted = aborted;
      }
      shared->cv.notify_all();
      g_live_workers.fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    // No thread ran, so none will lower the count.
    g_live_workers.fetch_sub(1);
    return fail(PreviewError::compile_failed(fmt::format("无法启动编译工作线程：{}", e.what())).unavailable());
  }
  bool in_time;
  {
    std::unique_lock lock(shared->mutex);
    // Gives the value of `done` even at the deadline, so a body that finished just then is still
    // in time; the predicate also absorbs spurious wakeups.
    in_time = shared->cv.wait_until(lock, deadline, [&] { return shared->done; });
  }
  // The job gives up by the deadline (its helper is killed then), so joining
  // is short even when the budget ran out; nothing is left running behind.
  worker.join();
  // Decided before the join, so a body that finishes or throws after the deadline still reports
  // the budget. `aborted` needs no lock below, since the thread has ended.
  if (!in_time) return fail(PreviewError::budget_exceeded(std::string(stage), millis(budget)));
  if (shared->aborted) return fail(PreviewError::worker_aborted(std::string(stage), "编译工作线程提前终止（未捕获 panic）"));
  return {};
}

}  // namespace detail

std::string diagnostics_dump(const std::vector<typst_helper::Diagnostic>& diagnostics) {
  // Errors and warnings open an entry; the engine's trace lines (hints in
  // its terms) belong to the entry before them. Hints travel inside the
  // message after ", hints: ".
  std::string out;
  for (const auto& d : diagnostics) {
    // A hint with no entry before it falls through and opens one of its own.
    if (d.severity == "hint" && !out.empty()) {
      out += fmt::format("\n  trace: {}", d.message);
      if (auto at = position(d); !at.empty()) out += fmt::format(" ({})", at);
      continue;
    }
    if (!out.empty()) out += '\n';
    std::string_view message = d.message;
    std::string_view hints;
    if (auto h = message.find(", hints: "); h != std::string_view::npos) {
      // 9 is the length of ", hints: ". An error "bad x, hints: try y" thus becomes "error: bad
      // x", then its position if known, then "hint: try y".
      hints = message.substr(h + 9);
      message = message.substr(0, h);
    }
    out += fmt::format("{}: {}", d.severity, message);
    if (auto at = position(d); !at.empty()) out += fmt::format("\n  --> {}", at);
    if (!hints.empty()) out += fmt::format("\n  hint: {}", hints);
  }
  return out;
}

Result<PagedDocument, PreviewError> compile_paged_document(const Stages& stages, const world::LorvixWorld& world,
                                                           bool want_page_hashes, Clock::time_point deadline) {
  typst_helper::Request request = world.request();
  request.want_pdf = true;
  request.want_page_hashes = want_page_hashes;
  auto out = typst_helper::run(request, deadline);
  if (!out) return fail(error_of(stages, std::move(out).error()));
  return PagedDocument{out->page_count, std::move(out->page_hashes), std::move(out->pdf)};
}

Result<std::string, PreviewError> export_pdf(std::string_view main_source,
                                             std::function<Result<world::LorvixWorld>()> build_world) {
  if (utf8::trim(main_source).empty()) return fail(PreviewError::empty_pdf_input());
  const Stages stages = detail::document_stages("document-compile", "pdf-export");
  std::function<Result<std::string, PreviewError>(Clock::time_point)> job =
      [&](Clock::time_point deadline) -> Result<std::string, PreviewError> {
    // Building the world inside the job makes it count against the budget too. Its failure is
    // marked unavailable, unlike errors in the source.
    auto world = build_world();
    if (!world) return fail(PreviewError::compile_failed(std::move(world).error()).unavailable());
    PagedDocument doc = TRY(compile_paged_document(stages, *world, false, deadline));
    // A member of a local is not moved implicitly on return, so without std::move the PDF would be
    // copied.
    return std::move(doc.pdf);
  };
  return run_with_budget<std::string>(stages.budget, stages.budget_ms, job);
}

Result<std::string, PreviewError> render_document_pdf(std::string_view main_source,
                                                      const world::AssetsRoot& assets_root,
                                                      const std::filesystem::path& template_dir) {
  return export_pdf(main_source, [&] {
    return world::LorvixWorld::create(std::string(main_source), assets_root, template_dir);
  });
}

Result<std::string, PreviewError> render_questions_document_pdf(std::string_view main_source,
                                                                std::vector<world::QuestionSource> questions,
                                                                const std::filesystem::path& dir) {
  return export_pdf(main_source, [&] {
    // The questions are moved out, so this builder is good for one call; the job in export_pdf
    // makes just one.
    return world::LorvixWorld::create_with_question_sources(std::string(main_source), std::move(questions), dir, dir);
  });
}

}  // namespace lorvix::preview
