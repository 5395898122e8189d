/*
 * Moves a prepared page group into import staging and records its outcome in the job store.
 * Staging looks up leftovers of earlier attempts, writes files and candidates into a hidden run,
 * publishes it in one step and then announces the records. Completing the group stores the seam
 * keys per page, which the next group loads to drop repeated questions, so it belongs after
 * staging. Failing a group records a code and message under the same page claim. Ids built from
 * job, page and ordinal tie the attempts together.
 */
#include "app/ocr_pipeline/stage.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/import_model/events.hpp"
#include "app/import_model/hidden_staging.hpp"
#include "app/import_model/store.hpp"
#include "app/logging/log.hpp"
#include "app/storage/sync_util.hpp"
#include "app/ocr/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ocr::pipeline::stage {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ocr::pipeline";


using plan::failed;

// The opening bracket makes the length 1, so a greater length means an entry is already there and
// a comma is due. No names give "[]".
std::string quoted_list(const std::set<std::string>& names) {
  std::string out = "[";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += json_strict::debug_quote(n);
  }
  return out + "]";
}

std::string pair_list(std::span<const ImageStagingFailure> failures) {
  std::string out = "[";
  for (const auto& f : failures) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("({}, {})", json_strict::debug_quote(f.item_id), json_strict::debug_quote(f.name));
  }
  return out + "]";
}

// Binary mode keeps the image bytes unchanged. The error is only the system's message, and the
// caller adds the context; an empty file is a valid empty result.
Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

// The group's files and candidates written into `run`; nothing is shown yet.
Result<void, std::string> write_group(const plan::PagedOcrPlan& plan, plan::PreparedOcrPageGroup& group,
                                      import::store::HiddenStaging& run) {
  // `refs` keeps the pictures per candidate, `wanted` their union: two candidates citing a.png
  // give two entries in `refs` but one name to read.
  ImageRefs refs;
  std::set<std::string> wanted;
  for (const auto& c : group.candidates)
    if (!c.image_refs.empty()) {
      refs.emplace_back(c.candidate.item_id, c.image_refs);
      wanted.insert(c.image_refs.begin(), c.image_refs.end());
    }

  std::vector<recognize::ExtractedImage> images;
  // Starts as everything wanted and loses each name that is read, so what remains has no cached
  // picture.
  std::set<std::string> missing = wanted;
  for (const auto& image : plan.document.images) {
    if (!wanted.contains(image.name)) continue;
    auto bytes = read_file(image.path);
    if (!bytes) return fail("读取 OCR 页缓存图片失败：" + bytes.error());
    images.push_back({image.source_path, image.name, std::move(*bytes)});
    missing.erase(image.name);
  }
  // Has to be checked here, because `stage_candidate_images` passes over a name without an image
  // and reports no failure for it.
  if (!missing.empty()) return fail(fmt::format("OCR 页缓存缺少候选引用的图片 {}，需重新 OCR", quoted_list(missing)));

  // The text of the whole group, so each of its candidates gets the same copy. `dump` throws on
  // invalid UTF-8, which makes valid text a precondition.
  const std::string raw = nlohmann::json{{"text", group.plan.text}}.dump();
  for (const auto& c : group.candidates) {
    const auto& id = c.candidate.item_id;
    for (const auto& [name, bytes] : {std::pair<std::string, std::string_view>{"ocr_raw.json", raw},
                                      {"seam-key.txt", c.seam_key},
                                      {fmt::format("windows/{}.json", c.window_index), c.window_json}})
      if (auto w = run.stage_artifact(id, name, bytes); !w) return fail(w.error().message());
  }

  // All pictures are tried before giving up, so the message names every failed one.
  if (const auto failures = stage_candidate_images(run.pictures(), refs, images); !failures.empty())
    return fail("候选图片暂存失败：" + pair_list(failures));

  // Staging works on copies that are written back only on success, so a failure leaves the group's
  // candidates as they were. The write-back goes by index and relies on `stage` keeping size and
  // order.
  std::vector<import::CandidateQuestion> candidates;
  candidates.reserve(group.candidates.size());
  for (const auto& c : group.candidates) candidates.push_back(c.candidate);
  if (auto s = run.stage(candidates, nullptr); !s) return fail(s.error().message());
  // The records as stored, the run and the source in them.
  for (std::size_t i = 0; i < candidates.size(); ++i) group.candidates[i].candidate = std::move(candidates[i]);
  return {};
}

}  // namespace

// Job "j1", page 3, ordinal 2 give "ocr-j1-p3-q2". The same question position gets the same id on
// each attempt.
std::string stable_paged_candidate_id(std::string_view job_id, std::uint32_t page_index, std::uint32_t ordinal) {
  return fmt::format("ocr-{}-p{}-q{}", job_id, page_index, ordinal);
}

// Must match the start of `stable_paged_candidate_id`. The closing "-q" keeps pages apart:
// "ocr-j1-p1-q" does not match "ocr-j1-p12-q0", which a prefix ending at the page number would.
std::string paged_candidate_prefix(std::string_view job_id, std::uint32_t page_index) {
  return fmt::format("ocr-{}-p{}-q", job_id, page_index);
}

std::string ocr_import_key(std::string_view job_id, std::uint32_t page_index, std::uint32_t question_index) {
  return fmt::format("{}:{}:{}", job_id, page_index, question_index);
}

// Finds the staged directories of these pages by id prefix alone, so it also finds ordinals that a
// new attempt no longer produces.
Result<std::vector<std::string>, AppError> uncommitted_paged_group_staging(const fs::path& root, std::string_view job_id,
                                                                           std::span<const std::uint32_t> pages) {
  const fs::path dir = root / import::store::kStagingDir;
  std::vector<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No staging directory means nothing was staged; other errors must not pass for an empty
    // result.
    if (ec == std::errc::no_such_file_or_directory) return found;
    return fail(failed("读取 OCR 页组暂存目录失败：" + ec.message()));
  }
  std::vector<std::string> prefixes;
  for (const auto page : pages) prefixes.push_back(paged_candidate_prefix(job_id, page));

  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(failed("读取 OCR 页组暂存条目失败：" + ec.message()));
    // Does not follow links, so a symlink to a directory is not taken for a staged candidate.
    const auto type = it->symlink_status(ec);
    if (ec) return fail(failed("读取 OCR 页组暂存条目类型失败：" + ec.message()));
    if (!fs::is_directory(type)) continue;
    const std::string name = utf8::to_valid_lossy(it->path().filename().string());
    if (!import::store::is_valid_id(name)) continue;
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return name.starts_with(p); }))
      found.push_back(name);
  }
  // An iterator that fails to advance becomes the end iterator, so the loop stops with `ec` set.
  // Without this test a partial list would pass as complete.
  if (ec) return fail(failed("读取 OCR 页组暂存条目失败：" + ec.message()));
  return found;
}

Result<std::vector<std::string>, AppError> stage_ocr_page_group_reliably(const plan::PagedOcrPlan& plan,
                                                                         plan::PreparedOcrPageGroup& group) {
  // Declared first and so released last: the gate, when there is one, covers the search for
  // leftovers, the publishing and the events.
  std::optional<PoisonMutex<>::Guard> held;
  if (plan.import_gate) held.emplace(TRY(sync_util::lock_or_report(*plan.import_gate)));

  std::vector<std::string> ids;
  for (const auto& c : group.candidates) ids.push_back(c.candidate.item_id);
  // Out of the inbox's sight until the group is whole: a failure or a kill
  // on the way shows none of it, and a group staged again (under its stable
  // ids, or with fewer questions) takes the place of what an earlier attempt
  // left, in one step.
  auto earlier = TRY(uncommitted_paged_group_staging(plan.root, plan.job.job_id, group.claim.page_indices));
  // Called on the spot, so that `TRY` and the early returns leave only the lambda and all failures
  // get the same prefix below.
  auto written = [&]() -> Result<void, std::string> {
    // Both lists must be empty to skip the run. If an earlier attempt left three questions and
    // this one found none, an empty run is still published to clear them.
    if (ids.empty() && earlier.empty()) return {};
    auto run = import::store::HiddenStaging::open(
        plan.root, ids, {.source_hash = plan.document_hash, .replaces = std::move(earlier), .pool = nullptr});
    if (!run) return fail(run.error().message());
    TRY(write_group(plan, group, *run));
    // The last step of the run; a failure before it returns with nothing published.
    if (auto shown = run->publish(); !shown) return fail(shown.error().message());
    return {};
  }();
  if (!written) return fail(failed("E-CMD-OCR-STAGE: " + written.error()));

  // Built after publishing, so the events carry the records as stored and announce nothing that is
  // still hidden.
  std::vector<import::CandidateQuestion> staged;
  for (const auto& c : group.candidates) staged.push_back(c.candidate);
  import::emit_staged_events_grouped(plan.root, staged);
  return ids;
}

// Once the pages are completed, the next group can drop questions by these keys. The candidates
// must be staged by then, or a repeat would be dropped with no staged original.
Result<void, AppError> complete_paged_ocr_page_group(const fs::path& root, const plan::PreparedOcrPageGroup& group) {
  auto store = jobs::OcrJobStore::open(root);
  if (!store) return fail(failed(store.error().message()));
  jobs::OcrJobStore::SeamKeys keys;
  // Gives each claimed page an entry, even without questions. With pages 4 and 5 claimed and
  // candidates on 5, 5 and 6, page 4 gets an empty list, page 5 two keys, and the key from page 6
  // is left out.
  for (const auto page : group.claim.page_indices) keys[page];
  for (const auto& c : group.candidates) {
    if (!c.candidate.ocr) continue;
    if (auto it = keys.find(c.candidate.ocr->page_index); it != keys.end()) it->second.push_back(c.seam_key);
  }
  auto now = jobs::current_epoch();
  if (!now) return fail(failed(now.error().message()));
  if (auto done = store->update_claimed_pages(group.claim, *now, jobs::OcrPageStatus::Completed, std::nullopt,
                                              std::nullopt, &keys);
      !done)
    return fail(failed(done.error().message()));
  return {};
}

// Returns nothing: if the checkpoint cannot be written, a warning is the only trace. No seam keys
// are passed for failed pages.
void fail_paged_ocr_page_group(const plan::PagedOcrPlan& plan, const plan::PreparedOcrPageGroup& group,
                               std::string_view code, std::string_view message) {
  auto now = jobs::current_epoch();
  if (!now) {
    log::warn(kLogTarget, "[ocr::pipeline] 写页组失败 checkpoint 跳过：" + jobs::to_app_error(now.error()).to_string());
    return;
  }
  auto store = jobs::OcrJobStore::open(plan.root);
  if (!store) {
    log::warn(kLogTarget, "[ocr::pipeline] 打开 OCR job store 写失败 checkpoint 失败：" + store.error().message());
    return;
  }
  if (auto done = store->update_claimed_pages(group.claim, *now, jobs::OcrPageStatus::Failed, std::string(code),
                                              std::string(message), nullptr);
      !done)
    log::warn(kLogTarget, "[ocr::pipeline] 写页组失败 checkpoint 失败：" + done.error().message());
}

// True means the pages are now marked failed, false that they could not be claimed and were left
// alone; trouble with the clock or the store is an error. The budget code is fixed, only the
// message varies.
Result<bool, AppError> fail_planned_pages_if_claimable(jobs::OcrJobStore& store, std::string_view job_id,
                                                       std::span<const std::uint32_t> pages, std::string_view message) {
  auto now = jobs::current_epoch();
  if (!now) return fail(failed(now.error().message()));
  auto claim = store.claim_pages(job_id, pages, *now);
  if (!claim) return fail(failed(claim.error().message()));
  // The update works on a claim, so without one there is nothing this call may change.
  if (!*claim) return false;
  if (auto done = store.update_claimed_pages(**claim, *now, jobs::OcrPageStatus::Failed,
                                             std::string("E-CMD-OCR-AI-BUDGET"), std::string(message), nullptr);
      !done)
    return fail(failed(done.error().message()));
  return true;
}

std::vector<ImageStagingFailure> stage_candidate_images(const import::store::PictureWriter& write,
                                                        const ImageRefs& refs,
                                                        std::span<const recognize::ExtractedImage> images) {
  std::vector<ImageStagingFailure> failures;
  // With no images at all, references are neither written nor reported as failures.
  if (images.empty()) return failures;
  for (const auto& [id, names] : refs)
    for (const auto& name : names) {
      const auto image = std::find_if(images.begin(), images.end(), [&](const auto& i) { return i.name == name; });
      if (image == images.end()) continue;
      // A failed write is logged and collected, and the remaining pictures are still tried; the
      // caller decides whether that is fatal.
      if (auto w = write(id, name, image->bytes); !w) {
        log::warn(kLogTarget, "[ocr::pipeline] 候选图片暂存失败：" + w.error().message(),
                  {{"item_id", id}, {"name", name}});
        failures.push_back({id, name});
      }
    }
  return failures;
}

// Failures are matched by item id, and one whose candidate is not in the list is passed over.
void apply_staging_failure_notes(std::vector<import::CandidateQuestion>& candidates,
                                 std::span<const ImageStagingFailure> failures) {
  for (const auto& f : failures) {
    const auto c = std::find_if(candidates.begin(), candidates.end(), [&](const auto& q) { return q.item_id == f.item_id; });
    if (c == candidates.end()) continue;
    const std::string note = fmt::format(
        "图片 {0} 暂存失败，正文中的 \\includegraphics{{assets/{0}}} 引用暂时指向不存在的文件，请人工核查原始文档或重新识别",
        f.name);
    // Appends on a new line, so an existing note survives and two failed pictures of one candidate
    // give two lines.
    c->note = c->note ? *c->note + "\n" + note : note;
  }
}

}  // namespace lorvix::ocr::pipeline::stage
