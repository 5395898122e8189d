// The group step. Every page write goes through the group's claim, and the
// pages become completed only after the candidates are staged, so a crash in
// between leaves staging that the next attempt clears before staging again.
#include "app/ocr_pipeline/group.hpp"

#include <atomic>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "app/import/text/candidate.hpp"
#include "app/import/text/dup_hints.hpp"
#include "app/import_ai/pipeline.hpp"
#include "app/import_ai/verify.hpp"
#include "app/import_ai/windowed_split.hpp"
#include "app/logging/log.hpp"
#include "app/ocr_pipeline/stage.hpp"
#include "app/storage/library.hpp"
#include "app/storage/sync_util.hpp"
#include "core/dedup.hpp"

namespace lorvix::ocr::pipeline::plan {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ocr::pipeline";

// A function-local static, built on first use and shared by the setter and run_page_group. Access
// is not synchronised, so set the hook before a run starts.
std::function<void()>& before_commit_hook() {
  static std::function<void()> hook;
  return hook;
}

// Leaves the run free to go on with other groups; `cause_code` is what it can decide on.
GroupError group_failure(AppError e, std::string cause_code = {}) {
  return GroupError{std::move(e), false, std::move(cause_code)};
}
// Ends the run at once, with no cause code.
GroupError run_failure(AppError e) { return GroupError{std::move(e), true, {}}; }

}  // namespace

void add_pairing_counters(import::answer_pairing::AnswerPairingStats& into,
                          const import::answer_pairing::AnswerPairingStats& s) {
  // Each counter is listed by hand, so one added to the struct must be added here too or its
  // counts are lost when candidates are summed.
  into.filled += s.filled;
  into.filled_objective += s.filled_objective;
  into.agreed += s.agreed;
  into.conflicts += s.conflicts;
  into.uncertain += s.uncertain;
  into.answer_fragments += s.answer_fragments;
  into.no_answer_in_key += s.no_answer_in_key;
  into.paired_objective_answered += s.paired_objective_answered;
  into.paired_subjective_answered += s.paired_subjective_answered;
}

namespace {

// Failed pages written through the claim; a failure to write is only logged.
void write_claim_failed(jobs::OcrJobStore& store, const jobs::OcrPageClaim& claim, std::int64_t now,
                        std::string_view code, std::string message) {
  // The result is logged and not returned, because callers are already on their way out with the
  // error that caused this and that one must reach the run.
  if (auto w = store.update_claimed_pages(claim, now, jobs::OcrPageStatus::Failed, std::string(code),
                                          std::move(message), nullptr);
      !w)
    log::warn(kLogTarget, "[ocr::pipeline] 页组失败状态写入失败：" + w.error().message());
}

}  // namespace

// An empty function removes the hook, since run_page_group tests it before calling.
void set_before_commit_hook_for_tests(std::function<void()> hook) { before_commit_hook() = std::move(hook); }

void renumber_paged_candidates(std::vector<PreparedPagedCandidate>& candidates) {
  // Holds the next free number of each page. Candidates on pages 3, 3, 4 get 0, 1, 0, and a page
  // seen for the first time starts at 0 because operator[] creates a zero.
  std::map<std::uint32_t, std::uint32_t> next;
  for (auto& c : candidates) {
    auto& meta = c.candidate.ocr;
    // A candidate without OCR metadata keeps its id and uses up no number.
    if (!meta) continue;
    const std::uint32_t q = next[meta->page_index]++;
    meta->question_index = q;
    // The import key and the item id come from the same job, page and number, so both must be
    // rewritten whenever the number changes.
    meta->import_key = stage::ocr_import_key(meta->job_id, meta->page_index, q);
    c.candidate.item_id = stage::stable_paged_candidate_id(meta->job_id, meta->page_index, q);
  }
}

// Claims the pages first, then spends AI budget, then builds candidates in memory; nothing is
// staged here. A failure to open the store, read the first clock or query the claim ends the run,
// while later ones fail only this group. `counters` is added to, not reset.
GroupResult<PreparedOcrPageGroup> prepare_ocr_page_group(const PagedOcrPlan& plan, const OcrPageGroupPlan& group,
                                                         const StageCallback& progress,
                                                         import::answer_pairing::AnswerPairingStats& counters) {
  const std::string& job_id = plan.job.job_id;
  auto opened = jobs::OcrJobStore::open(plan.root);
  if (!opened) return fail(run_failure(failed(opened.error().message())));
  auto& store = *opened;
  auto clock = jobs::current_epoch();
  if (!clock) return fail(run_failure(failed(clock.error().message())));
  const std::int64_t now = *clock;

  // Two levels of failure: an error means the store could not answer and ends the run, while an
  // empty optional means the pages are held by another worker and only this group fails.
  auto claimed = store.claim_pages(job_id, group.page_indices, now);
  if (!claimed) return fail(run_failure(failed(claimed.error().message())));
  if (!*claimed) return fail(group_failure(failed("E-CMD-OCR-PAGE-LEASE: 页组正在由另一个恢复 worker 处理")));
  jobs::OcrPageClaim claim = std::move(**claimed);

  std::vector<import::ai_split::SplitWithWarning> results;
  // A group with no windows makes no AI call and takes no budget; it goes on with no results and
  // yields an empty candidate list.
  if (group.windows > 0) {
    auto reserve_clock = jobs::current_epoch();
    if (!reserve_clock) return fail(group_failure(failed(reserve_clock.error().message())));
    // Reserved before the first call, so windows stay counted against the job even if the process
    // dies during the split.
    auto reserved = store.reserve_ai_windows(job_id, static_cast<std::uint32_t>(group.windows), *reserve_clock);
    if (!reserved) return fail(group_failure(failed("OCR job 数据库操作失败：" + reserved.error().message())));
    // The budget is too small for the whole group, so no call is made. The pages are marked failed
    // and the cause code lets the run tell this from an ordinary group failure.
    if (!*reserved) {
      write_claim_failed(store, claim, *reserve_clock, kAiBudgetCode,
                         "已达到本 OCR job 首次确认的结构化窗口上限；缓存已保留，需新建明确预算的重新 OCR job");
      return fail(group_failure(
          failed(fmt::format("{}: 本页组预计 {} 个结构化窗口，超过 job 剩余预算", kAiBudgetCode, group.windows)),
          std::string(kAiBudgetCode)));
    }
    if (progress) progress("cleaning");
    // Counts calls beyond the reserved windows, such as those made when a truncated reply is split
    // in two.
    std::atomic<std::uint32_t> extra{0};
    // Helpers of this split alone, joined when it returns: the run may sit
    // on a worker of the application's pool and must never wait for another.
    runtime::Runtime helpers(import::ai_split::kParallelBatch - 1);
    auto split = import::ai_split::split_content_windowed_with_limit(
        &helpers, plan.root, group.text, plan.ai_provider, plan.ai_model, plan.ai_key, false, kGroupWindowLimit,
        progress, extra);
    const std::uint32_t extra_calls = extra.load();
    // Recorded before the split result is looked at, so the extra calls of a failed split count as
    // well. Trouble here is only logged, as the calls have already been made.
    if (auto recorded = store.record_extra_ai_windows(job_id, extra_calls); !recorded)
      log::warn(kLogTarget, "[ocr::pipeline] 补记额外 AI 调用失败：" + recorded.error().message());
    else if (!*recorded)
      log::warn(kLogTarget, fmt::format("[ocr::pipeline] 截断二分额外调用 {} 次，job AI 窗口预算已用尽", extra_calls));
    if (!split) {
      auto cause = ai_split_error(split.error());
      // If the clock cannot be read now, the time of the claim is used, so the failure is still
      // written.
      write_claim_failed(store, claim, jobs::current_epoch().value_or(now), "E-CMD-OCR-AI-SPLIT",
                         fmt::format("本页组 AI 结构化失败：{}；OCR 页缓存已保留，可从此页组恢复", cause.display_zh()));
      // Copied out first, because `cause` is moved into the error on the next line.
      std::string ai_code = cause.ai_code;
      return fail(group_failure(error::to_app_error(std::move(cause)), std::move(ai_code)));
    }
    results = std::move(*split);
  }

  std::string subject;
  bool placeholder = false;
  // An unreadable library does not fail the group: the candidates get the placeholder subject, and
  // the flag tells the candidate builder so.
  if (auto library = library::read_library(plan.root)) {
    subject = library->subject;
  } else {
    log::warn(kLogTarget, "[ocr::pipeline] 读库默认学科失败，subject 兜底为待定：" + library.error().text());
    subject = std::string(import::ai_split::kSubjectPlaceholder);
    placeholder = true;
  }

  const auto images = available_images(plan.document);
  // A plain list of the splits for the page attribution. It keeps the order of `results`, so
  // offsets[i] belongs to results[i].
  std::vector<ai_split::SplitResult> splits;
  splits.reserve(results.size());
  for (const auto& r : results) splits.push_back(r.result);
  const auto offsets = attribute_paged_group_page_index(splits, group);

  // The page range offered to the answer key. Pages 5 to 8 with boundary context give 4 to 8, as
  // the text then also holds the end of page 4. Page 0 stays 0, since the unsigned value would
  // wrap. front() and back() need a group with at least one page.
  std::uint32_t range_start = group.page_indices.front();
  if (group.has_boundary_context && range_start > 0) --range_start;
  const std::uint32_t range_end = group.page_indices.back();

  // The claim travels with the prepared group, so the later steps can write its pages under the
  // same claim.
  PreparedOcrPageGroup prepared{group, claim, {}};
  std::map<std::uint32_t, std::uint32_t> next_question;
  import::answer_pairing::UsedEntries used;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto page = attributed_page(group, offsets[i]);
    if (!page) return fail(group_failure(std::move(page.error())));
    // Provisional numbering in result order; run_page_group renumbers after the seam dedup.
    const std::uint32_t question = next_question[*page]++;
    ai_split::SplitResult split = results[i].result;
    // `used` lives for the whole loop, so pairing for a later candidate sees what earlier ones of
    // this group have used. It starts empty for each group.
    auto pairing = plan.answer_key.apply_in(used, split, *page, range_start, range_end);
    auto built = import::candidate::candidate_from_split(split, "ocr", plan.source_path.string(), subject, placeholder,
                                                         std::nullopt, images);
    add_pairing_counters(counters, std::move(pairing).attach_to(built.candidate));
    auto& c = built.candidate;
    c.item_id = stage::stable_paged_candidate_id(plan.job.job_id, *page, question);
    c.count_mismatch_warning = results[i].warning;
    c.ocr = import::OcrCandidateMeta{.job_id = plan.job.job_id,
                                     .page_index = *page,
                                     .question_index = question,
                                     .import_key = stage::ocr_import_key(plan.job.job_id, *page, question),
                                     .tried_providers = {plan.ocr_provider}};
    // At most one boundary note is added: either the context was included, or it was dropped to
    // stay within the window limit.
    if (group.has_boundary_context)
      import::candidate::append_candidate_note(c, kContextNote);
    else if (group.boundary_context_dropped)
      import::candidate::append_candidate_note(c, kContextDroppedNote);
    // `c` refers into `built`, so neither may be read after these moves; the seam key is taken
    // from `split`, which is still whole.
    prepared.candidates.push_back(PreparedPagedCandidate{.candidate = std::move(c),
                                                         .image_refs = std::move(built.staged_names),
                                                         .window_json = results[i].raw_replies_json,
                                                         .seam_key = dedup::normalize_for_dedup(split.question),
                                                         .window_index = results[i].window_index});
  }
  return prepared;
}

Result<void, AppError> verify_paged_group_with_persisted_budget(const PagedOcrPlan& plan, jobs::OcrJobStore& store,
                                                                PreparedOcrPageGroup& group) {
  // Returns before touching the budget, so an empty group reserves nothing.
  if (group.candidates.empty()) return {};
  auto granted = store.reserve_answer_verifications(plan.job.job_id,
                                                    static_cast<std::uint32_t>(group.candidates.size()));
  if (!granted) {
    stage::fail_paged_ocr_page_group(plan, group, "E-CMD-OCR-ANSWER-VERIFY",
                                     "答案核验预算无法安全预留；页面不会标记完成，可从页缓存恢复");
    return fail(failed(granted.error().message()));
  }
  auto copies = verification_candidates(group);
  // The granted number, not the number of candidates, bounds the verification.
  std::size_t budget = *granted;
  runtime::Runtime helpers(import::ai_split::kParallelBatch - 1);  // as for the split
  import::verify::verify_candidates_with_remaining_budget(&helpers, plan.root, copies, plan.ai_provider, plan.ai_model,
                                                          plan.ai_key, budget);
  // Only the verification result is copied back, matched by position; any other change made to the
  // copies is dropped.
  for (std::size_t i = 0; i < copies.size() && i < group.candidates.size(); ++i)
    group.candidates[i].candidate.answer_verification = std::move(copies[i].answer_verification);
  return {};
}

// Refines the prepared candidates in memory, stages them, then commits. Failures from preparation
// keep their own verdict on whether the run ends; each failure after it ends the run. Where a step
// below marks the pages failed before returning, the cached page text can serve a later attempt.
GroupResult<CompletedGroup> run_page_group(const PagedOcrPlan& plan, jobs::OcrJobStore& store,
                                           PagedRunnerLeaseGuard& lease, semantic::IndexState& index_state,
                                           const StageCallback& progress, const OcrPageGroupPlan& group,
                                           const semantic::SeamKeySet& seam_keys) {
  CompletedGroup out;
  auto prepared_or = prepare_ocr_page_group(plan, group, progress, out.counters);
  if (!prepared_or) return fail(std::move(prepared_or.error()));
  PreparedOcrPageGroup prepared = std::move(*prepared_or);

  // Only with boundary context can this group's text repeat the end of the previous one, so only
  // then are candidates compared with the earlier seam keys.
  if (group.has_boundary_context) semantic::dedup_adjacent_group_seam(prepared.candidates, seam_keys);
  // Must follow the seam dedup and precede staging, so that the keys and ids that get stored run
  // from 0 without gaps on each page.
  renumber_paged_candidates(prepared.candidates);

  {
    std::vector<import::CandidateQuestion> checked = verification_candidates(prepared);
    semantic::apply_automatic_semantic_flags(
        checked, semantic::AiContext{plan.root, plan.ai_provider, plan.ai_model, plan.ai_key});
    // Written back by position, which relies on `checked` holding one entry per prepared candidate
    // in the same order. The count is taken after the semantic flags are applied: a confidence of
    // 0.69 is low, 0.7 is not.
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (checked[i].confidence < kLowConfidence) ++out.low_quality;
      prepared.candidates[i].candidate = std::move(checked[i]);
    }
  }

  // No page write is needed here, as the function has already marked the pages failed when the
  // reservation failed.
  if (auto v = verify_paged_group_with_persisted_budget(plan, store, prepared); !v)
    return fail(run_failure(std::move(v.error())));
  // Renewed after the AI steps, which can take long, and again after the semantic lookup; if
  // renewal fails, the run ends with nothing of this group staged.
  if (auto r = lease.renew(); !r) return fail(run_failure(std::move(r.error())));

  if (!prepared.candidates.empty()) {
    if (auto s = semantic::enrich_paged_group_semantic_duplicates(plan.root, prepared.candidates, plan.ai_provider,
                                                                  plan.ai_key, index_state);
        !s) {
      stage::fail_paged_ocr_page_group(plan, prepared, "E-CMD-OCR-SEMANTIC-DEDUP",
                                       "页组语义查重状态无法安全完成；OCR 页缓存已保留，可恢复");
      return fail(run_failure(std::move(s.error())));
    }
  }
  if (auto r = lease.renew(); !r) return fail(run_failure(std::move(r.error())));

  {
    // Held only to the end of this block, so the index lock is free again before the slower
    // staging starts.
    auto guard = sync_util::lock_or_report(index_state);
    if (!guard) {
      stage::fail_paged_ocr_page_group(plan, prepared, "E-CMD-OCR-STAGE",
                                       "无法取得题库索引锁，页面不会标记完成；可从页缓存恢复");
      return fail(run_failure(std::move(guard.error())));
    }
    auto hinted = verification_candidates(prepared);
    // The index may be absent; the hints are then filled from a null pointer.
    auto& idx = **guard;
    import::fill_local_duplicate_hints(idx ? &*idx : nullptr, hinted);
    for (std::size_t i = 0; i < hinted.size(); ++i) prepared.candidates[i].candidate = std::move(hinted[i]);
  }

  // Has to succeed before the commit below, or pages could count as completed while their
  // candidates are missing.
  if (auto staged = stage::stage_ocr_page_group_reliably(plan, prepared); !staged) {
    stage::fail_paged_ocr_page_group(plan, prepared, "E-CMD-OCR-STAGE",
                                     "候选或图片尚未可靠暂存，页面不会标记完成；可从页缓存恢复");
    return fail(run_failure(std::move(staged.error())));
  }
  // Runs in the gap between staging and commit, which lets a test act out a crash there.
  if (auto& hook = before_commit_hook()) hook();
  // On failure the pages are not marked failed and the staged candidates stay, to be cleared by
  // the next attempt.
  if (auto committed = stage::complete_paged_ocr_page_group(plan.root, prepared); !committed)
    return fail(run_failure(std::move(committed.error())));

  // Filled only after the commit, so a caller never receives candidates of a group that did not
  // complete.
  out.candidates = verification_candidates(prepared);
  return out;
}

}  // namespace lorvix::ocr::pipeline::plan
