// The command bodies of approval and the inbox: the gate, the index lock
// and the loaded-root check around the import functions, whose coded
// failures become AppErrors here.
#include "app/import/inbox_cmds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/base/bounded_parallel_map.hpp"
#include "app/base/os/clock.hpp"
#include "app/import/approve.hpp"
#include "app/import/inbox.hpp"
#include "app/import/stoppable.hpp"
#include "app/import/text/lint_snapshot.hpp"
#include "app/import/text/parse.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/gate.hpp"
#include "app/import_model/store.hpp"
#include "app/index/search_state.hpp"
#include "app/index/write_lock.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/plugin/hooks.hpp"
#include "app/storage/sync_util.hpp"
#include "core/meta.hpp"

namespace lorvix::commands {

namespace {

namespace fs = std::filesystem;
using import::CandidateQuestion;

// Listings from this many entries on give their memory back when answered.
constexpr std::size_t kLargeInbox = 1000;

// The interface sends the rectangle as {x, y, width, height} or as the array
// [x, y, width, height].
struct RegionArg {
  import::OcrRegion region;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, RegionArg& out) {
  if (!v.get().is_array()) return import::read_value(v, out.region);
  const auto items = v.items();
  if (items.size() != 4) return fail(v.invalid_value("an array of 4 numbers"));
  double* fields[] = {&out.region.x, &out.region.y, &out.region.width, &out.region.height};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!items[i].get().is_number()) return fail(items[i].invalid_type("f64"));
    *fields[i] = items[i].get().get<double>();
  }
  return {};
}

bool region_valid(const import::OcrRegion& r) {
  for (double d : {r.x, r.y, r.width, r.height})
    if (!std::isfinite(d)) return false;
  return r.x >= 0 && r.y >= 0 && r.width >= 0.01 && r.height >= 0.01 && r.x + r.width <= 1 && r.y + r.height <= 1;
}


CodedError region_refused(std::string detail) { return CodedError::colon("E-CMD-OCR-REGION", std::move(detail)); }

std::optional<std::string> meta_scalar(const MetaParse& parsed, std::string_view key) {
  auto it = parsed.map.find(std::string(key));
  if (it == parsed.map.end()) return std::nullopt;
  return it->second.as_scalar_string();
}

// A failed approval: "import.failed" with the candidate's source type as far
// as it can still be read, and the failure's text as its detail.
AppError record_failure(const fs::path& root, std::string_view item_id, CodedError why) {
  auto candidate = import::store::load_candidate(root, item_id);
  import::emit_import_event(root, "import.failed", candidate ? candidate->source_type : "unknown", 0, why.text());
  return to_app_error(std::move(why));
}

Result<import::commands::ApproveOutcome, AppError> import_approve(const std::string& lib_path,
                                                                  const std::string& item_id, bool reassign_id,
                                                                  bool /*mark_review: read, without effect*/,
                                                                  SearchState& search, plugin::HookRunner& hooks,
                                                                  import::ImportGate& gate) {
  const import::approve::AskedAt asked = os::monotonic_now();
  const fs::path root = TRY(import::writable_library_root(lib_path));
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  auto prepared = import::approve::prepare_approval(root, item_id, &hooks);
  if (!prepared) return fail(record_failure(root, item_id, std::move(prepared).error()));
  // Another process's turn is waited for before the index is taken: the
  // window's listing and saves go on meanwhile.
  auto turn = import::approve::take_approval_turn(root, asked);
  if (!turn) return fail(record_failure(root, item_id, std::move(turn).error()));
  auto guard = TRY(search_state::lock_loaded(search, import::approve::not_loaded()));
  if (auto same = index::check_loaded_root(root, **guard); !same) return fail(AppError::from(same.error()));
  auto committed = import::approve::commit_approval(root, item_id, reassign_id, false, *prepared, **guard, *turn);
  if (!committed) return fail(record_failure(root, item_id, std::move(committed).error()));
  import::emit_import_event(root, "import.completed", committed->source_type, 1, committed->qid);
  return std::move(*committed);
}

// What stops a batch approval among the stoppable runs.
constexpr std::string_view kApprovalRun = "approval";

// import_approve of many candidates, off the window's thread, with
// "import://progress" after each step: tens of thousands take a while, and
// can be stopped between steps, what was approved staying approved.
Result<import::approve::ApproveManyOutcome, AppError> import_approve_batch(const std::string& lib_path,
                                                                           const std::vector<std::string>& item_ids,
                                                                           SearchState& search,
                                                                           plugin::HookRunner& hooks,
                                                                           import::ImportGate& gate, AppHandle& app) {
  const import::approve::AskedAt asked = os::monotonic_now();
  const fs::path root = TRY(import::writable_library_root(lib_path));
  // Stoppable while it waits for the gate too: then it stops before its first step.
  const import::StoppableRun running(app.states, kApprovalRun, root);
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  auto turn = import::approve::take_approval_turn(root, asked);
  if (!turn) return fail(to_app_error(std::move(turn).error()));
  auto progress = [&app](std::string_view status, std::uint64_t approved,
                         std::optional<std::vector<std::string>> step = std::nullopt) {
    import::emit_import_progress(app, import::ImportProgressEvent{"approval", import::ImportIntent::ImportReview,
                                                                  "approving", std::string(status), approved,
                                                                  std::move(step)});
  };
  progress("started", 0);
  const import::approve::ApproveRun run{
      .pool = &ensure_runtime(app.states),
      .hooks = &hooks,
      .approved = [&progress](std::uint64_t approved, std::uint64_t, const std::vector<std::string>& step) {
        progress("progress", approved, step);
      },
      .stop_asked = [&running] { return running.stop_asked(); },
  };
  auto out = import::approve::approve_many(root, item_ids, search.index, run, *turn);
  if (!out) {
    progress("failed", 0);
    return fail(std::move(out).error());
  }
  progress(out->stopped ? "cancelled" : "completed", out->succeeded.size());
  if (item_ids.size() >= kLargeInbox) runtime::Runtime::give_back_memory_after_job();
  return std::move(*out);
}

// Asks the batch approvals running into the library to stop after their
// step; whether one was running.
Result<bool, AppError> import_approve_cancel(const std::string& lib_path, AppHandle& app) {
  return import::StoppableRun::ask_to_stop(app.states, kApprovalRun, lib_path);
}

// The reply of a listing, its items written side by side on the pool: a
// large inbox is tens of megabytes of JSON.
WrittenAs<std::vector<import::inbox::InboxItem>> inbox_reply(const std::vector<import::inbox::InboxItem>& items,
                                                                 runtime::Runtime& pool) {
  std::vector<Reply> written(items.size());
  const std::size_t runs = std::min<std::size_t>(16, items.size());
  import::concurrency::run_in_batches(&pool, runs, runs, [&](std::size_t run) {
    for (std::size_t i = run * items.size() / runs; i < (run + 1) * items.size() / runs; ++i) written[i] = Reply(items[i]);
  });
  Reply reply = Reply::array();
  reply.get_ref<Reply::array_t&>() = std::move(written);
  return {std::move(reply)};
}

// The library's first listing finishes the approvals a crash cut short,
// which writes to the index. Every later one only reads it: on a connection
// of its own, so that neither it nor the writers (saves, approvals) wait for
// the other.
Result<std::vector<import::inbox::InboxItem>, AppError> list_inbox(const fs::path& root, SearchState& search,
                                                                   runtime::Runtime& pool) {
  if (import::approve::cut_short_approvals_due(root)) {
    auto guard = TRY(search_state::lock_loaded(search));
    if (auto same = index::check_loaded_root(root, **guard); !same) return fail(AppError::from(same.error()));
    return import::inbox::inbox_list_impl(root, **guard, &pool);
  }
  auto reader = TRY(search_state::read_loaded(search));
  if (auto same = index::check_loaded_root(root, *reader); !same) return fail(AppError::from(same.error()));
  return import::inbox::inbox_list_impl(root, *reader, &pool);
}

Result<WrittenAs<std::vector<import::inbox::InboxItem>>, AppError> inbox_list(const std::string& lib_path, SearchState& search, AppHandle& app) {
  // A listing sweeps the staging folder and keeps the OCR job database:
  // a library that cannot be written has nothing staged to show.
  const fs::path root = TRY(import::writable_library_root(lib_path));
  runtime::Runtime& pool = ensure_runtime(app.states);
  auto items = TRY(list_inbox(root, search, pool));
  // A large inbox is read and written out in many small pieces: given back
  // once its reply is sent, or the process keeps them.
  if (items.size() >= kLargeInbox) runtime::Runtime::give_back_memory_after_job();
  return inbox_reply(items, pool);
}

Result<import::commands::ApproveOutcome, AppError> inbox_complete_review(const std::string& lib_path,
                                                                         const std::string& question_id,
                                                                         const std::string& edited_tex,
                                                                         SearchState& search) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  auto guard = TRY(search_state::lock_loaded(search));
  if (auto same = index::check_loaded_root(root, **guard); !same) return fail(AppError::from(same.error()));
  auto done = import::approve::complete_review(root, question_id, edited_tex, **guard);
  if (!done) return fail(to_app_error(std::move(done).error()));
  return std::move(*done);
}

Result<import::approve::BatchApproveOutcome, AppError> inbox_batch_approve_for_review(
    const std::string& lib_path, const std::vector<std::string>& item_ids, import::ImportGate& gate,
    SearchState& search) {
  const import::approve::AskedAt asked = os::monotonic_now();
  const fs::path root = TRY(import::writable_library_root(lib_path));
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  return import::approve::approve_batch_for_review(root, item_ids, search.index, asked);
}

Result<void, AppError> inbox_retry(const std::string& lib_path, const std::string& item_id, import::ImportGate& gate) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  return import::inbox::retry_item(root, item_id, ocr::jobs::current_epoch());
}

Result<CandidateQuestion, AppError> import_update_pending(const std::string& lib_path, const std::string& item_id,
                                                          const std::string& tex, import::ImportGate& gate) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  auto candidate = import::store::load_candidate(root, item_id);
  if (!candidate) return fail(import::store::to_app_error(std::move(candidate).error()));
  const MetaParse parsed = meta::parse_meta(tex);
  candidate->tex = tex;
  candidate->type = meta_scalar(parsed, "type");
  candidate->subject = meta_scalar(parsed, "subject");
  auto answer = parsed.map.find("answer");
  candidate->answer = answer == parsed.map.end() ? std::nullopt : import::parse::answer_display(answer->second);
  candidate->lint = import::lint_snapshot(tex);
  if (auto saved = import::store::save_candidate(root, *candidate); !saved)
    return fail(import::store::to_app_error(std::move(saved).error()));
  return std::move(*candidate);
}

Result<CandidateQuestion, AppError> import_update_ocr_region(const std::string& lib_path, const std::string& item_id,
                                                             const RegionArg& region, import::ImportGate& gate) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  if (!region_valid(region.region)) return fail(to_app_error(region_refused("OCR 区域坐标非法")));
  auto candidate = import::store::load_candidate(root, item_id);
  if (!candidate) return fail(import::store::to_app_error(std::move(candidate).error()));
  if (candidate->source_type != "ocr") return fail(to_app_error(region_refused("只有 OCR 候选可以保存识别区域")));
  candidate->ocr_region = region.region;
  if (auto saved = import::store::save_candidate(root, *candidate); !saved)
    return fail(import::store::to_app_error(std::move(saved).error()));
  return std::move(*candidate);
}

Result<void, AppError> import_discard(const std::string& lib_path, const std::string& item_id,
                                      import::ImportGate& gate) {
  const fs::path root = TRY(import::writable_library_root(lib_path));
  auto held = TRY(sync_util::lock_or_report(gate.mutex));
  if (auto removed = import::store::remove_candidate(root, item_id); !removed)
    return fail(import::store::to_app_error(std::move(removed).error()));
  return {};
}

}  // namespace

void register_import_inbox_commands(Registry& registry) {
  registry.add("import_approve", Mode::Async,
               {"lib_path", "item_id", "reassign_id", "mark_review", "search", "hooks", "gate"}, import_approve);
  // Off the window's thread: a large inbox takes a while to read and write out.
  registry.add("import_approve_batch", Mode::Async, {"lib_path", "item_ids", "search", "hooks", "gate"},
               import_approve_batch);
  registry.add("import_approve_cancel", Mode::Sync, {"lib_path"}, import_approve_cancel);
  registry.add("inbox_list", Mode::Async, {"lib_path", "search"}, inbox_list);
  registry.add("inbox_complete_review", Mode::Async, {"lib_path", "question_id", "edited_tex", "search"},
               inbox_complete_review);
  registry.add("inbox_batch_approve_for_review", Mode::Async, {"lib_path", "item_ids", "gate", "search"},
               inbox_batch_approve_for_review);
  registry.add("inbox_retry", Mode::Async, {"lib_path", "item_id", "gate"}, inbox_retry);
  registry.add("import_update_pending", Mode::Async, {"lib_path", "item_id", "tex", "gate"}, import_update_pending);
  registry.add("import_update_ocr_region", Mode::Async, {"lib_path", "item_id", "region", "gate"},
               import_update_ocr_region);
  registry.add("import_discard", Mode::Async, {"lib_path", "item_id", "gate"}, import_discard);
}

}  // namespace lorvix::commands
