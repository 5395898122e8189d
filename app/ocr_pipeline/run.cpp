// The run: preparation up to the planned groups, the runner lease, the
// over-budget pages, the group loop with its decision to go on after an AI
// split failure, and the end of the run with its source checkpoint.
#include "app/ocr_pipeline/run.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/import_model/store.hpp"
#include "app/index/index.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/checkpoint.hpp"
#include "app/ocr/page_cache.hpp"
#include "app/ocr_pipeline/group.hpp"
#include "app/ocr_pipeline/stage.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ocr::pipeline {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ocr::pipeline";
// This code is put at the front of the message in the three cases where a job cannot be continued
// with its cached pages: another provider, another page count, or a page cache that fails to load.
constexpr std::string_view kReocrRequired = "E-CMD-OCR-REOCR-REQUIRED";

// Provider-level AI failures: the next group would meet them too.
constexpr std::string_view kStoppingAiCodes[] = {
    "E-EXT-AI-401",     "E-EXT-AI-429",      "E-EXT-AI-500",      "E-EXT-AI-QUOTA",
    "E-EXT-AI-TIMEOUT", "E-EXT-AI-NETWORK", "E-EXT-AI-DISABLED", "E-EXT-AI-ENDPOINT_CHANGED"};

using plan::failed;
namespace fs = std::filesystem;

// Only the message text of a job store error is carried over into the pipeline's own error.
AppError job_error(const jobs::JobError& e) { return failed(e.message()); }

// Yields a plain name to store the snapshot under. A path ending in a slash has an empty file
// name, and "." or ".." would point at a directory, so these, like names that are not valid UTF-8,
// become "source".
std::string snapshot_file_name(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !utf8::is_valid(text)) return "source";
  return text;
}

// One read into a buffer of the file's size: the source may be large.
Result<std::string, AppError> read_source(const fs::path& path) {
  auto bytes = os::read_regular_file(path);
  if (!bytes) return fail(failed(fmt::format("读文件失败：{}", bytes.error().message)));
  return std::move(*bytes);
}

// Decides whether a failed group costs only its own pages. It takes both an AI split failure and a
// cause outside the list above: a cause of E-EXT-AI-429 ends the run, while one that is not listed
// lets the next group try. An error marked ends_run stops in every case.
bool run_goes_on(const plan::GroupError& e) {
  if (e.ends_run || e.error.code() != "E-CMD-OCR-AI_SPLIT") return false;
  return std::ranges::none_of(kStoppingAiCodes, [&](std::string_view code) { return e.cause_code == code; });
}

struct Prepared {
  std::optional<plan::PagedOcrPlan> plan;  // none: already imported
  std::uint32_t source_page_count = 0;
};

// Brings the source to the point where groups can be worked: hash, job, process lock, recognised
// document, planned groups. It returns without a plan when the source was finished by an earlier
// run. The steps depend on their order, since each failure should leave as little behind as
// possible and a later step uses what an earlier one produced.
Result<Prepared, AppError> prepare(const OcrPipelineInput& input, PoisonMutex<>* gate,
                                   const plan::StageCallback& progress) {
  if (progress) progress("extracting");
  const fs::path source = input.file_path;
  const fs::path root = input.lib_path;
  // The hash, the page count and the snapshot all come from this one buffer, so they describe the
  // same content even if the file changes during the run.
  const std::string bytes = TRY(read_source(source));
  const std::string hash = checkpoint::source_hash(bytes);
  auto counted = recognize::source_page_count_from_bytes(source, bytes);
  if (!counted) return fail(error::to_app_error(std::move(counted.error())));
  const std::uint32_t page_count = *counted;

  auto opened = jobs::OcrJobStore::open(root);
  if (!opened) return fail(job_error(opened.error()));
  auto& store = *opened;
  auto unfinished = jobs::find_unfinished_job(store.connection(), hash);
  if (!unfinished) return fail(job_error(unfinished.error()));
  // An unfinished job takes precedence over the source cache: the cache is consulted only when
  // there is no such job, so interrupted work is resumed and not taken as done.
  if (!*unfinished) {
    auto cached = checkpoint::load_source_cache(root, hash);
    if (!cached) return fail(AppError::from(std::move(cached).error()));
    // This return comes before the budget check, the snapshot and the job, so importing a finished
    // source again touches none of them.
    if (*cached) return Prepared{std::nullopt, page_count};
  }

  // The range is checked before the snapshot and the job are written, so a refused budget leaves
  // neither behind. It is checked on a resume too, although the value is handed over below only
  // when a job is created.
  const std::uint32_t budget = input.max_ai_windows.value_or(kDefaultAiWindows);
  if (budget < 1 || budget > jobs::kMaxAiWindowBudget)
    return fail(failed(fmt::format("AI 窗口预算必须在 1–{} 之间，收到 {}", jobs::kMaxAiWindowBudget, budget)));

  // Saved before the job exists because a new job records the snapshot's path.
  auto snapshot = import::store::save_snapshot(root, hash, snapshot_file_name(source), bytes);
  if (!snapshot) return fail(failed(snapshot.error().message()));

  jobs::OcrJob job;
  // Whichever branch supplies the job, it goes through the provider and page count checks that
  // follow.
  if (*unfinished) {
    job = std::move(**unfinished);
  } else {
    auto created = store.create_or_resume_with_budget(
        jobs::NewOcrJob{.document_hash = hash,
                        .snapshot_ref = utf8::to_valid_lossy(snapshot->string()),
                        .provider_ident = input.ocr_provider.ident(),
                        .total_pages = page_count},
        budget);
    if (!created) return fail(job_error(created.error()));
    job = std::move(*created);
  }
  const std::string ident = input.ocr_provider.ident();
  // A job keeps the provider it was started with. Its page cache is loaded under that provider's
  // ident, so going on with another one would mix pages recognised by two services in one
  // document.
  if (job.provider_ident != ident)
    return fail(failed(fmt::format("{}: 已有未完成 OCR job 使用 provider {}，当前选择 {}；请在恢复页显式重新 OCR，不能混用页缓存",
                                   kReocrRequired, job.provider_ident, ident)));
  if (job.total_pages != page_count)
    return fail(failed(fmt::format("{}: job 记录 {} 页、当前源文件 {} 页，需重新 OCR", kReocrRequired, job.total_pages,
                                   page_count)));

  // The lock has to be taken before leases are reclaimed, as the reclaim takes it as an argument.
  // It then moves into the plan and is held for as long as the plan lives.
  auto lock = TRY(plan::acquire_job_process_lock(root, job.job_id));
  const std::int64_t now = TRY(paged_now_epoch());
  // Pages a dead process left in processing would otherwise still look leased, and planning would
  // pass them over.
  if (auto reclaimed = store.reclaim_orphaned_leases(lock, now); !reclaimed) return fail(job_error(reclaimed.error()));

  auto loaded = page_cache::load_complete(root, job.job_id, hash, job.provider_ident, page_count);
  if (!loaded) return fail(failed(fmt::format("{}: {}", kReocrRequired, loaded.error().text())));
  page_cache::CachedOcrDocument document;
  // A complete cached document skips recognition altogether. An absent one is recognised now,
  // whereas a load error has already been returned above and is not answered with a silent new
  // recognition.
  if (*loaded)
    document = std::move(**loaded);
  else
    document = TRY(plan::recognize_and_cache_complete_document(input, root, store, job, hash, page_count, progress));

  // The clock is read again because recognition may have taken long; the earlier time would be
  // stale for planning.
  const std::int64_t later = TRY(paged_now_epoch());
  // Only pages that are still unresolved are planned, so a resumed job does not repeat its
  // finished groups.
  auto unresolved = store.unresolved_pages(job.job_id);
  if (!unresolved) return fail(job_error(unresolved.error()));
  auto planning = TRY(plan::plan_page_groups(document.pages, *unresolved, later, input.ai_provider, input.ai_model));
  // Built from all pages of the document, not just the unresolved ones, so that a resumed run
  // still has answers printed on pages finished earlier.
  auto answer_key = plan::build_answer_key(document.pages);

  // The job, the lock and the document are moved in last, after planning and the answer key have
  // been derived from the document's pages. The gate is a borrowed pointer and may be null.
  return Prepared{plan::PagedOcrPlan{.root = root,
                                     .source_path = source,
                                     .document_hash = hash,
                                     .ai_provider = input.ai_provider,
                                     .ai_model = input.ai_model,
                                     .ai_key = input.ai_api_key,
                                     .ocr_provider = input.ocr_provider,
                                     .job = std::move(job),
                                     .process_lock = std::move(lock),
                                     .document = std::move(document),
                                     .planning = std::move(planning),
                                     .answer_key = std::move(answer_key),
                                     .import_gate = gate},
                  page_count};
}

// Both page counts are filled in, but candidates and content pages stay empty: a finished source
// of 12 pages reports 12 and 12 with nothing new to show.
OcrPipelineResult already_imported(std::uint32_t page_count) {
  OcrPipelineResult r;
  r.ocr_pages = page_count;
  r.source_page_count = page_count;
  return r;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OcrPipelineResult& r) {
  // Made an array explicitly, so that an empty result is written as [] and not as null.
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const auto& c : r.candidates) candidates.push_back(c);
  nlohmann::ordered_json pairing;
  to_json(pairing, r.answer_pairing);
  j = nlohmann::ordered_json{{"candidates", std::move(candidates)},
                             {"dedupHits", r.dedup_hits},
                             {"ocrPages", r.ocr_pages},
                             {"sourcePageCount", r.source_page_count},
                             {"contentPageIndices", r.content_page_indices},
                             {"lowQualityCount", r.low_quality_count},
                             {"failedPageCount", r.failed_page_count},
                             {"answerPairing", std::move(pairing)}};
}

Result<std::int64_t, AppError> paged_now_epoch() {
  auto now = jobs::current_epoch();
  if (!now) return fail(failed(now.error().message()));
  return *now;
}

// Works the planned groups one after another under a single runner lease. Success may be partial:
// failed groups show up in the failed page count, and an error is returned only if the run had to
// stop, if nothing but failures came out of it, or if pages are held by another worker.
Result<OcrPipelineResult, AppError> run_paged_ocr_pipeline_impl_with_progress(
    const OcrPipelineInput& input, semantic::IndexState& index_state, PoisonMutex<>* import_gate,
    const plan::StageCallback& progress) {
  auto prepared = TRY(prepare(input, import_gate, progress));
  if (!prepared.plan) return already_imported(prepared.source_page_count);
  // The plan is only referenced here; "prepared" owns it, process lock included, and has to live
  // until the function returns.
  const plan::PagedOcrPlan& plan = *prepared.plan;
  const std::string& job_id = plan.job.job_id;

  auto opened = jobs::OcrJobStore::open(plan.root);
  if (!opened) return fail(job_error(opened.error()));
  auto& store = *opened;
  const std::int64_t now = TRY(paged_now_epoch());
  // There are three outcomes: a database error, no token because another runner holds the job, or
  // a token that identifies this run.
  auto token = store.claim_paged_runner(job_id, now);
  if (!token) return fail(failed("OCR job 数据库操作失败：" + token.error().message()));
  if (!*token) return fail(failed(std::string(plan::kRunnerLeaseBusy)));
  // Declared after the store, so on every return it is destroyed while the store still exists.
  plan::PagedRunnerLeaseGuard lease(store, job_id, **token);

  // Pages this run marked failed: counted as failed and left out of the
  // content pages, whichever step failed them.
  std::set<std::uint32_t> failed_pages;
  // Pages are marked one by one, so a page claimed by another worker does not keep the rest from
  // being marked. Such a page keeps that worker's record and is not counted as failed here.
  for (const auto& page : plan.planning.over_budget) {
    const std::uint32_t one[] = {page.page_index};
    const bool marked = TRY(stage::fail_planned_pages_if_claimable(
        store, job_id, one,
        fmt::format("第 {} 页预计需要 {} 个结构化窗口，超过单页 {} 窗上限；其它页可继续处理，缓存已保留",
                    page.page_index + 1, page.windows, plan::kMaxGroupWindows)));
    if (marked)
      failed_pages.insert(page.page_index);
    else
      log::warn(kLogTarget, fmt::format("[ocr::pipeline] 超限页 {} 已被另一个 worker 领取，本 worker 不覆盖其 checkpoint",
                                        page.page_index + 1));
  }

  const auto& groups = plan.planning.groups;
  const std::size_t leased = plan.planning.leased_pages.size();
  // Nothing is left for this run except what others hold, so it reports that and does no AI work.
  // With no leased pages either, the run falls through to the closing check below.
  if (groups.empty() && plan.planning.over_budget.empty() && leased > 0)
    return fail(failed(fmt::format("E-CMD-OCR-PAGE-LEASE: {} 页正在由另一个恢复 worker 处理，本轮未启动重复 AI", leased)));

  OcrPipelineResult result;
  result.ocr_pages = plan.document.pages.size();
  result.source_page_count = prepared.source_page_count;
  // Keeps the latest group failure that did not stop the run; it is returned only if no group
  // yields a candidate.
  std::optional<AppError> held;

  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    // Renewed before each group, and a failed renewal ends the run before that group starts.
    TRY(lease.renew());
    // Loaded inside the loop, after the preceding group has run, so keys saved by that group can
    // be seen. A group starting at index 10 looks at the page before it.
    const auto seam_keys = semantic::load_previous_page_seam_keys(plan.root, job_id, group.page_indices.front());
    auto done = plan::run_page_group(plan, store, lease, index_state, progress, group, seam_keys);
    if (done) {
      for (auto& c : done->candidates) result.candidates.push_back(std::move(c));
      result.low_quality_count += done->low_quality;
      plan::add_pairing_counters(result.answer_pairing, done->counters);
      continue;
    }
    // Both decisions read the group error and must be made before its inner error is moved out.
    const bool goes_on = run_goes_on(done.error());
    const bool budget_spent = done.error().cause_code == plan::kAiBudgetCode;
    AppError error = std::move(done.error().error);
    if (goes_on) {
      log::warn(kLogTarget, fmt::format("[ocr::pipeline] 页组（首页 {}）AI 结构化失败，继续处理后续页组：{}",
                                        group.page_indices.front() + 1, error.to_string()));
      // The whole group counts as failed, not just the page that caused it.
      failed_pages.insert(group.page_indices.begin(), group.page_indices.end());
      held = std::move(error);
      continue;
    }
    if (budget_spent) {
      // No later group could pay for its windows either, so their pages are failed now with the
      // reason. With three groups and the second refused, this collects the pages of the third.
      // The outcome of the marking is ignored, because the budget error is returned in any case.
      std::vector<std::uint32_t> later;
      for (std::size_t k = g + 1; k < groups.size(); ++k)
        later.insert(later.end(), groups[k].page_indices.begin(), groups[k].page_indices.end());
      if (!later.empty())
        (void)stage::fail_planned_pages_if_claimable(
            store, job_id, later, "本 OCR job 的结构化窗口预算已耗尽；缓存已保留，需新建明确预算的重新 OCR job");
    }
    // Candidates of earlier groups are not part of this return value, but those groups were
    // already staged and committed.
    return fail(std::move(error));
  }

  if (result.candidates.empty() && held) return fail(std::move(*held));
  // Each recognised page that this run did not fail is listed, whether or not it gave a candidate.
  // With 21 pages and the group of indices 10 to 19 rejected, 0 to 9 and 20 remain.
  for (std::uint32_t i = 0; i < result.ocr_pages; ++i)
    if (!failed_pages.contains(i)) result.content_page_indices.push_back(i);
  result.failed_page_count = failed_pages.size();
  result.answer_pairing.answer_items = plan.answer_key.answer_items.size();
  result.answer_pairing.keyed_answers = plan.answer_key.keyed;

  // The store is asked again instead of relying on this run's counts. Failed pages are still
  // unresolved, so the source is recorded as done only when every page is; that record is what
  // lets prepare return early next time. If writing it fails, the result is returned all the same.
  auto left = store.unresolved_pages(job_id);
  if (!left) return fail(job_error(left.error()));
  if (left->empty()) {
    (void)checkpoint::save_source_cache(plan.root,
                                        checkpoint::ImageExactCache::make(plan.document_hash, input.file_path));
    return result;
  }
  // The count dates from planning. Finished groups stay staged, yet the caller gets an error, so
  // the source does not pass for completely imported.
  if (leased > 0) {
    log::warn(kLogTarget,
              fmt::format("[ocr::pipeline] {} 页仍被活动 lease 持有，本轮只返回已完成页组，不写 ImageExact", leased));
    return fail(failed(fmt::format("E-CMD-OCR-PAGE-LEASE: {} 页仍在其它 worker 中，本轮已保留完成页组但未标记整份完成",
                                   leased)));
  }
  // Reached with unresolved pages left, for instance after a rejected group: the result is partial
  // and no checkpoint is written, so the next import resumes the job.
  return result;
}

Result<OcrPipelineResult, AppError> run_paged_ocr_import(const OcrPipelineInput& input,
                                                         const plan::StageCallback& progress) {
  // An index that cannot be opened costs only the duplicate check. The state is then built around
  // an empty optional and the import goes on.
  std::optional<index::Index> idx;
  if (auto opened = index::Index::open(input.lib_path); opened)
    idx = std::move(*opened);
  else
    log::warn(kLogTarget, "[ocr::pipeline] 打开题库索引失败，本次导入不做查重：" + opened.error().message);
  semantic::IndexState state(std::move(idx));
  return run_paged_ocr_pipeline_impl_with_progress(input, state, nullptr, progress);
}

}  // namespace lorvix::ocr::pipeline
