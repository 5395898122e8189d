/*
 * Registers the OCR import and batch recovery commands and turns what an import reports into
 * window events. The single import puts its own opening and closing events around the run, while
 * the batch import passes on each record the batch produces. Both test that the library is
 * writable before they start anything, and both return the run's result as it is.
 */
#include "app/ocr_commands/commands.hpp"

#include "app/import_model/events.hpp"
#include "app/ocr_commands/recovery.hpp"

namespace lorvix::ocr::commands {

Result<pipeline::OcrPipelineResult, AppError> ocr_import(const pipeline::OcrPipelineInput& input, SearchState& state,
                                                         import::ImportGate& gate,
                                                         const ::lorvix::commands::AppHandle& app) {
  // Returns ahead of the first event, so a library that is refused never shows a "started" without
  // an end.
  TRY(import::writable_library_root(input.lib_path));
  auto emit = [&](std::string_view stage, std::string_view status, std::uint64_t count) {
    import::emit_import_progress_with_intent(app, "ocr", stage, status, count, import::ImportIntent::ImportReview);
  };
  emit("collecting", "started", 0);
  // Stages are sent with a count of 0, since the number of candidates is known only when the run
  // returns.
  auto run = pipeline::run_paged_ocr_pipeline_impl_with_progress(
      input, state.index, &gate.mutex, [&](std::string_view stage) { emit(stage, "progress", 0); });
  if (!run) {
    // The closing event names "staging" wherever the run stopped: a file that cannot be read ends
    // as extracting/progress, then staging/failed. The reason travels only in the returned error.
    emit("staging", "failed", 0);
    return run;
  }
  emit("staging", "completed", run->candidates.size());
  return run;
}

Result<pipeline::OcrBatchPipelineResult, AppError> ocr_import_batch(const pipeline::OcrBatchPipelineInput& input,
                                                                    SearchState& state, import::ImportGate& gate,
                                                                    const ::lorvix::commands::AppHandle& app) {
  TRY(import::writable_library_root(input.lib_path));
  // The stage view passed to the event points into the record p, so it is valid only during this
  // call.
  return pipeline::run_ocr_batch_pipeline_impl(input, state.index, gate, [&](const pipeline::BatchFileProgress& p) {
    import::emit_import_batch_progress(app, p.batch_id, p.total_files, p.file_index, p.file_path, p.status,
                                       p.stage ? std::optional<std::string_view>(*p.stage) : std::nullopt);
  });
}

}  // namespace lorvix::ocr::commands

namespace lorvix::commands {

void register_ocr_import_commands(Registry& registry) {
  // The names stand in the order of the handler's parameters; the trailing AppHandle has no name
  // in the list.
  registry.add("ocr_import", Mode::Async, {"input", "state", "import_gate"},
               [](const ocr::pipeline::OcrPipelineInput& input, SearchState& state, import::ImportGate& gate,
                  AppHandle& app) { return ocr::commands::ocr_import(input, state, gate, app); });
  registry.add("ocr_import_batch", Mode::Async, {"input", "state", "import_gate"},
               [](const ocr::pipeline::OcrBatchPipelineInput& input, SearchState& state, import::ImportGate& gate,
                  AppHandle& app) { return ocr::commands::ocr_import_batch(input, state, gate, app); });
  // The recovery commands take nothing but strings, so their functions are registered directly,
  // without a lambda.
  registry.add("import_batch_list_unfinished", Mode::Sync, {"lib_path"}, ocr::commands::import_batch_list_unfinished);
  registry.add("import_batch_recovery_preview", Mode::Sync, {"lib_path", "batch_id"},
               ocr::commands::import_batch_recovery_preview);
  registry.add("import_batch_dismiss", Mode::Sync, {"lib_path", "batch_id"}, ocr::commands::import_batch_dismiss);
}

}  // namespace lorvix::commands
