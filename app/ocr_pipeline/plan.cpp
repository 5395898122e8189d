/*
 * Turns the pages of one OCR job into page groups for a model and credits the model's questions
 * back to source pages. Recognition returns the copy read back from the page cache, and
 * plan_page_groups works on such pages together with the job's page rows. A group's text, pages
 * and attribution_page_indices are built side by side, because attribute_paged_group_page_index
 * later returns offsets into pages that attributed_page looks up in attribution_page_indices.
 * Exclusion between runs has three layers: a lock file per job, a document lease held during
 * recognition, and a runner lease that PagedRunnerLeaseGuard renews and releases.
 */
#include "app/ocr_pipeline/plan.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "app/import/text/ai_split.hpp"
#include "app/import/text/quality.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/error.hpp"
#include "app/ocr_pipeline/provider.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"

namespace lorvix::ocr::pipeline::plan {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ocr::pipeline";

using error::OcrError;

// Size is measured by making the real window selection and counting it, so the number depends on
// provider and model, and a plan holds only for the pair it was made with.
std::size_t window_count(std::string_view text, const ai::types::Provider& provider, std::string_view model) {
  return import::ai_split::select_import_windows(text, provider, model).size();
}

// The last `n` Unicode scalars of the text (all of it when shorter).
std::string_view tail_scalars(std::string_view text, std::size_t n) {
  // Counts scalars rather than bytes so that a cut never splits a character. For 500 characters of
  // three bytes and n = 400, the cut is at scalar 100, byte 300, and 1200 bytes remain. The result
  // is a view into the argument, which must outlive it.
  const std::size_t total = utf8::count_scalars(text);
  if (total <= n) return text;
  return text.substr(utf8::offset_of_scalar(text, total - n));
}

// The first degraded lock of the process is worth a warning; later ones
// only repeat it.
void log_lock_degraded(std::string_view error) {
  static std::atomic<bool> warned{false};
  // exchange sets the flag and returns its old value in one step, so of several threads arriving
  // together just one sees false and warns.
  if (!warned.exchange(true))
    log::warn(kLogTarget, "[ocr::pipeline] 文件系统不支持 OCR job 进程锁，降级为按租约到期判定（本进程后续同类情况只记 debug）：" +
                              std::string(error));
  else
    log::debug(kLogTarget, "[ocr::pipeline] OCR job 进程锁降级为按租约到期判定：" + std::string(error));
}

}  // namespace

// The kind is Failed whatever the text says; a more specific code such as E-CMD-OCR-LEASE is
// simply part of the text passed in.
AppError failed(std::string text) { return error::to_app_error(OcrError::of(OcrError::Kind::Failed, std::move(text))); }

// Uses the job id as a file name without checking it; acquire_job_process_lock validates the id
// before calling this.
fs::path lock_file_path(const fs::path& root, std::string_view job_id) {
  return root / ".index" / kLockDirName / (std::string(job_id) + ".lock");
}

Result<jobs::OcrJobProcessLock, AppError> acquire_job_process_lock(const fs::path& root, std::string_view job_id) {
  // Must come before the path is built: an id such as "../job" or "a/b" would otherwise name a
  // file outside the lock directory or in a subdirectory of it.
  if (auto ok = page_cache::validate_identity_segment(job_id, "job id"); !ok) return fail(failed(ok.error().text()));
  const fs::path path = lock_file_path(root, job_id);
  std::error_code ec;
  // Creating directories that already exist is no error, so ec is set only when the directory
  // really cannot be made.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(failed(fmt::format("创建 OCR job 进程锁目录失败：{}", ec.message())));

  auto tried = process_lock::try_lock_file(path);
  if (!tried) return fail(failed(fmt::format("获取 OCR job 进程锁失败：{}", tried.error())));
  switch (tried->state) {
    case process_lock::LockState::acquired:
      return jobs::OcrJobProcessLock{std::string(job_id), std::move(tried->lock)};
    case process_lock::LockState::busy:
      return fail(failed(std::string(kRunnerLeaseBusy)));
    case process_lock::LockState::unsupported:
      log_lock_degraded(tried->unsupported_error);
      // An empty lock marks the result as degraded. The caller still gets a success and goes on,
      // with nothing held at file level.
      return jobs::OcrJobProcessLock{std::string(job_id), std::nullopt};
  }
  return fail(failed("获取 OCR job 进程锁失败：未知状态"));
}

Result<page_cache::CachedOcrDocument, AppError> recognize_and_cache_complete_document(
    const OcrPipelineInput& input, const fs::path& root, jobs::OcrJobStore& store, const jobs::OcrJob& job,
    std::string_view document_hash, std::uint32_t source_page_count, const StageCallback& progress) {
  auto clock = jobs::current_epoch();
  if (!clock) return fail(failed(clock.error().message()));
  const std::int64_t now = *clock;

  // There are two layers to unwrap: an outer failure means the store could not answer, while an
  // empty optional means another worker holds the lease. Both return before progress is reported
  // or any page row is changed.
  auto claimed = store.claim_document_ocr(job.job_id, now);
  if (!claimed) return fail(failed(claimed.error().message()));
  if (!*claimed) return fail(failed(std::string(kDocumentLeaseBusy)));
  const std::string token = **claimed;

  if (progress) progress("recognizing");

  // Wrapped in a lambda so that every early return, TRY included, lands in outcome. The code after
  // it can then release the lease and mark the pages in one place.
  auto attempt = [&]() -> Result<page_cache::CachedOcrDocument, OcrError> {
    auto adapter = TRY(provider::build_adapter(root, input.ocr_provider));
    const auto key = provider::resolve_ocr_key(input.ocr_provider, input.ocr_api_key);
    if (auto guarded = provider::guard_custom_endpoint(input.ocr_provider, adapter,
                                                       key ? std::optional<std::string_view>(*key) : std::nullopt);
        !guarded)
      return fail(OcrError::of(OcrError::Kind::Failed, std::move(guarded).error().text));

    auto result = TRY(recognize::recognize(
        adapter,
        {.page_range = std::nullopt, .path = fs::path(job.snapshot_ref), .source_page_count = source_page_count}, key));
    // Compares with the count taken from the source file, so 9 recognised pages for a 10-page
    // source are refused before anything is stored.
    if (result.source_page_count != source_page_count)
      return fail(OcrError::of(OcrError::Kind::Failed,
                               fmt::format("E-CMD-OCR-COVERAGE: OCR 返回 {} 页，与源文件 {} 页不一致",
                                           result.source_page_count, source_page_count)));
    auto covered = page_cache::validate_complete_coverage(result);
    // Stores only a result that passed the coverage check, and reuses covered so that a failed
    // check and a failed store are reported by the same branch below.
    if (covered) covered = page_cache::store_complete(root, job.job_id, document_hash, job.provider_ident, result);
    if (!covered) return fail(OcrError::of(OcrError::Kind::Failed, "E-CMD-OCR-COVERAGE: " + covered.error().text()));
    // Returns what the cache yields, not the result in memory, so a run that recognises and a
    // later run that loads work from the same form. An empty optional straight after storing
    // counts as a failure.
    auto loaded = page_cache::load_complete(root, job.job_id, document_hash, job.provider_ident, source_page_count);
    if (!loaded) return fail(OcrError::of(OcrError::Kind::Failed, loaded.error().text()));
    if (!*loaded) return fail(OcrError::of(OcrError::Kind::Failed, "OCR 页缓存发布后不可读取"));
    return std::move(**loaded);
  };

  auto outcome = attempt();
  if (outcome) {
    // The document is already published here, so a failed release is logged and does not turn the
    // success into an error.
    if (auto released = store.release_document_ocr(job.job_id, token); !released)
      log::warn(kLogTarget, "[ocr::pipeline] 释放整文档 OCR lease 失败：" + released.error().message());
    return std::move(*outcome);
  }

  // Pages already completed keep their outcome: their seam keys are what
  // stops their questions from being staged a second time.
  const std::int64_t later = jobs::current_epoch().value_or(now);
  (void)store.set_unresolved_pages_status(job.job_id, jobs::OcrPageStatus::Failed, std::string("E-CMD-OCR-COVERAGE"),
                                          "整文档 OCR 失败：" + outcome.error().display_zh(), later);
  (void)store.release_document_ocr(job.job_id, token);
  // The error is moved out last, since its text was needed for the page rows above.
  return fail(error::to_app_error(std::move(outcome.error())));
}

std::string join_page_text(std::string_view first, std::string_view second) {
  // Blankness is judged on trimmed text, but the text returned is not trimmed.
  if (utf8::trim(first).empty()) return std::string(second);
  if (utf8::trim(second).empty()) return std::string(first);
  return fmt::format("{}\n\n{}", first, second);
}

Result<PagePlanning, AppError> plan_page_groups(const std::vector<recognize::OcrPage>& recognised,
                                                const std::vector<jobs::OcrJobPage>& unresolved, std::int64_t now,
                                                const ai::types::Provider& provider, std::string_view model) {
  PagePlanning out;
  std::vector<std::uint32_t> claimable;
  for (const auto& page : unresolved) {
    // A lease whose end equals now is still live. A Processing page with no end at all never
    // counts as expired and goes to leased_pages.
    const bool expired = page.lease_until && *page.lease_until < now;
    if (page.status != jobs::OcrPageStatus::Processing || expired)
      claimable.push_back(page.page_index);
    else
      out.leased_pages.push_back(page.page_index);
  }

  // Does not check the index; each use below compares it with recognised.size() first.
  const auto cleaned = [&](std::uint32_t index) { return import::quality::clean_import_text(recognised[index].text); };

  std::size_t i = 0;
  while (i < claimable.size()) {
    const std::uint32_t first = claimable[i];
    if (first >= recognised.size()) return fail(failed(fmt::format("OCR 页缓存缺少第 {} 页，需重新 OCR", first + 1)));
    std::string text = cleaned(first);
    const std::size_t alone = window_count(text, provider, model);
    // A page too large by itself can join no group, so it is recorded and skipped while planning
    // goes on with the next page.
    if (alone > kMaxGroupWindows) {
      out.over_budget.push_back({alone, first});
      ++i;
      continue;
    }

    std::vector<std::uint32_t> indices{first};
    std::size_t next = i + 1;
    // Growth needs directly following page numbers, so a leased or completed page in between ends
    // the group. claimable keeps the order of the unresolved rows, which therefore must be
    // ascending. With pages 0 to 14 all claimable and short, the groups are 0–9 and 10–14.
    while (indices.size() < kMaxGroupPages && next < claimable.size() && claimable[next] == indices.back() + 1) {
      const std::uint32_t candidate = claimable[next];
      if (candidate >= recognised.size()) return fail(failed("OCR 页缓存页索引无效"));
      std::string joined = join_page_text(text, cleaned(candidate));
      // The joined text is tried before it is accepted. The page that would pass the limit stays
      // at next and opens the following group.
      if (window_count(joined, provider, model) > kMaxGroupWindows) break;
      text = std::move(joined);
      indices.push_back(candidate);
      ++next;
    }

    OcrPageGroupPlan group;
    for (const auto index : indices) {
      if (index >= recognised.size()) return fail(failed("OCR 页缓存页索引无效"));
      // Pages are kept as recognised, while the group's text is made from their cleaned form.
      group.pages.push_back(recognised[index]);
    }
    group.page_indices = indices;
    group.attribution_page_indices = indices;

    // The zero test also keeps the unsigned first - 1 from wrapping. A blank group takes no
    // context, or its text would consist of another page's words alone.
    if (first != 0 && !utf8::trim(text).empty()) {
      if (first - 1 >= recognised.size()) return fail(failed("OCR 页缓存缺少边界上下文页"));
      const std::string previous = cleaned(first - 1);
      const std::string tail(tail_scalars(previous, kBoundaryContextChars));
      if (!utf8::trim(tail).empty()) {
        std::string with_context = join_page_text(tail, text);
        // Context is optional: if it would take the group past the limit, the group keeps its own
        // text and only the flag records the loss.
        if (window_count(with_context, provider, model) <= kMaxGroupWindows) {
          text = std::move(with_context);
          group.pages.insert(group.pages.begin(), recognize::OcrPage{recognised[first - 1].page_num, tail});
          // Grows in step with pages, so both keep the same length. Questions matched to the
          // context entry are credited to the group's first page, not to the page the tail came
          // from.
          group.attribution_page_indices.insert(group.attribution_page_indices.begin(), first);
          group.has_boundary_context = true;
        } else {
          group.boundary_context_dropped = true;
        }
      }
    }
    // Counted again because joined pages or context may have changed the text since the first
    // measurement.
    group.windows = window_count(text, provider, model);
    group.text = std::move(text);
    out.groups.push_back(std::move(group));
    i = next;
  }
  return out;
}

import::answer_pairing::AnswerKey build_answer_key(const std::vector<recognize::OcrPage>& recognised) {
  std::vector<std::string> texts;
  texts.reserve(recognised.size());
  for (const auto& page : recognised) texts.push_back(import::quality::clean_import_text(page.text));
  std::vector<import::answer_pairing::SourceText> sources;
  // Sources are numbered by zero-based position, and blank pages are kept, so a source number is
  // also an index into recognised.
  for (std::size_t i = 0; i < texts.size(); ++i)
    sources.push_back({texts[i], static_cast<std::uint32_t>(i)});
  return import::answer_pairing::AnswerKey::build(sources);
}

std::vector<std::size_t> attribute_paged_group_page_index(const std::vector<ai_split::SplitResult>& results,
                                                          const OcrPageGroupPlan& plan) {
  // Leaves the context page out of matching, so a question that also appears in the previous
  // page's tail is credited to the group's own page.
  const std::size_t skip = plan.has_boundary_context && !plan.pages.empty() ? 1 : 0;
  const std::size_t n = plan.pages.size() - skip;
  if (n == 0) return std::vector<std::size_t>(results.size(), 0);

  std::vector<std::string> pages;
  for (std::size_t k = skip; k < plan.pages.size(); ++k) pages.push_back(dedup::normalize_for_dedup(plan.pages[k].text));

  const std::size_t m = results.size() < 2 ? 1 : results.size();
  std::vector<std::size_t> out;
  out.reserve(results.size());
  for (std::size_t j = 0; j < results.size(); ++j) {
    const std::string needle = dedup::normalize_for_dedup(results[j].question);
    std::optional<std::size_t> found;
    if (!needle.empty())
      for (std::size_t k = 0; k < n && !found; ++k)
        if (pages[k].find(needle) != std::string::npos) found = k;
    // Without a match, position decides: 3 questions over 2 pages give 0*2/3 = 0, 1*2/3 = 0 and
    // 2*2/3 = 1. An empty question always takes this way, because an empty needle would be found
    // in the first page.
    const std::size_t page = found.value_or(std::min(j * n / m, n - 1));
    // Adds the skipped context page back, since callers index plan.pages and
    // attribution_page_indices with the result.
    out.push_back(page + skip);
  }
  return out;
}

Result<std::uint32_t, AppError> attributed_page(const OcrPageGroupPlan& plan, std::size_t offset) {
  if (offset >= plan.attribution_page_indices.size()) return fail(failed("OCR 页组归属索引越界"));
  return plan.attribution_page_indices[offset];
}

// Nulling the source's pointer leaves one owner, so the lease is released once and the moved-from
// destructor does nothing.
PagedRunnerLeaseGuard::PagedRunnerLeaseGuard(PagedRunnerLeaseGuard&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), job_id_(std::move(other.job_id_)), token_(std::move(other.token_)) {}

// A destructor has no way to return an error, so a failed release is only logged. The store is
// held by pointer and must outlive the guard.
PagedRunnerLeaseGuard::~PagedRunnerLeaseGuard() {
  if (!store_) return;
  if (auto released = store_->release_paged_runner(job_id_, token_); !released)
    log::warn(kLogTarget, "[ocr::pipeline] 释放分页 runner lease 失败：" + released.error().message());
}

Result<void, AppError> PagedRunnerLeaseGuard::renew() {
  auto clock = jobs::current_epoch();
  if (!clock) return fail(failed(clock.error().message()));
  auto renewed = store_->renew_paged_runner(job_id_, token_, *clock);
  if (!renewed) return fail(failed(renewed.error().message()));
  // A false answer is no store error: the store worked, but this token no longer holds the lease,
  // so the caller must stop writing.
  if (!*renewed) return fail(failed(std::string(kRunnerLeaseLost)));
  return {};
}

OcrError ai_split_error(const import::ai_split::SplitError& e) {
  using Split = import::ai_split::SplitError;
  // Passing the cause through keeps its ai_code, which a new error built from the detail text
  // would lose.
  if (e.kind == Split::Kind::Window && e.cause && e.cause->kind == OcrError::Kind::AiSplit) return *e.cause;
  return OcrError::of(OcrError::Kind::AiSplit, e.detail());
}

std::vector<import::candidate::AvailableImage> available_images(const page_cache::CachedOcrDocument& doc) {
  std::vector<import::candidate::AvailableImage> out;
  out.reserve(doc.images.size());
  for (const auto& image : doc.images) out.push_back({image.source_path, image.name});
  return out;
}

std::vector<import::CandidateQuestion> verification_candidates(const PreparedOcrPageGroup& group) {
  std::vector<import::CandidateQuestion> out;
  out.reserve(group.candidates.size());
  // Order is kept, so entry i here belongs to group.candidates[i], where its seam key and image
  // references stay.
  for (const auto& c : group.candidates) out.push_back(c.candidate);
  return out;
}

}  // namespace lorvix::ocr::pipeline::plan
