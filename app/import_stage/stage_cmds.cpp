/*
 * Implements the import staging commands and adds them to the command registry. Each staging
 * command resolves the writable library root, gets candidates from text, files or an earlier
 * candidate, adds duplicate hints, stages them, and then emits the staged events and the closing
 * progress. The two batch commands treat their inputs one by one and collect failures, so that one
 * bad input does not stop the others. The commands that always call the model hold the import gate
 * until they return. The index lock is kept short around model work: hints are made under it, and
 * it is released before the embedding scan, which locks for itself.
 */
#include "app/import_stage/stage_cmds.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/import_stage/estimate.hpp"
#include "app/import_stage/reprocess.hpp"
#include "app/import_stage/semantic.hpp"
#include "app/import_stage/stage.hpp"
#include "app/import/text/dup_hints.hpp"
#include "app/import_ai/assets.hpp"
#include "app/import_ai/pipeline.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/gate.hpp"
#include "app/import_model/store.hpp"
#include "app/index/search_state.hpp"
#include "app/logging/log.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::commands {

// One text of import_stage_texts: {"fileName", "content"} or the array
// [fileName, content].
struct ImportTextInput {
  std::string file_name;
  std::string content;
};

// Reads either form of one text. The array form is positional, name first and content second;
// anything that is not an array is read as an object with both keys required.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ImportTextInput& out) {
  if (v.get().is_array()) {
    const auto items = v.items();
    // The size is checked before the items are indexed: ["a.tex"] and an array of three are both
    // refused with the same message.
    if (items.size() != 2) return fail(v.invalid_value("an array of 2 texts"));
    TRY(json_strict::read_value(items[0], out.file_name));
    return json_strict::read_value(items[1], out.content);
  }
  json_strict::ObjectReader r(v, "struct ImportTextInput");
  r.required("fileName", out.file_name).required("content", out.content);
  return r.finish();
}

}  // namespace lorvix::import::commands

namespace lorvix::commands {

namespace {

namespace fs = std::filesystem;
using import::AiContext;
using import::CandidateQuestion;
using import::ImportIntent;
using import::commands::PreparedTextCandidates;
using import::commands::StageFailure;
using import::commands::StageFilesOutcome;

constexpr std::string_view kLogTarget = "lorvix::import";
constexpr std::string_view kTextSource = "text";
constexpr std::string_view kAiTextSource = "text-ai";

// Sends progress events for one command, with the source type and intent fixed at the start. It
// holds a reference and a view, so the app handle and the text behind source_type must outlive it.
struct Progress {
  const AppHandle& app;
  std::string_view source_type;
  ImportIntent intent;

  void operator()(std::string_view stage, std::string_view status, std::uint64_t count = 0) const {
    import::emit_import_progress_with_intent(app, source_type, stage, status, count, intent);
  }
  import::commands::ProgressFn stages() const {
    // The returned function captures this object by pointer and must not be called after it is
    // gone. The commands keep their Progress as a local for the whole call. The stages reported by
    // the preparation all go out with the status "progress" and a count of 0.
    return [this](std::string_view stage) { (*this)(stage, "progress"); };
  }
};

// Keeps a copy of the input as it came in. A failed save is only logged, and the import goes on
// without the snapshot.
void keep_snapshot(const fs::path& root, std::string_view snapshot_id, std::string_view file_name,
                   std::string_view bytes) {
  if (auto saved = import::store::save_snapshot(root, snapshot_id, file_name, bytes); !saved)
    log::warn(kLogTarget, fmt::format("[import stage] 快照 {} 失败：{}", file_name, saved.error().message()),
              {{"file_path", std::string(file_name)}});
}

void record_failure(const fs::path& root, const CodedError& why) {
  import::emit_import_event(root, "import.failed", "unknown", 0, why.text());
}

// Gives the index inside the locked slot, or null when none is loaded. The pointer may be used
// only while the guard is held, since the slot can be changed by others after that.
index::Index* loaded(SearchState::Guard& guard) { return guard->has_value() ? &**guard : nullptr; }

// The duplicate hints under a brief hold of the index.
Result<void, CodedError> add_local_hints(SearchState& search, std::vector<CandidateQuestion>& candidates) {
  // The guard ends with this function, so the lock is free again when the caller goes on to the
  // scan or the staging.
  auto guard = TRY(sync_util::lock_or_report_coded(search.index));
  import::fill_local_duplicate_hints(loaded(guard), candidates);
  return {};
}

std::optional<AiContext> ai_context(const std::optional<ai::types::Provider>& provider,
                                    const std::optional<std::string>& model,
                                    const std::optional<std::string>& api_key) {
  // Provider and model are needed together; with one of them missing the import runs without AI. A
  // missing key does not switch AI off and is passed on as it is.
  if (!provider || !model) return std::nullopt;
  return AiContext{*provider, *model, api_key};
}

// ---- text staging ----

Result<std::vector<CandidateQuestion>, AppError> import_stage_text(const std::string& lib_path,
                                                                   const std::string& file_name,
                                                                   const std::string& content,
                                                                   std::optional<ImportIntent> intent,
                                                                   SearchState& search, AppHandle& app) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  const Progress progress{app, kTextSource, intent.value_or(ImportIntent::ImportReview)};
  // The snapshot comes before the parsing, so the text pasted in is kept even when the preparation
  // or the staging fails.
  keep_snapshot(root, ulid::issue(false), file_name, content);
  // The index stays locked from here to the return, through preparation, hints and staging. That
  // is bearable because no model is called in this command. A lock failure returns before the
  // "started" event is sent.
  auto guard = TRY(sync_util::lock_or_report(search.index));
  progress("collecting", "started");
  // The common end of a failed import: the failure is recorded in the library's events first,
  // while the coded error is still whole, then the error is moved into the one returned.
  auto failed = [&](CodedError why) {
    record_failure(root, why);
    progress("staging", "failed");
    return to_app_error(std::move(why));
  };
  // No source type override and no AI context: structured text is parsed, and any other text comes
  // back as one placeholder. Hence there is no embedding scan below.
  auto prepared = import::commands::prepare_text_candidates_with_progress(
      &ensure_runtime(app.states), root, file_name, content, std::nullopt, std::nullopt, progress.stages());
  if (!prepared) return fail(failed(std::move(prepared).error()));
  progress("deduplicating", "progress");
  import::fill_local_duplicate_hints(loaded(guard), prepared->candidates);
  progress("staging", "progress");
  if (auto saved = import::commands::stage_whole(root, prepared->candidates, content, &ensure_runtime(app.states));
      !saved)
    return fail(failed(std::move(saved).error()));
  import::emit_staged_events_grouped(root, prepared->candidates);
  progress("staging", "completed", prepared->candidates.size());
  return std::move(prepared->candidates);
}

Result<StageFilesOutcome, AppError> import_stage_texts(const std::string& lib_path,
                                                       const std::vector<import::commands::ImportTextInput>& files,
                                                       std::optional<ImportIntent> intent, SearchState& search,
                                                       AppHandle& app) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  const Progress progress{app, kTextSource, intent.value_or(ImportIntent::ImportReview)};
  // One id for the whole call, so the snapshots of all its texts belong together.
  const std::string snapshot_id = ulid::issue(false);
  progress("collecting", "started");
  StageFilesOutcome out;
  for (const auto& file : files) {
    keep_snapshot(root, snapshot_id, file.file_name, file.content);
    // The lambda confines TRY to one text: an early return ends this text's work and not the
    // command, and the loop turns it into an entry in failures.
    auto staged = [&]() -> Result<std::vector<CandidateQuestion>, CodedError> {
      auto prepared = TRY(import::commands::prepare_text_candidates_with_progress(
          &ensure_runtime(app.states), root, file.file_name, file.content, std::nullopt, std::nullopt,
          progress.stages()));
      progress("deduplicating", "progress");
      // The index is locked anew for each text and only for the hints; preparation and staging run
      // without it.
      TRY(add_local_hints(search, prepared.candidates));
      progress("staging", "progress");
      // Each text is staged on its own. When the third of five fails, the first two stay staged
      // and the last two are still tried.
      TRY(import::commands::stage_whole(root, prepared.candidates, file.content, &ensure_runtime(app.states)));
      return std::move(prepared.candidates);
    }();
    if (!staged) {
      record_failure(root, staged.error());
      out.failures.push_back({file.file_name, staged.error().text()});
      continue;
    }
    out.candidates.insert(out.candidates.end(), staged->begin(), staged->end());
  }
  import::emit_staged_events_grouped(root, out.candidates);
  // The call succeeds even when every text failed: the count is then 0 and the reasons are in
  // failures. import_stage_files treats that case as an error.
  progress("staging", "completed", out.candidates.size());
  return out;
}

// ---- file staging ----

bool accepted_kind(const std::string& path) {
  const auto ext = import::commands::file_extension(path);
  return ext && (*ext == "txt" || *ext == "md" || *ext == "tex" || *ext == "lrq");
}

// Two files of one name in one call keep two snapshots: "a.md", "a-2.md", …
std::string snapshot_name(std::map<std::string, int>& seen, const std::string& name) {
  // A name not seen before starts at 0 in the map, so its first use gives 1 and keeps the name
  // unchanged.
  const int n = ++seen[name];
  if (n == 1) return name;
  // Only the last dot splits the name: the second "a.b.md" becomes "a.b-2.md". A name without a
  // dot, or with its only dot in front, gets the number at its end, so a second ".tex" becomes
  // ".tex-2".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{}-{}", name, n);
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

CodedError unreadable(std::string detail) { return CodedError::colon("E-CMD-IMPORT-PARSE", std::move(detail)); }

Result<std::vector<CandidateQuestion>, CodedError> stage_one_file(const fs::path& root, const std::string& path,
                                                                  const std::string& snapshot_id,
                                                                  std::map<std::string, int>& snapshot_names,
                                                                  const std::optional<AiContext>& ai,
                                                                  SearchState& search, const Progress& progress,
                                                                  runtime::Runtime* pool) {
  // The extension is checked before the disk is touched. Every failure from here on is returned as
  // a coded error, which the caller lists under the path.
  if (!accepted_kind(path)) return fail(unreadable(fmt::format("仅支持 .txt/.md/.tex/.lrq 文本文件，收到：{}", path)));
  std::string file_name = fs::path(path).filename().string();
  // The name goes on into the snapshot and the candidates, so an empty name or one that is not
  // valid UTF-8 is replaced by a fixed one. The messages below still show the full path.
  if (file_name.empty() || !utf8::is_valid(file_name)) file_name = "import.txt";
  progress("extracting", "progress");
  auto bytes = os::read_regular_file(path);
  if (!bytes) return fail(unreadable(fmt::format("读 {} 失败：{}", path, bytes.error().message)));
  // The content is checked as well as the extension, because a renamed PDF or Office file would
  // otherwise be taken for text. Both checks come before the snapshot, so such files leave none.
  if (bytes->starts_with("%PDF-"))
    return fail(unreadable(fmt::format(
        "文件内容与扩展名不符（检测到 PDF 文档头）：{}；本题库导入不支持 PDF，请上传对应文本或 Word 文档", path)));
  if (bytes->starts_with(std::string_view("PK\x03\x04", 4)))
    return fail(unreadable(
        fmt::format("文件内容与扩展名不符（检测到 Office 压缩文档头）：{}；请改走 .docx/.xlsx 对应导入入口", path)));
  // Saved before the UTF-8 check: a text file in another encoding is refused below, but its bytes
  // are already kept.
  keep_snapshot(root, snapshot_id, snapshot_name(snapshot_names, file_name), *bytes);
  if (auto bad = utf8::first_invalid(*bytes))
    return fail(unreadable(fmt::format("{} 含非 UTF-8 字节：第 {} 字节起不是有效的 UTF-8 序列", path, *bad)));
  // This is another name for the bytes read and no copy, so bytes must stay alive and unchanged to
  // the end of the function.
  const std::string& text = *bytes;
  fs::path base = fs::path(path).parent_path();
  // A bare name such as "a.tex" has an empty parent path; the current directory then serves as the
  // base for its pictures.
  if (base.empty()) base = ".";
  // The pictures are collected from the text as read, before the next step normalizes the image
  // markers. The staging run is likewise opened with the original text, so its hash does not
  // depend on that rewriting.
  const auto images = import::assets::LocalAssets::collect(text, base);
  auto prepared = TRY(import::commands::prepare_text_candidates_with_progress(
      pool, root, file_name, import::assets::normalize_image_markers(text), std::nullopt, ai, progress.stages()));
  // The pictures go into the run with their candidates: a failure or a kill
  // before the end leaves neither in the staging folder.
  auto run = TRY(import::commands::open_staging_run(root, prepared.candidates, text, pool));
  // A picture that cannot be bound fails the whole file. The run has not been published at this
  // point, so none of its candidates is shown.
  if (auto bound = images.bind_and_stage(run.pictures(), prepared.candidates); !bound)
    return fail(import::assets::coded(std::move(bound).error()));
  progress("deduplicating", "progress");
  TRY(add_local_hints(search, prepared.candidates));
  // The scan locks the index for itself and sends its requests without the lock, which is why the
  // hints above are made in a separate, finished hold. Placeholders and parsed text are not
  // scanned.
  if (ai && prepared.ai_structured)
    import::commands::fill_semantic_duplicate_flags_nonblocking(root, search, prepared.candidates, *ai);
  progress("staging", "progress");
  // Publishing is the last step that can fail, so hints, flags and pictures are all in place when
  // the candidates appear.
  TRY(import::commands::stage_and_publish(run, prepared.candidates, pool));
  return std::move(prepared.candidates);
}

Result<StageFilesOutcome, AppError> import_stage_files(const std::string& lib_path,
                                                       const std::vector<std::string>& paths,
                                                       const std::optional<ai::types::Provider>& provider,
                                                       const std::optional<std::string>& model,
                                                       const std::optional<std::string>& api_key,
                                                       SearchState& search, AppHandle& app) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  const Progress progress{app, kTextSource, ImportIntent::ImportReview};
  const auto ai = ai_context(provider, model, api_key);
  progress("collecting", "started");
  const std::string snapshot_id = ulid::issue(false);
  // Shared by all paths of the call, so that equal file names from different folders are numbered
  // through: "x/a.md" and "y/a.md" keep "a.md" and "a-2.md".
  std::map<std::string, int> snapshot_names;
  StageFilesOutcome out;
  for (const std::string& path : paths) {
    auto staged = stage_one_file(root, path, snapshot_id, snapshot_names, ai, search, progress,
                                 &ensure_runtime(app.states));
    if (!staged) {
      record_failure(root, staged.error());
      out.failures.push_back({path, staged.error().text()});
      continue;
    }
    out.candidates.insert(out.candidates.end(), staged->begin(), staged->end());
  }
  // The call fails only when there are failures and not one candidate. If some files worked, it
  // succeeds and lists the rest in failures; an empty list of paths succeeds with a count of 0.
  if (out.candidates.empty() && !out.failures.empty()) {
    std::string joined;
    // The separator goes in front of each entry but the first, giving one line such as
    // "a.md：reason；b.md：reason".
    for (const auto& f : out.failures) joined += (joined.empty() ? "" : "；") + f.file + "：" + f.error;
    progress("staging", "failed");
    return fail(AppError::io(std::move(joined)));
  }
  import::emit_staged_events_grouped(root, out.candidates);
  progress("staging", "completed", out.candidates.size());
  return out;
}

// ---- re-structuring ----

// The duplicate hints under a brief hold of the index, then the semantic
// scan, with their progress.
Result<void, AppError> hints_then_scan(const fs::path& root, SearchState& search,
                                       std::vector<CandidateQuestion>& candidates, const AiContext& ai,
                                       const Progress& progress) {
  progress("deduplicating", "progress");
  {
    // The inner block ends the hold of the index before the scan starts. Failing to get this lock
    // is the one failure this function returns; the scan reports its own obstacles as flags on the
    // candidates.
    auto guard = TRY(sync_util::lock_or_report(search.index));
    import::fill_local_duplicate_hints(loaded(guard), candidates);
  }
  import::commands::fill_semantic_duplicate_flags_nonblocking(root, search, candidates, ai);
  progress("staging", "progress", candidates.size());
  return {};
}

Result<std::vector<CandidateQuestion>, AppError> import_structure(
    const std::string& lib_path, const std::string& content, const ai::types::Provider& provider,
    const std::string& model, const std::optional<std::string>& api_key, const std::optional<std::string>& template_dir,
    const std::optional<std::string>& cache_dir, SearchState& search, import::ImportGate& gate, AppHandle& app) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  // The gate is held until the command returns, model calls included, so the commands here that
  // take it run one after another. It is taken before the first progress event, and a waiting
  // command therefore shows nothing yet.
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  const Progress progress{app, kAiTextSource, ImportIntent::ImportReview};
  progress("collecting", "started");
  const AiContext ai{provider, model, api_key};
  // The model is called directly and not through the shared preparation, so a failed call fails
  // the command and no placeholder is made. The fixed text stands where a file name would be,
  // because the content was typed in and has none.
  auto structured = import::ai_split::structure_text_to_candidates_with_warning_mode(
      &ensure_runtime(app.states), root, content, "ai-text-input", provider, model, api_key, false, false,
      import::commands::figure_dirs(template_dir, cache_dir), progress.stages());
  if (!structured) {
    progress("staging", "failed");
    return fail(import::ai_split::to_app_error(std::move(structured).error()));
  }
  std::vector<CandidateQuestion> candidates = std::move(structured->candidates);
  TRY(hints_then_scan(root, search, candidates, ai, progress));
  // This content brings no pictures of its own to bind, so opening the run, staging and publishing
  // are done in one call after the flags are written.
  if (auto shown = import::commands::stage_whole(root, candidates, content, &ensure_runtime(app.states)); !shown) {
    progress("staging", "failed");
    return fail(to_app_error(std::move(shown).error()));
  }
  import::emit_staged_events_grouped(root, candidates);
  progress("staging", "completed", candidates.size());
  return candidates;
}

Result<std::vector<CandidateQuestion>, AppError> import_resplit(
    const std::string& lib_path, const std::string& item_id, const ai::types::Provider& provider,
    const std::string& model, const std::optional<std::string>& api_key, const std::optional<std::string>& template_dir,
    const std::optional<std::string>& cache_dir, SearchState& search, import::ImportGate& gate, AppHandle& app) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  const Progress progress{app, kAiTextSource, ImportIntent::ImportReview};
  progress("collecting", "started");
  // The old candidate is loaded before any model call. An unknown item_id ends the command here,
  // with nothing changed.
  auto old = import::store::load_candidate(root, item_id);
  if (!old) return fail(import::store::to_app_error(std::move(old).error()));
  progress("structuring", "progress");
  const AiContext ai{provider, model, api_key};
  runtime::Runtime* pool = &ensure_runtime(app.states);
  // The pieces and their pictures out of sight until they take the old
  // candidate's place, all in one step.
  auto staged = [&]() -> Result<std::vector<CandidateQuestion>, AppError> {
    // The pieces are made first because the run is opened with their ids. Each step in this lambda
    // returns early on failure, and the "failed" event is sent in one place after it.
    auto candidates = TRY(as_app_error(import::assets::resplit_candidate(
        pool, root, *old, provider, model, api_key, import::commands::figure_dirs(template_dir, cache_dir))));
    // The old id is named as the one to be replaced, and the old text is the source of the run.
    // Until the publishing below, the old candidate stays in the inbox, so a failure on the way
    // loses nothing.
    auto run = TRY(as_app_error(import::commands::open_staging_run(root, candidates, old->tex, pool, {item_id})));
    // The pictures of the old candidate are brought into the run while the old one is still there;
    // publishing takes it out of the inbox.
    TRY(as_app_error(import::assets::carry_pictures_over(root, *old, candidates, run.pictures())));
    TRY(hints_then_scan(root, search, candidates, ai, progress));
    TRY(as_app_error(import::commands::stage_and_publish(run, candidates, pool)));
    return candidates;
  }();
  if (!staged) {
    progress("staging", "failed");
    return fail(std::move(staged).error());
  }
  import::emit_staged_events_grouped(root, *staged);
  progress("staging", "completed", staged->size());
  return std::move(*staged);
}

Result<CandidateQuestion, AppError> import_check_semantic(const std::string& lib_path, const std::string& item_id,
                                                          const ai::types::Provider& provider,
                                                          const std::string& model,
                                                          const std::optional<std::string>& api_key,
                                                          import::ImportGate& gate) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  // Takes the same gate as the two commands above, so a candidate is not checked while one of them
  // is replacing it. No progress events are sent from here.
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  return import::commands::check_semantic_candidate(root, item_id, provider, model, api_key);
}

}  // namespace

// Each list of names follows the order of the handler's parameters, so the two must be changed
// together. The names are those the caller sends, and may differ from the parameter names:
// "ai_provider" fills provider. The AppHandle parameter has no name in the list.
void register_import_stage_commands(Registry& registry) {
  registry.add("import_stage_text", Mode::Async, {"lib_path", "file_name", "content", "intent", "search"},
               import_stage_text);
  registry.add("import_stage_texts", Mode::Async, {"lib_path", "files", "intent", "search"}, import_stage_texts);
  registry.add("import_stage_files", Mode::Async,
               {"lib_path", "paths", "ai_provider", "ai_model", "ai_api_key", "search"}, import_stage_files);
  registry.add("import_structure", Mode::Async,
               {"lib_path", "content", "ai_provider", "ai_model", "ai_api_key", "template_dir", "cache_dir", "search",
                "gate"},
               import_structure);
  registry.add("import_resplit", Mode::Async,
               {"lib_path", "item_id", "ai_provider", "ai_model", "ai_api_key", "template_dir", "cache_dir", "search",
                "gate"},
               import_resplit);
  registry.add("import_check_semantic", Mode::Async,
               {"lib_path", "item_id", "ai_provider", "ai_model", "ai_api_key", "gate"}, import_check_semantic);
  registry.add("import_ocr_reprocess", Mode::Async,
               {"lib_path", "item_id", "action", "ocr_provider", "ai_provider", "ai_model", "ai_api_key",
                "template_dir", "cache_dir", "search", "gate"},
               import::commands::import_ocr_reprocess);
  // The one command registered here as Sync. It takes neither a library path nor the search state
  // or the gate, since it works from the paths and the model choice alone.
  registry.add("import_estimate_windows", Mode::Sync, {"paths", "ai_provider", "ai_model"},
               [](const std::vector<std::string>& paths, const std::optional<ai::types::Provider>& provider,
                  const std::optional<std::string>& model) -> Result<std::vector<import::commands::FileWindowEstimate>, AppError> {
                 return import::commands::estimate_windows(paths, provider, model);
               });
}

}  // namespace lorvix::commands
