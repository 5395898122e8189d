/*
 * Turns one .docx into candidates staged in a library, from a single read whose bytes are shared
 * by the text reader, the picture reader and the staging run. The order is fixed: embedded
 * pictures go to a snapshot folder, the text is prepared into candidates, the pictures are bound
 * to them, and the run is finalized under the search index lock. Once the start has been
 * announced, an error also reaches the listener as a failed staging event. The registered command
 * only gathers its parameters and hands them to import_word_extract.
 */
#include "app/import_word/word_cmd.hpp"

#include <fmt/format.h>

#include "app/import/text/quality.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/word.hpp"
#include "app/import_stage/stage.hpp"
#include "app/import_ai/assets.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/store.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::word {

namespace {

// Falls back to "import.docx" when the path gives no usable name, so a path ending in a slash,
// whose filename is empty, still yields a source name.
std::string source_name_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return "import.docx";
  return name;
}

}  // namespace

Result<std::vector<CandidateQuestion>, AppError> import_word_extract(const fs::path& lib_path, const fs::path& path,
                                                                    const std::optional<WordAi>& ai,
                                                                    SearchState& search,
                                                                    const ::lorvix::commands::AppHandle& app,
                                                                    runtime::Runtime* pool) {
  const fs::path root = TRY(writable_library_root(lib_path));
  const std::string import_id = ulid::issue(false);
  // Checked before the start: a refused file leaves no event behind.
  auto bytes = read_docx_file(path);
  if (!bytes) return fail(AppError::from(std::move(bytes).error()));
  const std::string source_name = source_name_of(path);

  auto emit = [&](std::string_view stage, std::string_view status, std::uint64_t count = 0) {
    emit_import_progress_with_intent(app, "word", stage, status, count, ImportIntent::ImportReview);
  };
  const ai_split::ProgressFn progress = [&](std::string_view stage) { emit(stage, "progress"); };
  // For errors after the start: writes "import.failed" with count 0 to the library's log, then
  // tells the listener. The text is read from e before e is moved into the result.
  auto failed = [&](CodedError e) {
    emit_import_event(root, "import.failed", "word", 0, e.text());
    emit("staging", "failed");
    return AppError::from(std::move(e));
  };

  emit("collecting", "started");
  emit("extracting", "progress");
  auto doc = read_docx(*bytes);
  if (!doc) return fail(failed(std::move(doc).error()));
  {
    auto zip = zipfile::Reader::from_bytes(*bytes);
    if (!zip) return fail(failed(CodedError::colon(kErrorCode, "不是有效的 .docx（zip 打开失败）：" + zip.error())));
    // One unreadable or unsavable picture ends the whole import. This covers pictures the text
    // never cites, since the loop goes by the archive's media list.
    for (const auto& name : doc->media) {
      auto picture = read_zip_bytes(*zip, "word/media/" + name);
      if (!picture)
        return fail(failed(CodedError::colon(kErrorCode, fmt::format("读取 Word 内嵌图片 {} 失败，原文件未改动", name))));
      if (auto saved = store::save_snapshot(root, import_id, name, *picture); !saved)
        return fail(failed(CodedError::colon(
            kErrorCode, fmt::format("保存 Word 内嵌图片 {} 快照失败：{}", name, saved.error().message()))));
    }
  }
  // Must name the folder save_snapshot has just filled for this import_id; collect looks there for
  // the pictures the text mentions, so it follows the loop.
  const fs::path snapshot_folder = root / ".pending-import" / ".snapshots" / import_id;
  const auto assets = assets::LocalAssets::collect(doc->extract.text, snapshot_folder);
  const std::string text = assets::normalize_image_markers(doc->extract.text);

  const std::optional<AiContext> ai_context =
      ai ? std::optional<AiContext>(AiContext{ai->provider, ai->model, ai->api_key}) : std::nullopt;
  auto prepared = commands::prepare_text_candidates_with_progress(pool, root, source_name, text, std::string("word"),
                                                                  ai_context, progress);
  if (!prepared) return fail(failed(std::move(prepared).error()));
  auto& candidates = prepared->candidates;
  // The pictures go into the run with their candidates, shown with them at its end.
  auto run = commands::open_staging_run(root, candidates, *bytes, pool);
  if (!run) return fail(failed(std::move(run).error()));

  // The order of the tests matters: ai and window_sources are both optional and are dereferenced
  // only once known to be set.
  const bool anchored = ai && prepared->window_sources && ai_split::is_command_code_mimo_v2_5(ai->provider, ai->model);
  auto bound = [&]() -> Result<void, assets::AssetError> {
    if (!anchored) return assets.bind_and_stage(run->pictures(), candidates);
    // Ranges and anchors are both computed from this one cleaned text, so that they refer to the
    // same positions.
    const std::string cleaned = quality::clean_import_text(text);
    const auto ranges = ai_split::import_window_ranges_for_cleaned_content(cleaned, ai->provider, ai->model);
    const auto anchors = assets::word_image_window_anchors(cleaned, ranges);
    return assets.bind_and_stage_word_mimo_anchored(run->pictures(), candidates, *prepared->window_sources, anchors);
  }();
  if (!bound) return fail(failed(assets::coded(std::move(bound).error())));

  {
    // Taken only now, so extraction and text preparation do not hold up other users of the index.
    // It stays held through finalizing, because the pointer below leads into the guarded value.
    auto guard = sync_util::lock_or_report(search.index);
    if (!guard) {
      emit("staging", "failed");
      return fail(std::move(guard).error());
    }
    // The stars unwrap the result, the guard and the optional in turn. With no index open the
    // pointer is null.
    index::Index* index = (*guard)->has_value() ? &***guard : nullptr;
    if (auto done =
            commands::finalize_text_candidates_with_progress(root, index, *prepared, ai_context, progress, *run, pool);
        !done)
      return fail(failed(std::move(done).error()));
  }
  emit_staged_events_grouped(root, candidates);
  emit("staging", "completed", candidates.size());
  // candidates is a reference into prepared, so without the move the list would be copied. It is
  // emptied here, after the events and the count have used it.
  return std::move(candidates);
}

}  // namespace lorvix::import::word

namespace lorvix::commands {

void register_word_commands(Registry& registry) {
  // The names pair by position with the handler's parameters; app comes last and has no name in
  // the list.
  registry.add("import_word_extract", Mode::Async,
               {"lib_path", "path", "ai_provider", "ai_model", "ai_api_key", "search"},
               [](const std::string& lib_path, const std::string& path, const std::optional<ai::types::Provider>& provider,
                  const std::optional<std::string>& model, const std::optional<std::string>& api_key,
                  SearchState& search, AppHandle& app) -> Result<std::vector<import::CandidateQuestion>, AppError> {
                 std::optional<import::word::WordAi> ai;
                 // A provider without a model, or the reverse, leaves ai empty and the import runs
                 // without AI. A missing key is passed on as it is.
                 if (provider && model) ai = import::word::WordAi{*provider, *model, api_key};
                 return import::word::import_word_extract(lib_path, path, ai, search, app, &ensure_runtime(app.states));
               });
}

}  // namespace lorvix::commands
