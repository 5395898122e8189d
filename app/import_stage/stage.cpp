/*
 * Turns one text into candidate questions and hands them to the staging store. A text that holds
 * the structured marker is parsed; other text goes to the model, or is kept whole in one
 * placeholder when there is no AI context or the model call fails. The caller then opens a run
 * with the ids of the prepared candidates, lets the duplicate hints and flags be written into
 * them, and stages and publishes last; stage_whole does the store steps in one call. The
 * ai_structured flag links the two halves: it decides the source type suffix in the preparation
 * and the embedding scan in the finish.
 */
#include "app/import_stage/stage.hpp"

#include <fmt/format.h>

#include "app/import_stage/semantic.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/text/dup_hints.hpp"
#include "app/import/text/lint_snapshot.hpp"
#include "app/import/text/parse.hpp"
#include "app/import/text/quality.hpp"
#include "app/import_ai/pipeline.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/detect.hpp"
#include "app/import_model/meta_edit.hpp"
#include "app/import_model/store.hpp"
#include "app/logging/log.hpp"
#include "app/storage/library.hpp"
#include "core/base/sha256.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::commands {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import";

void report(const ProgressFn& progress, std::string_view stage) {
  if (progress) progress(stage);
}

// A structured text without a META block of its own takes the library's
// subject wherever the parser left none (or the template's "TODO").
Result<void, CodedError> fill_library_subject(const fs::path& root, std::vector<CandidateQuestion>& candidates) {
  auto marker = library::read_library(root);
  // A library marker that cannot be read is no failure here: the candidates go on with whatever
  // subject the parser gave them.
  if (!marker) return {};
  const std::string quoted = detect::quote_list_item(marker->subject);
  for (CandidateQuestion& c : candidates) {
    if (c.subject && *c.subject != "TODO") continue;
    auto edited = meta_edit::set_meta_field(c.tex, "subject", quoted);
    // One failed edit fails the whole preparation. Candidates edited before it are dropped with
    // the rest, because prepare_structured returns the error instead of its list.
    if (!edited) return fail(edited.error().coded());
    c.tex = std::move(*edited);
    c.subject = marker->subject;
    // The lint result belongs to one exact text, so it is taken again after the edit; the earlier
    // one describes the text without the new subject field.
    c.lint = lint_snapshot(c.tex);
  }
  return {};
}

Result<PreparedTextCandidates, CodedError> prepare_structured(const fs::path& root, std::string_view file_name,
                                                              std::string_view source, const ProgressFn& progress) {
  report(progress, "validating");
  auto parsed = parse::parse_structured(source, file_name);
  if (!parsed) return fail(parsed.error().coded());
  PreparedTextCandidates out{.candidates = std::move(*parsed), .window_sources = std::nullopt, .ai_structured = false};
  // The test runs once on the whole source, not on each candidate: when it reports an opened META
  // block, no candidate takes the library's subject, even one that the parser left without any.
  if (!meta::parse_meta(source).opened) TRY(fill_library_subject(root, out.candidates));
  return out;
}

Result<PreparedTextCandidates, CodedError> prepare_unstructured(runtime::Runtime* pool, const fs::path& root,
                                                                std::string_view file_name, std::string_view source,
                                                                const std::optional<AiContext>& ai,
                                                                const ProgressFn& progress) {
  // The cleaned text serves only to count the windows. The structuring call and the placeholders
  // below both get the source as it came in.
  const std::string cleaned = quality::clean_import_text(source);
  // The count and the limit must come from the same side: both from the provider and model, or
  // both from the defaults. Without AI the default limit still applies, so an overlong text is
  // refused there too and does not become a placeholder.
  const std::size_t windows = ai ? ai_split::select_import_windows(cleaned, ai->provider, ai->model).size()
                                 : ai_split::default_import_windows(cleaned).size();
  const std::size_t limit = ai ? ai_split::window_limit_for(ai->provider, ai->model) : ai_split::kDefaultWindowLimit;
  // A count equal to the limit passes: with a limit of 8, a text of 8 windows goes on and one of 9
  // is refused before any model call is made from here.
  if (windows > limit)
    return fail(CodedError::colon(
        "E-CMD-IMPORT-PARSE",
        fmt::format("预计需要 {} 次 AI 调用，超过单次导入上限（{} 次），请手动拆成多个文件后重新导入", windows, limit)));
  const std::string subject = library_subject_or_default(root);
  PreparedTextCandidates out;
  // Without AI the result is a single candidate holding the raw source, and ai_structured stays
  // false, which later keeps the embedding scan from running.
  if (!ai) {
    report(progress, "structuring");
    out.candidates.push_back(placeholder_candidate(source, file_name, kNoAiNote, subject));
    return out;
  }
  auto structured = ai_split::structure_text_to_candidates_with_warning_mode(
      pool, root, source, file_name, ai->provider, ai->model, ai->api_key, false, false, std::nullopt, progress);
  if (structured) {
    out.candidates = std::move(structured->candidates);
    out.window_sources = std::move(structured->window_sources);
    // Set on this path alone, so it tells model output apart from parsed text and from both kinds
    // of placeholder.
    out.ai_structured = true;
    return out;
  }
  // The failure is logged and written into the note of the placeholder, not returned: the caller
  // sees a success with one candidate, and the reviewer still has the text to retry from.
  const std::string why = structured.error().message();
  log::warn(kLogTarget, "[import stage] AI 结构化调用失败，退回占位候选：" + why, {{"file_path", std::string(file_name)}});
  out.candidates.push_back(placeholder_candidate(
      source, file_name,
      fmt::format("AI 结构化失败（{}），已保留原文候选，请到收件箱选中此题点击「重新整理结构」重试", why), subject));
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const StageFailure& f) {
  j = nlohmann::ordered_json::object();
  j["file"] = f.file;
  j["error"] = f.error;
}

void to_json(nlohmann::ordered_json& j, const StageFilesOutcome& o) {
  j = nlohmann::ordered_json::object();
  // Both arrays are created before their loops, so an empty list is written as [] and its key does
  // not go missing.
  j["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : o.candidates) j["candidates"].push_back(c);
  j["failures"] = nlohmann::ordered_json::array();
  for (const auto& f : o.failures) j["failures"].push_back(f);
}

bool is_structured_text(std::string_view text) {
  // Blanking comes before the search so that a marker behind a "%" does not count: a text whose
  // one \begin{question} is commented out takes the unstructured path.
  return parser::blank_comments(text).find(kStructuredMarker) != std::string::npos;
}

std::optional<ai_split::TikzRenderDirs> figure_dirs(const std::optional<std::string>& template_dir,
                                                    const std::optional<std::string>& cache_dir) {
  if (!template_dir && !cache_dir) return std::nullopt;
  return ai_split::TikzRenderDirs{template_dir.value_or(""), cache_dir.value_or("")};
}

std::string library_subject_or_default(const fs::path& root) {
  auto marker = library::read_library(root);
  return marker ? marker->subject : std::string(ai_split::kSubjectPlaceholder);
}

CandidateQuestion placeholder_candidate(std::string_view source, std::string_view file_name, std::string_view note,
                                        std::string_view subject) {
  CandidateQuestion c;
  c.item_id = ulid::issue(false);
  c.tex = std::string(source);
  c.subject = std::string(subject);
  // Zero confidence marks a text that nothing has structured yet; the note says why.
  c.confidence = 0.0;
  // Placeholders carry this type even when no model ran. A source type override in the preparation
  // replaces it.
  c.source_type = "text-ai";
  c.source_ref = std::string(file_name);
  c.status = "pending";
  c.created_at = now_rfc3339();
  c.note = std::string(note);
  c.lint = lint_snapshot(source);
  return c;
}

Result<PreparedTextCandidates, CodedError> prepare_text_candidates_with_progress(
    runtime::Runtime* pool, const fs::path& root, std::string_view file_name, std::string_view source,
    const std::optional<std::string>& source_type_override, const std::optional<AiContext>& ai,
    const ProgressFn& progress) {
  auto prepared = is_structured_text(source) ? prepare_structured(root, file_name, source, progress)
                                             : prepare_unstructured(pool, root, file_name, source, ai, progress);
  if (!prepared) return fail(std::move(prepared).error());
  PreparedTextCandidates out = std::move(*prepared);
  if (source_type_override) {
    // With an override of "web", model output becomes "web-ai", while parsed text and placeholders
    // become plain "web". Without an override the types set earlier stay.
    const std::string type = out.ai_structured ? *source_type_override + "-ai" : *source_type_override;
    for (CandidateQuestion& c : out.candidates) c.source_type = type;
  }
  return out;
}

namespace {

store::HiddenStaging::Options run_options(std::string_view source, runtime::Runtime* pool,
                                          std::vector<std::string> replaces = {}) {
  // The hash is taken over the source the caller passes, not over the candidates, so the same
  // input gives the same hash however it was split.
  return {.source_hash = sha256::hex(source), .replaces = std::move(replaces), .pool = pool};
}

}  // namespace

Result<store::HiddenStaging, CodedError> open_staging_run(const fs::path& root,
                                                          std::span<const CandidateQuestion> candidates,
                                                          std::string_view source, runtime::Runtime* pool,
                                                          std::vector<std::string> replaces) {
  // The run is opened with the ids the candidates have at this moment, so they must have their
  // final ids, and the list must be complete, before this call.
  auto run = store::HiddenStaging::open(root, store::ids_of(candidates), run_options(source, pool, std::move(replaces)));
  if (!run) return fail(CodedError::plain(run.error().message()));
  return std::move(*run);
}

Result<void, CodedError> stage_and_publish(store::HiddenStaging& run, std::span<CandidateQuestion> candidates,
                                           runtime::Runtime* pool) {
  // The lambda gives TRY a place to return to, so that a failure of either step is turned into a
  // coded error once, below. A failed stage returns before publish, and nothing is shown.
  auto shown = [&]() -> store::StoreResult<> {
    TRY(run.stage(candidates, pool));
    return run.publish();
  }();
  if (!shown) return fail(CodedError::plain(shown.error().message()));
  return {};
}

Result<void, CodedError> stage_whole(const fs::path& root, std::span<CandidateQuestion> candidates,
                                     std::string_view source, runtime::Runtime* pool) {
  if (auto shown = store::stage_all(root, candidates, run_options(source, pool)); !shown)
    return fail(CodedError::plain(shown.error().message()));
  return {};
}

Result<void, CodedError> finalize_text_candidates_with_progress(const fs::path& root, index::Index* idx,
                                                                PreparedTextCandidates& prepared,
                                                                const std::optional<AiContext>& ai,
                                                                const ProgressFn& progress, store::HiddenStaging& run,
                                                                runtime::Runtime* pool) {
  report(progress, "deduplicating");
  fill_local_duplicate_hints(idx, prepared.candidates);
  // Parsed text and placeholders skip the scan even when an AI context is given. Hints and flags
  // have to be in the candidates before the staging below, which takes them as they are then.
  if (ai && prepared.ai_structured) fill_semantic_duplicate_flags_on_index(root, idx, prepared.candidates, *ai);
  report(progress, "staging");
  return stage_and_publish(run, prepared.candidates, pool);
}

}  // namespace lorvix::import::commands
