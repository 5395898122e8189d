/*
 * Compares the linked questions with the files on disk and carries a confirmed deletion through to
 * the cloud. Detection only reads; `confirm_deletions` runs it again, applies the breaker, writes
 * tombstones, drops the links and then pushes. The tombstone table is the queue between confirming
 * and reporting, so a failed request leaves its entries for a later push. The breaker's window
 * lives in the database's named values and so spans separate runs.
 */
#include "app/sync_engine/deletions.hpp"

#include <algorithm>
#include <limits>

#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/now.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::cloud_sync::deletions {

namespace {

// Clamps instead of wrapping: the stored count may be any 64-bit value, and a wrapped sum would
// look small and slip under the breaker's limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Overflow upwards is possible only with a negative `b`, and downwards only with a positive one,
// so the sign of `b` picks the bound.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// total × 100 > baseline × 5, without overflow.
bool over_limit(std::uint64_t total, std::uint64_t baseline) {
  // Exactly 5 % is still allowed: with a baseline of 100, 5 deletions give 500 > 500, false, and 6
  // give 600 > 500, true. With a baseline of 0 any deletion is over.
  const unsigned __int128 lhs = static_cast<unsigned __int128>(total) * 100;
  const unsigned __int128 rhs = static_cast<unsigned __int128>(baseline) * 5;
  return lhs > rhs;
}

}  // namespace

// The names must match those written by `save_deletion_breaker_state`. The array form carries no
// names, so the order of these reads matters as well.
json_strict::ReadResult<> read_value(const json_strict::Value& v, DeletionBreakerState& out) {
  json_strict::ObjectReader r(v, "struct DeletionBreakerState");
  r.accept_array();
  r.required("window_started_at", out.window_started_at);
  r.required("baseline_total", out.baseline_total);
  r.required("confirmed_count", out.confirmed_count);
  return r.finish();
}

// Any read failure becomes an empty result, which `confirm_deletions` treats like an absent state:
// it starts a new window.
std::optional<DeletionBreakerState> parse_breaker_state(std::string_view text) {
  auto state = json_strict::read<DeletionBreakerState>(text);
  if (!state) return std::nullopt;
  return *state;
}

nlohmann::ordered_json to_json(const ConfirmDeletionsResult& r) {
  nlohmann::ordered_json j;
  j["confirmed"] = r.confirmed;
  j["failed"] = detect::to_json(r.failed);
  j["refused"] = r.refused;
  j["refusedCount"] = r.refused_count;
  return j;
}

// The form nlohmann finds by argument-dependent lookup when a result is assigned to a JSON value.
void to_json(nlohmann::ordered_json& j, const ConfirmDeletionsResult& r) { j = to_json(r); }

db::DbResult<std::vector<LocalDeletion>> detect_local_deletions(db::SyncDb& db, const fs::path& root) {
  return detect_local_deletions(db, root, TRY(db.all_states()));
}

// Takes the states by value because the strings of each reported row are moved out of them.
db::DbResult<std::vector<LocalDeletion>> detect_local_deletions(db::SyncDb& db, const fs::path& root,
                                                                std::vector<db::SyncState> states) {
  std::vector<LocalDeletion> out;
  for (auto& s : states) {
    const fs::path path = root / s.rel_path;
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec != std::errc::no_such_file_or_directory) continue;  // present, or not known to be gone
    // A confirmed question can still have its link if a run stopped between the two writes in
    // `confirm_deletions`; the tombstone keeps it from being offered again.
    if (TRY(db.has_tombstone(s.cloud_uuid))) continue;
    // iCloud Drive may replace an evicted file with a hidden placeholder beside it, `source.lrq`
    // becoming `.source.lrq.icloud`. Such a question still exists and is not a deletion.
    if (path.has_parent_path() && path.has_filename()) {
      std::string name = ".";
      name += path.filename().native();
      name += ".icloud";
      const fs::path placeholder = path.parent_path() / name;
      std::error_code pec;
      if (fs::is_regular_file(placeholder, pec)) continue;
    }
    out.push_back({std::move(s.cloud_uuid), std::move(s.local_qid), std::move(s.rel_path)});
  }
  return out;
}

Result<void, AppError> save_deletion_breaker_state(db::SyncDb& db, const DeletionBreakerState& state) {
  nlohmann::ordered_json j;
  j["window_started_at"] = state.window_started_at;
  j["baseline_total"] = state.baseline_total;
  j["confirmed_count"] = state.confirmed_count;
  if (auto r = db.meta_set(kBreakerKey, j.dump()); !r) return fail(commands::io_error(r.error()));
  return {};
}

// Sends every unreported tombstone, including those left from earlier runs. A failed request is
// recorded and the next batch is still tried; a database failure ends the call.
Result<PendingTombstonePushResult, AppError> push_pending_tombstones_with_details(api::SyncApi& api,
                                                                                  std::string_view library_id,
                                                                                  std::string_view device_id,
                                                                                  db::SyncDb& db) {
  auto pending = db.pending_tombstones();
  if (!pending) return fail(commands::io_error(pending.error()));
  PendingTombstonePushResult out;
  out.pending = pending->size();
  // With 450 pending, the batches cover indexes 0–199, 200–399 and 400–449.
  for (std::size_t start = 0; start < pending->size(); start += kDeleteBatch) {
    const std::size_t end = std::min(pending->size(), start + kDeleteBatch);
    api::DeleteQuestionsRequest request{.device_id = std::string(device_id)};
    for (std::size_t i = start; i < end; ++i) request.local_qids.push_back((*pending)[i].local_qid);
    auto sent = api.delete_questions(library_id, request);
    if (sent) {
      // Marked only after the request succeeded. A run cut short here sends the same ids again
      // next time instead of losing them.
      for (std::size_t i = start; i < end; ++i) {
        if (auto marked = db.mark_tombstone_pushed((*pending)[i].cloud_uuid); !marked)
          return fail(commands::io_error(marked.error()));
      }
      continue;
    }
    const std::string reason = "删除未能通知云端：" + sent.error().to_string();
    for (std::size_t i = start; i < end; ++i) {
      out.failed_set.insert((*pending)[i].cloud_uuid);
      out.failed.push_back({(*pending)[i].local_qid, reason, detect::Cause::deletion_not_sent});
    }
  }
  return out;
}

db::DbResult<> gc_tombstones(db::SyncDb& db) {
  // For a clock at 10000000 the cutoff is 7408000; unreported tombstones stay however old they
  // are.
  const std::int64_t cutoff = saturating_sub(sync_now(), kTombstoneKeepSecs);
  return db.purge_tombstones_before(cutoff);
}

Result<ConfirmDeletionsResult, AppError> confirm_deletions(api::SyncApi& api, std::string_view library_id,
                                                           std::string_view device_id, db::SyncDb& db,
                                                           const fs::path& root,
                                                           const std::vector<std::string>& local_qids) {
  // Detected afresh, so an id whose file has come back, or that was never linked, is dropped.
  // Looping over the detected rows also makes a repeated id count once.
  auto detected = detect_local_deletions(db, root);
  if (!detected) return fail(commands::io_error(detected.error()));
  std::vector<LocalDeletion> kept;
  for (auto& d : *detected)
    if (std::find(local_qids.begin(), local_qids.end(), d.local_qid) != local_qids.end()) kept.push_back(std::move(d));
  if (kept.empty()) return ConfirmDeletionsResult{};

  const std::int64_t now = sync_now();
  auto stored = db.meta_get(kBreakerKey);
  if (!stored) return fail(commands::io_error(stored.error()));
  std::optional<DeletionBreakerState> running;
  if (*stored) running = parse_breaker_state(**stored);
  // A window aged exactly `kBreakerWindowSecs` has already ended.
  if (running && saturating_sub(now, running->window_started_at) >= kBreakerWindowSecs) running.reset();
  const bool new_window = !running;
  DeletionBreakerState state;
  if (running) {
    state = *running;
  } else {
    auto states = db.all_states();
    if (!states) return fail(commands::io_error(states.error()));
    // The questions being confirmed still have their rows here, so they count towards the
    // baseline.
    state = {now, states->size(), 0};
  }

  const std::uint64_t total = saturating_add(state.confirmed_count, kept.size());
  // A lone deletion passes even in a tiny library. With a baseline of 20, the first passes and a
  // second in the same window is refused (200 > 100). Refusal covers the whole request, not just
  // the excess.
  if (total >= 2 && over_limit(total, state.baseline_total)) {
    // A new window is kept with its count still 0, so a retry meets the same baseline. For a
    // running one nothing has changed.
    if (new_window) TRY(save_deletion_breaker_state(db, state));
    return ConfirmDeletionsResult{.refused = true, .refused_count = kept.size()};
  }
  state.confirmed_count = total;
  // Counted before the tombstones are written, so a run cut short may count too many deletions but
  // never too few.
  TRY(save_deletion_breaker_state(db, state));
  for (const auto& d : kept) {
    // The tombstone must precede the removal of the link. Detection works from the links, so the
    // other order could lose a deletion if the run stopped in between.
    if (auto r = db.upsert_tombstone({d.cloud_uuid, d.local_qid, now, std::string(device_id), false}); !r)
      return fail(commands::io_error(r.error()));
    if (auto r = db.delete_state_by_cloud_uuid(d.cloud_uuid); !r) return fail(commands::io_error(r.error()));
  }
  auto reported = TRY(push_pending_tombstones_with_details(api, library_id, device_id, db));
  ConfirmDeletionsResult out;
  // Counts this request's questions only, whereas `failed` may also name tombstones from earlier
  // runs; the two need not add up to the size of `kept`.
  for (const auto& d : kept)
    if (!reported.failed_set.contains(d.cloud_uuid)) ++out.confirmed;
  out.failed = std::move(reported.failed);
  return out;
}

}  // namespace lorvix::cloud_sync::deletions
