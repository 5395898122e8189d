/*
 * Replaces a staged OCR candidate with newly made ones, either by splitting its stored text again
 * or by sending its page to the OCR service once more. Both ways build the new candidates and
 * their pictures in a staging run, number them and look for duplicates under a short index lock,
 * and then publish them in one step that also retires the old ones. Events go out only after that
 * step, and a failure before it returns early with nothing published. The whole operation runs
 * under the import gate, so it cannot overlap with other work that takes the same gate.
 */
#include "app/import_stage/reprocess.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "app/base/asset_scope.hpp"
#include "app/base/os/file.hpp"
#include "app/import/approve.hpp"
#include "app/import/text/candidate.hpp"
#include "app/import/text/dup_hints.hpp"
#include "app/import/text/expected_count.hpp"
#include "app/import/text/quality.hpp"
#include "app/import_ai/assets.hpp"
#include "app/import_ai/pipeline.hpp"
#include "app/import_ai/verify.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/meta_edit.hpp"
#include "app/import_model/store.hpp"
#include "app/import_stage/semantic.hpp"
#include "app/import_stage/stage.hpp"
#include "app/index/write_lock.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/ai_split.hpp"
#include "app/ocr/checkpoint.hpp"
#include "app/ocr/error.hpp"
#include "app/ocr/recognize.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/ocr_pipeline/provider.hpp"
#include "app/ocr_pipeline/semantic.hpp"
#include "app/ocr_pipeline/stage.hpp"
#include "app/storage/library.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::commands {

namespace {

namespace fs = std::filesystem;
namespace reprocess = ocr::pipeline::reprocess;
using ocr::error::OcrError;
using reprocess::OcrReprocessOutcome;

constexpr std::string_view kLogTarget = "lorvix::ocr::pipeline";
constexpr std::size_t kVerificationBudget = 50;

// `recognize` works in OcrError and `resplit` in AppError; the entry point converts the former at
// the end.
OcrError ocr_failed(std::string text) { return OcrError::of(OcrError::Kind::Failed, std::move(text)); }
AppError ocr_app_error(OcrError e) { return ocr::error::to_app_error(std::move(e)); }

// What both actions need, fixed once at the entry. `pool` is borrowed from the application's state
// and not owned.
struct Request {
  fs::path root;
  std::string item_id;
  std::optional<ocr::types::OcrProvider> ocr_provider;
  AiContext ai;
  std::optional<ai_split::TikzRenderDirs> figures;
  runtime::Runtime* pool = nullptr;
};

// The pending candidates of the page among the staged ones.
std::vector<CandidateQuestion> page_group(std::span<const CandidateQuestion> staged, const OcrCandidateMeta& origin) {
  // Only pending candidates count as the page's group, so one marked failed is not replaced along
  // with it.
  std::vector<CandidateQuestion> pending;
  std::ranges::copy_if(staged, std::back_inserter(pending), [](const auto& c) { return c.status == "pending"; });
  return reprocess::find_sibling_candidates(std::move(pending), origin.job_id, origin.page_index);
}

// Null when no index is loaded. The pointer is good only while the guard is held.
index::Index* loaded(SearchState::Guard& guard) { return guard->has_value() ? &**guard : nullptr; }

// The review keys of the questions approved for review, when the loaded
// index is this library's.
Result<std::vector<std::string>, std::string> review_keys(const fs::path& root, index::Index* idx) {
  // With no index, or one loaded for another library, the list stays empty and that is no error:
  // keys from another library say nothing about this one's pages.
  std::vector<std::string> keys;
  if (!idx || !index::check_loaded_root(root, *idx)) return keys;
  // A failed query stops the work, since going on without these keys could give a question an
  // index already in use.
  auto tagged = idx->questions_with_tag(meta_edit::kReviewTag);
  if (!tagged) return fail("读取待复核题目失败：" + tagged.error().message);
  for (const auto& [qid, raw] : *tagged)
    if (auto key = approve::parse_ocr_import_key(raw)) keys.push_back(std::move(*key));
  return keys;
}

// Under one brief hold of the index: the new candidates numbered on their
// page (when they have one) past every index in use, then their duplicate
// hints. `staged` is the staging folder as listed before the AI calls.
Result<void, std::string> number_and_hint(const Request& r, SearchState& search,
                                          std::vector<CandidateQuestion>& candidates,
                                          const std::optional<OcrCandidateMeta>& page, std::uint32_t first,
                                          std::span<const CandidateQuestion> staged,
                                          std::span<const std::string> replaced) {
  // Held until the return, so numbering and hints see the same index. The slow AI steps stay in
  // the callers, outside this lock.
  auto guard = sync_util::lock_or_report(search.index);
  if (!guard) return fail("获取题库索引锁失败：" + guard.error().to_string());
  index::Index* idx = loaded(*guard);
  // A candidate without a link to an OCR page has nothing to be numbered on, but still gets its
  // hints.
  if (page) {
    const auto keys = TRY(review_keys(r.root, idx));
    const auto in_use = reprocess::indices_in_use(staged, keys, page->job_id, page->page_index, replaced);
    reprocess::number_on_page(candidates, *page, first, in_use);
  }
  // `idx` may be null here, when no index is loaded.
  fill_local_duplicate_hints(idx, candidates);
  return {};
}

// ---- resplit ----

Result<OcrReprocessOutcome, AppError> resplit(const Request& r, SearchState& search) {
  auto old = store::load_candidate(r.root, r.item_id);
  if (!old) return fail(store::to_app_error(std::move(old).error()));
  // Not a code the command layer knows: E-CMD-IO with the whole text.
  if (old->source_type != "ocr") return fail(AppError::io("E-CMD-OCR-UNIMPLEMENTED: 只有 OCR 候选支持这个操作"));
  // The AI call comes first: if it fails, no staging run has been opened yet.
  std::vector<CandidateQuestion> candidates =
      TRY(as_app_error(assets::resplit_candidate(r.pool, r.root, *old, r.ai.provider, r.ai.model, r.ai.api_key, r.figures)));
  // The pieces and their pictures out of sight until they take the old
  // candidate's place, all in one step.
  auto run = TRY(as_app_error(open_staging_run(r.root, candidates, old->tex, r.pool, {r.item_id})));
  // The pictures go into the run and not into the visible folders, so the pieces appear together
  // with them.
  TRY(as_app_error(assets::carry_pictures_over(r.root, *old, candidates, run.pictures())));

  std::vector<CandidateQuestion> staged;
  std::uint32_t first = 0;
  // Without page data `staged` stays empty and `first` stays 0; both serve only the numbering,
  // which is then skipped.
  if (old->ocr) {
    auto listed = store::list_inbox_candidates(r.root);
    if (!listed) return fail(store::to_app_error(std::move(listed).error()));
    staged = std::move(*listed);
    first = reprocess::next_question_index(page_group(staged, *old->ocr), r.item_id);
  }
  // Only this one candidate is replaced. Its siblings on the page stay, so the pieces must be
  // numbered around them.
  const std::vector<std::string> old_ids{r.item_id};
  if (auto hinted = number_and_hint(r, search, candidates, old->ocr, first, staged, old_ids); !hinted)
    return fail(AppError::io(std::move(hinted).error()));
  // Runs after number_and_hint has returned and given up the index lock.
  fill_semantic_duplicate_flags_nonblocking(r.root, search, candidates, r.ai);

  // Must come before the events: a listener told earlier could look for candidates that are not
  // there yet.
  TRY(as_app_error(stage_and_publish(run, candidates, r.pool)));
  emit_staged_events_grouped(r.root, candidates);
  // The empty second member says that no sibling was removed.
  return OcrReprocessOutcome{std::move(candidates), {}};
}

// ---- recognize ----

// The job's copy of the source, only when it lies in the library's snapshot
// folder: the path comes from a database file, and whatever it names is
// uploaded to the OCR service.
Result<fs::path, OcrError> snapshot_of(const fs::path& root, const std::string& snapshot_ref) {
  // Both paths are resolved to real ones before they are compared. A reference such as
  // `.snapshots/../c1/candidate.json`, or a link in the snapshot folder that leads elsewhere,
  // resolves to a place outside and is refused.
  std::error_code ec;
  const fs::path dir = fs::canonical(root / store::kStagingDir / store::kSnapshotsDir, ec);
  if (ec) return fail(ocr_failed(fmt::format("OCR 源文件快照目录不可用：{}", ec.message())));
  const fs::path file = fs::canonical(fs::path(snapshot_ref), ec);
  if (ec) return fail(ocr_failed(fmt::format("OCR 源文件快照不可用：{}：{}", snapshot_ref, ec.message())));
  // The folder itself is no source file, so equality is refused as well.
  if (file == dir || !asset_scope::is_within(file, dir))
    return fail(ocr_failed(fmt::format("OCR job 的源文件快照不在题库暂存目录内，拒绝上传：{}", snapshot_ref)));
  // Returns the resolved path, so the upload uses the same path that was checked.
  return file;
}

// `fallback` is true when `text` is the placeholder and not the library's own subject.
struct Subject {
  std::string text;
  bool fallback = false;
};

// A library marker that cannot be read does not end the recognition; it leaves a warning and the
// placeholder subject.
Subject default_subject(const fs::path& root) {
  auto marker = library::read_library(root);
  if (marker) return {marker->subject, false};
  log::warn(kLogTarget, "[ocr::pipeline] 读库默认学科失败，subject 兜底为「待定」：" + marker.error().text());
  return {std::string(ai_split::kSubjectPlaceholder), true};
}

Result<OcrReprocessOutcome, OcrError> recognize(const Request& r, SearchState& search) {
  auto old = store::load_candidate(r.root, r.item_id);
  if (!old) return fail(ocr_failed(old.error().message()));
  if (old->source_type != "ocr") return fail(ocr_failed("只有 OCR 来源的候选支持重新识别"));
  if (!old->ocr)
    return fail(ocr_failed(
        "该候选缺少 OCR job 关联（可能是导入时快照/job 写入失败的历史候选），无法重新识别，请直接编辑正文或删除后重新导入"));
  // Refers into `old`, which therefore has to stay alive and unmoved to the end.
  const OcrCandidateMeta& origin = *old->ocr;

  // Declared outside the block so that the job store is closed at its end and not kept open
  // through the slow OCR and AI calls.
  ocr::jobs::OcrJob job;
  {
    auto opened = ocr::jobs::OcrJobStore::open(r.root);
    if (!opened) return fail(ocr_failed(opened.error().message()));
    auto loaded_job = opened->load_job(origin.job_id);
    if (!loaded_job) return fail(ocr_failed(loaded_job.error().message()));
    // Two levels: the outer result says whether the store could be read, the inner one whether the
    // job exists.
    if (!*loaded_job) return fail(ocr_failed("找不到 OCR job：" + origin.job_id));
    job = std::move(**loaded_job);
  }

  // One listing serves both the group to replace and the later numbering, so the two agree on what
  // was staged.
  auto listed = store::list_inbox_candidates(r.root);
  if (!listed) return fail(ocr_failed(listed.error().message()));
  const std::vector<CandidateQuestion> staged = std::move(*listed);
  std::vector<std::string> group;
  for (const auto& c : page_group(staged, origin)) group.push_back(c.item_id);

  // A provider chosen by the caller wins. Otherwise one is picked from those already tried on this
  // page and the one the job used.
  const ocr::types::OcrProvider provider =
      r.ocr_provider ? *r.ocr_provider
                     : TRY(ocr::pipeline::provider::auto_pick_ocr_provider(r.root, origin.tried_providers,
                                                                          job.provider_ident));

  // Has to pass before the request is built, since the request uploads this file.
  const fs::path source = TRY(snapshot_of(r.root, job.snapshot_ref));
  ocr::recognize::OcrRecognizeRequest request{.page_range = std::nullopt, .path = source};
  // `page_index` counts from 0 and the range from 1 with both ends included: index 2 asks for
  // pages 3 to 3. A single-page source is sent without a range.
  if (job.total_pages > 1) request.page_range = std::pair(origin.page_index + 1, origin.page_index + 1);

  auto adapter = TRY(ocr::pipeline::provider::build_adapter(r.root, provider));
  const auto key = ocr::pipeline::provider::resolve_ocr_key(provider, std::nullopt);
  // Checked before recognition, because the request to this endpoint may carry the key.
  if (auto guarded = ocr::pipeline::provider::guard_custom_endpoint(
          provider, adapter, key ? std::optional<std::string_view>(*key) : std::nullopt);
      !guarded)
    return fail(ocr_failed(std::move(guarded).error().text));
  const auto recognised = TRY(ocr::recognize::recognize(adapter, request, key));

  const std::string cleaned = quality::clean_import_text(recognised.full_text);
  // Stops here, before any AI splitting is paid for, when cleaning leaves nothing but white space.
  if (utf8::trim(cleaned).empty()) return fail(ocr_failed("OCR 文本清洗后为空，请检查原始文件或更换 OCR provider"));
  const auto expected = expected_count::expected_question_count_in_window(cleaned);
  auto split = TRY(ocr::ai_split::split_multi_with_ai_expected_count(r.root, cleaned, expected, r.ai.provider,
                                                                      r.ai.model, r.ai.api_key));
  if (split.results.empty())
    return fail(ocr_failed("重新识别未能拆分出任何题目，请检查图片内容或更换 OCR provider"));

  const Subject subject = default_subject(r.root);
  const auto images = reprocess::recognised_images(recognised.images);
  OcrCandidateMeta page{.job_id = origin.job_id, .page_index = origin.page_index, .tried_providers = origin.tried_providers};
  // The provider used now is remembered for the next automatic pick, and listed once even if it
  // was tried before.
  if (std::ranges::find(page.tried_providers, provider) == page.tried_providers.end())
    page.tried_providers.push_back(provider);

  std::vector<CandidateQuestion> candidates;
  ocr::pipeline::stage::ImageRefs refs;
  for (const auto& s : split.results) {
    auto built = candidate::candidate_from_split(s, "ocr", old->source_ref, subject.text, subject.fallback,
                                                 std::nullopt, images);
    // The id is read here because the next line moves the candidate away.
    if (!built.staged_names.empty()) refs.emplace_back(built.candidate.item_id, std::move(built.staged_names));
    candidates.push_back(std::move(built.candidate));
  }
  // A provisional numbering from 0 that gives each candidate its page data for the steps below.
  // number_and_hint numbers them again, past the indices in use.
  reprocess::number_on_page(candidates, page, 0, {});
  // The page's new candidates and their pictures out of sight until they
  // take the place of its old ones, all in one step.
  auto run = open_staging_run(r.root, candidates, cleaned, r.pool, group);
  if (!run) return fail(ocr_failed(run.error().text()));
  // A picture that cannot be staged does not end the run; the candidates get a note about it
  // instead.
  const auto unstaged = ocr::pipeline::stage::stage_candidate_images(run->pictures(), refs, recognised.images);
  ocr::pipeline::stage::apply_staging_failure_notes(candidates, unstaged);
  ocr::pipeline::semantic::apply_automatic_semantic_flags(
      candidates, ocr::pipeline::semantic::AiContext{r.root, r.ai.provider, r.ai.model, r.ai.api_key});
  // Starts afresh for each recognition.
  std::size_t budget = kVerificationBudget;
  verify::verify_candidates_with_remaining_budget(r.pool, r.root, candidates, r.ai.provider, r.ai.model, r.ai.api_key,
                                                  budget);

  // Comes after the OCR and AI work, so the index is locked only briefly. The whole group is
  // passed as replaced, not just the chosen candidate.
  if (auto hinted = number_and_hint(r, search, candidates, page, 0, staged, group); !hinted)
    return fail(ocr_failed(hinted.error()));
  fill_semantic_duplicate_flags_nonblocking(r.root, search, candidates, r.ai);

  auto removed = reprocess::removed_sibling_ids(group, r.item_id);
  if (auto shown = stage_and_publish(*run, candidates, r.pool); !shown) return fail(ocr_failed(shown.error().text()));
  emit_staged_events_grouped(r.root, candidates);

  // Best effort: the candidates are already published, so failing to read the source or save the
  // cache must not turn the result into an error.
  if (auto bytes = os::read_regular_file(source))
    (void)ocr::checkpoint::save_source_cache(
        r.root, ocr::checkpoint::ImageExactCache::make(ocr::checkpoint::source_hash(*bytes), job.snapshot_ref));
  return OcrReprocessOutcome{std::move(candidates), std::move(removed)};
}

}  // namespace

// Each request is served under the gate from here to the return, network calls included.
Result<OcrReprocessOutcome, AppError> import_ocr_reprocess(
    const std::string& lib_path, const std::string& item_id, const std::string& action,
    const std::optional<ocr::types::OcrProvider>& ocr_provider, const ai::types::Provider& ai_provider,
    const std::string& ai_model, const std::optional<std::string>& ai_api_key,
    const std::optional<std::string>& template_dir, const std::optional<std::string>& cache_dir, SearchState& search,
    ImportGate& gate, lorvix::commands::AppHandle& app) {
  // Fails before the gate is taken when the library cannot be written.
  const Request r{.root = TRY(writable_library_root(lib_path)),
                  .item_id = item_id,
                  .ocr_provider = ocr_provider,
                  .ai = AiContext{ai_provider, ai_model, ai_api_key},
                  .figures = figure_dirs(template_dir, cache_dir),
                  .pool = &lorvix::commands::ensure_runtime(app.states)};
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  if (action == "resplit") return resplit(r, search);
  if (action == "recognize") {
    auto done = recognize(r, search);
    if (!done) return fail(ocr_app_error(std::move(done.error())));
    return std::move(*done);
  }
  // An unknown action ends here without having read or changed a candidate.
  return fail(AppError::io("E-CMD-OCR-UNIMPLEMENTED: OCR 重处理参数非法"));
}

}  // namespace lorvix::import::commands
