/*
 * Stores exam drafts as record files and turns loaded records into list rows. Saving reserves an
 * id or checks the given one, wraps the plan in a draft record and writes it to that id's file;
 * loading hands back the plan alone. Both list functions take records that the caller has already
 * read, so the only thing they may look up is the index, and only the archive list does so, to
 * compare the hashes stored in records with the current ones.
 */
#include "app/exam/records.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/index.hpp"
#include "app/base/os/file.hpp"
#include "app/storage/save.hpp"
#include "core/exam_plan.hpp"

namespace lorvix::exam::records {

namespace {

using exam_manifest::ExamManifest;
using exam_manifest::ExamRecordStatus;
using Records = std::vector<std::pair<std::string, ExamManifest>>;

// The current content hashes of `qids`, or none when the index cannot tell.
std::optional<std::map<std::string, std::string>> current_hashes(const fs::path& root,
                                                                 const std::vector<std::string>& qids) {
  auto index = index::Index::open(root);
  if (!index) return std::nullopt;
  // An index with no files would answer the hash query without finding a question, and the archive
  // list would then report every stored question as drifted. Asking for one row first turns that
  // case into "cannot tell".
  auto any = index->conn().prepare_uncached("SELECT EXISTS(SELECT 1 FROM files)");
  if (!any) return std::nullopt;
  auto step = any->step();
  if (!step || *step != sqlite::Step::row || any->column_int64(0) == 0) return std::nullopt;
  auto hashes = index::content_hashes_for(*index, qids);
  if (!hashes) return std::nullopt;
  return std::move(*hashes);
}

}  // namespace

Result<std::int64_t, CodedError> read_clock() {
  const auto since = os::wall_now().time_since_epoch();
  // The sign is tested before the cast because duration_cast truncates toward zero: half a second
  // before 1970 would become 0 and pass as a valid time.
  if (since.count() < 0)
    return fail(CodedError::bracket("E-CMD-IO", "时钟读取失败: second time provided was later than self"));
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<exam_manifest::ExamManifestRef, CodedError> save_exam_draft_impl(const fs::path& root, ExamPlanWire plan,
                                                                        std::int64_t now) {
  if (plan.exam_id) {
    if (auto ok = exam_plan::validate_id(*plan.exam_id); !ok)
      return fail(CodedError::bracket("E-CMD-PARSE", "草稿 id 不合法: " + ok.error().text()));
  }
  const fs::path dir = root / "exams";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(CodedError::bracket(
        "E-CMD-IO", fmt::format("创建 exams 目录 {} 失败: {}", dir.string(), os::IoError::from_code(ec).message)));
  // A draft without an id is a new one: it gets a file no other record has,
  // even when several are saved in one second.
  std::optional<exam_manifest::OccupiedSlot> fresh;
  if (!plan.exam_id) {
    auto reserved = TRY(exam_manifest::reserve_generated_record(root, plan.name, plan.subject, now));
    plan.exam_id = std::move(reserved.id);
    // The slot outlives this block because its contents can be written only once the record is
    // serialized, and by then the plan must already carry the reserved id.
    fresh.emplace(std::move(reserved.slot));
  }
  // Copied, since the plan is moved into the record below while the id is still needed for the
  // returned reference.
  const std::string id = *plan.exam_id;
  const fs::path path = exam_manifest::manifest_path(root, id);
  std::int64_t created_at = now;
  // Saving over an existing id keeps its creation time. If the old file is absent, unreadable or
  // does not parse, created_at stays at now and the save goes on.
  if (!fresh) {
    if (auto text = os::read_text(path)) {
      if (auto old = exam_manifest::manifest_from_text(*text)) created_at = old->created_at;
    }
  }
  // No item hashes are set, so a draft saved over an archived record drops the hashes that record
  // had.
  const ExamManifest record{
      .status = ExamRecordStatus::Draft, .plan = std::move(plan), .created_at = created_at, .updated_at = now};
  auto bytes = exam_manifest::write_manifest(record);
  if (!bytes) return fail(CodedError::bracket("E-CMD-PARSE", "序列化试卷记录失败: " + bytes.error()));
  auto written = fresh ? fresh->commit(*bytes) : save::atomic_write(path, *bytes);
  if (!written)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("写试卷记录 {} 失败: {}", path.string(), written.error().message)));
  return exam_manifest::ExamManifestRef::of(id, ExamRecordStatus::Draft, now);
}

Result<ExamPlanWire, CodedError> load_exam_draft(const fs::path& root, std::string_view draft_id) {
  auto record = TRY(exam_manifest::load_exam_manifest_impl(root, draft_id));
  return std::move(record.plan);
}

std::vector<exam_manifest::ExamManifestEntry> list_exam_drafts(const Records& records) {
  std::vector<exam_manifest::ExamManifestEntry> out;
  for (const auto& [id, record] : records) {
    if (record.status == ExamRecordStatus::Draft)
      out.push_back(exam_manifest::ExamManifestEntry::from_manifest(id, record));
  }
  return out;
}

std::vector<exam_manifest::ExamArchiveEntry> list_exam_archives(const fs::path& root, const Records& records) {
  std::vector<const std::pair<std::string, ExamManifest>*> kept;
  std::set<std::string> qids;
  for (const auto& entry : records) {
    if (entry.second.status != ExamRecordStatus::Archived) continue;
    // These pointers refer into the caller's records, which stay unchanged for the whole call, so
    // no plan is copied.
    kept.push_back(&entry);
    for (const auto& [qid, hash] : entry.second.item_hashes) qids.insert(qid);
  }
  // Without stored hashes every row's drift is null anyway; the index is not
  // opened (which would create it) for nothing.
  std::optional<std::map<std::string, std::string>> current;
  if (!qids.empty()) current = current_hashes(root, std::vector<std::string>(qids.begin(), qids.end()));

  std::vector<exam_manifest::ExamArchiveEntry> out;
  for (const auto* entry : kept) {
    const auto& [id, record] = *entry;
    exam_manifest::ExamArchiveEntry row{exam_manifest::ExamManifestEntry::from_manifest(id, record), std::nullopt};
    // Null means drift is unknown, while an empty list means that the stored hashes were compared
    // and all matched.
    if (current && !record.item_hashes.empty()) {
      std::vector<std::string> drifted;
      for (const auto& [qid, hash] : record.item_hashes) {
        auto now = current->find(qid);
        // A question that has left the index counts as drifted, just like one whose hash differs.
        if (now == current->end() || now->second != hash) drifted.push_back(qid);
      }
      row.drifted_qids = std::move(drifted);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace lorvix::exam::records
