/*
 * Finds the questions of a library folder that differ from the rows recorded on this device, sends
 * them to the service and records the outcome. push_library drives the run: it scans, refills an
 * empty state table from the manifest, sends the changes down one of two upload paths and ends
 * with the deletions. push_batches writes rows from the answer to each request, whereas
 * push_bundles needs a manifest walk after its uploads. One PushSummary travels through the steps
 * and gathers their counts. Rows written before an error stay, so a later run has less to send.
 */
#include "app/sync_engine/push.hpp"

#include <map>
#include <set>

#include "app/base/os/file.hpp"
#include "app/sync_engine/deletions.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/manifest.hpp"
#include "app/sync_engine/now.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/logging/log.hpp"

namespace lorvix::cloud_sync::push {

namespace {

constexpr std::string_view kLogTarget = "cloud_sync::push";

// The function-local static is built on the first call and returned by reference, so
// set_writeback_hook and step_done work on the same object. No lock guards it: set the hook before
// a push starts. An empty function turns the steps into no-ops.
std::function<void(std::string_view)>& writeback_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void step_done(std::string_view step) {
  if (const auto& hook = writeback_hook()) hook(step);
}

Result<void, AppError> io(db::DbResult<> r) {
  if (!r) return fail(commands::io_error(std::move(r).error()));
  return {};
}

api::SyncQuestion to_question(const detect::LocalQuestion& q) {
  return api::SyncQuestion{q.local_qid, q.text, detect::meta_to_json(q.text)};
}

// Rows of questions the service already holds unchanged, on a device that
// has none (first push here, or after another device's rows were cleared).
Result<void, AppError> rebuild_from_manifest(api::SyncApi& api, std::string_view library_id,
                                             const std::vector<detect::LocalQuestion>& scanned, db::SyncDb& db,
                                             PushSummary& summary) {
  // The keys are views into the strings of `scanned`, which must outlive the map unchanged.
  std::map<std::string_view, const detect::LocalQuestion*> by_id;
  for (const auto& q : scanned) by_id.emplace(q.local_qid, &q);
  return for_each_manifest_page(api, library_id, [&](const api::ManifestEntry& entry) -> Result<void, AppError> {
    auto it = by_id.find(entry.local_qid);
    // An edited question fails the hash test and a new one has no manifest entry. Both stay
    // without a row and are therefore sent as changes afterwards.
    if (it == by_id.end() || it->second->hash != entry.source_hash) return {};
    const auto& q = *it->second;
    // No question id is taken from the manifest entry, so the local id behind the pending prefix
    // fills its place: "q0002" is stored as "pending:q0002".
    TRY(io(db.upsert_state({std::string(db::kPendingPrefix) + q.local_qid, q.local_qid, q.rel_path, entry.source_hash,
                            entry.rev, sync_now()})));
    TRY(io(db.delete_tombstone_by_local_qid(q.local_qid)));
    ++summary.rebuilt_from_manifest;
    return {};
  });
}

Result<void, AppError> push_batches(api::SyncApi& api, std::string_view library_id, std::string_view device_id,
                                    const std::vector<detect::Change>& changes, db::SyncDb& db, PushSummary& summary) {
  // push_library passes at most kPushBatch changes, which makes this a single pass. A list of 450
  // would go out as 200, 200 and 50.
  for (std::size_t start = 0; start < changes.size(); start += kPushBatch) {
    const std::size_t end = std::min(changes.size(), start + kPushBatch);
    api::PushRequest request{.device_id = std::string(device_id)};
    std::map<std::string_view, const detect::Change*> batch;
    for (std::size_t i = start; i < end; ++i) {
      request.questions.push_back(to_question(changes[i].question));
      batch.emplace(changes[i].question.local_qid, &changes[i]);
    }
    auto answer = TRY(api.push(library_id, request));
    record_partial_rejection(summary, "push", end - start, answer.results.size());
    summary.rev = answer.rev;
    for (const auto& row : answer.results) {
      // The answer may hold fewer rows than were sent, or come in another order, so rows are
      // matched by local id. A row with an id outside the batch is ignored.
      auto it = batch.find(row.local_qid);
      if (it == batch.end()) continue;
      const auto& change = *it->second;
      const auto& q = change.question;
      ++summary.pushed;
      ++(change.had_state ? summary.updated : summary.created);
      // A differing hash is only counted; the row written below still carries the hash of the
      // local text. An answer without a hash is not compared.
      if (!row.source_hash.empty() && row.source_hash != q.hash) ++summary.hash_mismatch;
      // The file may have changed or vanished while the request was out. In that case the stored
      // state is left as it was. The question already counts as pushed, so three pushed with one
      // skipped write-back is a normal result.
      auto again = os::read_text(q.path);
      if (!again || hash::source_hash(*again) != q.hash) {
        ++summary.skipped_writeback;
        continue;
      }
      // The old row may be stored under a "pending:" id while the answer brings the real one.
      // Deleting by local id first leaves one row whichever id was used. A stop before the new row
      // is written leaves the question without a row, and the next push sends it again.
      TRY(io(db.delete_state_by_local_qid(q.local_qid)));
      step_done("state-deleted");
      TRY(io(db.delete_tombstone_by_local_qid(q.local_qid)));
      step_done("tombstone-deleted");
      TRY(io(db.upsert_state({row.question_id, row.local_qid, q.rel_path, q.hash, row.rev, sync_now()})));
      step_done("state-written");
      TRY(io(db.put_base(row.question_id, q.text)));
      step_done("base-written");
    }
  }
  return {};
}

Result<void, AppError> push_bundles(api::SyncApi& api, std::string_view library_id, std::string_view device_id,
                                    const std::vector<detect::Change>& changes, db::SyncDb& db, PushSummary& summary) {
  // Each item is written once: measured for the cut, and sent as it is.
  std::vector<std::string> items;
  std::vector<std::uint64_t> lengths;
  items.reserve(changes.size());
  lengths.reserve(changes.size());
  for (const auto& c : changes) {
    // Text that is not valid UTF-8 makes the JSON writer throw. The empty placeholder keeps
    // `items`, `lengths` and `changes` aligned, since the ranges from cut_bundles index all three.
    try {
      items.push_back(api::compact_text(c.question.local_qid, c.question.text, detect::meta_to_json(c.question.text)));
    } catch (const nlohmann::json::exception&) {
      items.emplace_back();  // 0 bytes, and the bundle request refuses it
    }
    lengths.push_back(items.back().size());
  }
  bundle::LocalMap local;
  for (const auto& c : changes) local.emplace(c.question.local_qid, c.question);
  std::set<std::string, std::less<>> accepted_ids;
  for (const auto& [start, end] : cut_bundles(lengths)) {
    auto answer = api.bundle_items(library_id, device_id, std::span(items).subspan(start, end - start));
    if (!answer) {
      // Bundles accepted before the failure are recorded first, or the next push would send them
      // all again. With 1001 changes and a failing second bundle, 1000 get their rows and one is
      // left. The outcome of this backfill is dropped so that the caller sees the upload error,
      // and its counters go nowhere because no summary is returned.
      if (!accepted_ids.empty()) {
        std::uint64_t ignored_skips = 0, ignored_mismatch = 0;
        (void)bundle::backfill_from_manifest(api, library_id, accepted_ids, local, ignored_skips, ignored_mismatch, db);
      }
      return fail(std::move(answer).error());
    }
    const std::uint64_t size = end - start;
    record_partial_rejection(summary, "bundle", size, answer->accepted);
    // Keeps the count within what was sent, even if the service claims to have accepted more.
    summary.bundled += std::min(size, answer->accepted);
    summary.rev = answer->rev;
    // The answer gives a count but no ids, so the whole bundle is noted as a candidate and the
    // manifest decides which questions arrived.
    for (std::size_t i = start; i < end; ++i) accepted_ids.insert(changes[i].question.local_qid);
  }
  // What the manifest shows arrived counts as pushed, as the rows of push
  // answers do.
  std::vector<std::string> recorded;
  TRY(bundle::backfill_from_manifest(api, library_id, accepted_ids, local, summary.skipped_writeback,
                                     summary.hash_mismatch, db, &recorded));
  std::set<std::string_view> had_state;
  for (const auto& c : changes)
    if (c.had_state) had_state.insert(c.question.local_qid);
  for (const auto& id : recorded) {
    ++summary.pushed;
    ++(had_state.contains(id) ? summary.updated : summary.created);
  }
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these lines is the order of the keys in the
// output.
nlohmann::ordered_json to_json(const PushSummary& s) {
  nlohmann::ordered_json j;
  j["pushed"] = s.pushed;
  j["created"] = s.created;
  j["updated"] = s.updated;
  j["skipped"] = s.skipped;
  j["skippedWriteback"] = s.skipped_writeback;
  j["rebuiltFromManifest"] = s.rebuilt_from_manifest;
  j["unreadable"] = detect::to_json(s.unreadable);
  j["hashMismatch"] = s.hash_mismatch;
  j["deletedPushed"] = s.deleted_pushed;
  j["rev"] = s.rev;
  j["bundled"] = s.bundled;
  j["partialRejected"] = s.partial_rejected;
  return j;
}

void record_partial_rejection(PushSummary& summary, std::string_view channel, std::uint64_t requested,
                              std::uint64_t returned) {
  if (requested == returned) return;
  // The numbers are unsigned: an answer with more rows than requested would wrap around, so it is
  // logged with 0 missing. Three sent and one returned gives 2.
  const std::uint64_t missing = returned > requested ? 0 : requested - returned;
  log::warn(kLogTarget, "云同步批次响应条数不完整",
            {{"sync_channel", channel}, {"requested", requested}, {"returned", returned}, {"missing", missing}});
  summary.partial_rejected += missing;
}

std::vector<std::pair<std::size_t, std::size_t>> cut_bundles(const std::vector<std::uint64_t>& lengths) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t count = i - start;
    // Closes the open range before item i when adding it would break a limit. Lengths 2,000,000
    // and 1,500,000 reach the byte limit exactly and stay together; a following 1 starts a new
    // range. The test for count > 0 prevents an empty range ahead of an oversized item, which gets
    // a range of its own.
    if (count > 0 && (count >= kBundleMaxItems || bytes + lengths[i] > kBundleMaxBytes)) {
      out.emplace_back(start, i);
      start = i;
      bytes = 0;
    }
    bytes += lengths[i];
  }
  // Closes the last open range. An empty input never opens one and yields no ranges.
  if (start < lengths.size()) out.emplace_back(start, lengths.size());
  return out;
}

void set_writeback_hook(std::function<void(std::string_view step)> hook) { writeback_hook() = std::move(hook); }

Result<PushSummary, AppError> push_library(api::SyncApi& api, std::string_view library_id, std::string_view device_id,
                                           const std::filesystem::path& root, db::SyncDb& db) {
  auto scan = TRY(detect::scan_library(root));
  PushSummary summary;
  summary.unreadable = std::move(scan.unreadable);

  auto states = db.all_states();
  if (!states) return fail(commands::io_error(states.error()));
  if (states->empty() && !scan.questions.empty()) {
    TRY(rebuild_from_manifest(api, library_id, scan.questions, db, summary));
    // Only rows added by the rebuild make the earlier snapshot stale. Without the second read,
    // detect_changes would still see an empty table and the rebuilt questions would be uploaded
    // again.
    if (summary.rebuilt_from_manifest > 0) states = db.all_states();
    if (!states) return fail(commands::io_error(states.error()));
  }

  const auto changes = detect::detect_changes(scan.questions, *states);
  summary.skipped = scan.questions.size() - changes.size();
  // Exactly kPushBatch changes still go as a push request; one more switches to bundles.
  if (changes.size() > kPushBatch) TRY(push_bundles(api, library_id, device_id, changes, db, summary));
  else if (!changes.empty()) TRY(push_batches(api, library_id, device_id, changes, db, summary));

  // Comes after the uploads, whose write-back deletes the tombstone of a question that is back in
  // the library. Reporting first would send the deletion of a question that was just uploaded.
  auto reported = TRY(deletions::push_pending_tombstones_with_details(api, library_id, device_id, db));
  summary.deleted_pushed = reported.pending > reported.failed.size() ? reported.pending - reported.failed.size() : 0;
  // Deletions that could not be reported join the unreadable files, so the caller finds both kinds
  // of failure in one list.
  for (auto& f : reported.failed) summary.unreadable.push_back(std::move(f));
  if (auto gc = deletions::gc_tombstones(db); !gc) return fail(commands::io_error(gc.error()));
  return summary;
}

}  // namespace lorvix::cloud_sync::push
