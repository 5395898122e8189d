/*
 * Turns a library folder into the input of a sync: it lists the question folders, reads and hashes
 * their sources, and sorts out those that cannot take part. The scan result then goes to
 * detect_changes, which compares each hash with the base hash stored for that local id. A problem
 * with one question becomes an entry in the unreadable list, while a failure to list the folders
 * ends the scan. The JSON functions write that list and read it back through one shared table of
 * cause names. The duplicate check stands apart and works on the library's index instead of the
 * scan.
 */
#include "app/sync_engine/detect.hpp"

#include <cmath>
#include <unordered_map>

#include "app/base/os/file.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/handout/export.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/storage/sync.hpp"
#include "core/base/json_strict.hpp"
#include "core/meta.hpp"

namespace lorvix::cloud_sync::detect {

namespace {

// Used in both directions, by cause_name for writing and by read_enum for reading. A new Cause
// needs a row here; without one it would be written as "unreadableSource" and read back as the
// wrong cause.
constexpr std::pair<std::string_view, Cause> kCauses[] = {
    {"unreadableSource", Cause::unreadable_source},
    {"conflictFolder", Cause::conflict_folder},
    {"invalidId", Cause::invalid_id},
    {"noSourceText", Cause::no_source_text},
    {"pathExists", Cause::path_exists},
    {"writeFailed", Cause::write_failed},
    {"readFailed", Cause::read_failed},
    {"renameBlocked", Cause::rename_blocked},
    {"renameFailed", Cause::rename_failed},
    {"conflictCopyFailed", Cause::conflict_copy_failed},
    {"backupFailed", Cause::backup_failed},
    {"deleteFailed", Cause::delete_failed},
    {"media", Cause::media},
    {"deletionNotSent", Cause::deletion_not_sent},
};

}  // namespace

std::string_view cause_name(Cause c) {
  for (const auto& [name, cause] : kCauses)
    if (cause == c) return name;
  return "unreadableSource";
}

nlohmann::ordered_json to_json(const UnreadableQuestion& q) {
  nlohmann::ordered_json j;
  j["localQid"] = q.local_qid;
  j["reason"] = q.reason;
  j["cause"] = cause_name(q.cause);
  return j;
}

// Reading a list through json_strict::read relies on these two overloads, one for an entry and one
// for its cause.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Cause& out) { return json_strict::read_enum<Cause>(v, out, kCauses); }

json_strict::ReadResult<> read_value(const json_strict::Value& v, UnreadableQuestion& out) {
  json_strict::ObjectReader r(v, "struct UnreadableQuestion");
  r.required("localQid", out.local_qid).required("reason", out.reason).required("cause", out.cause);
  return r.finish();
}

// An empty list is a valid result and differs from none, which stands for text that could not be
// read.
std::optional<std::vector<UnreadableQuestion>> read_unreadable_list(std::string_view text) {
  auto list = json_strict::read<std::vector<UnreadableQuestion>>(text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

nlohmann::ordered_json to_json(const std::vector<UnreadableQuestion>& list) {
  auto j = nlohmann::ordered_json::array();
  for (const auto& q : list) j.push_back(to_json(q));
  return j;
}

std::string rel_path_of(std::string_view local_qid) { return "items/" + std::string(local_qid) + ".q/source.lrq"; }

// Two outcomes per folder can be seen in the result, a question or an unreadable entry. A folder
// without a source.lrq leaves no trace in either list.
Result<ScanResult, AppError> scan_library(const fs::path& root) {
  auto ids = export_::list_all_question_dirs(root);
  if (!ids) return fail(AppError::command("E-CMD-IO", kCommandMessageKey, std::move(ids).error()));
  ScanResult out;
  for (const auto& id : *ids) {
    // Tested before the file is opened, so a conflict copy is left out even when its source reads
    // well.
    if (sync::strip_conflict_suffix(id)) {
      out.unreadable.push_back({id, std::string(kConflictCopyReason), Cause::conflict_folder});
      continue;
    }
    const fs::path path = root / "items" / (id + ".q") / "source.lrq";
    auto text = os::read_text(path);
    if (text) {
      // The hash has to be taken before the next line moves the text out.
      std::string h = hash::source_hash(*text);
      out.questions.push_back({id, rel_path_of(id), path, std::move(*text), std::move(h)});
    } else if (text.error().code != std::errc::no_such_file_or_directory) {
      // Bytes that are not UTF-8 get their own advice, to convert the file; other errors carry the
      // system's message. Both share the cause unreadable_source, so only the reason tells them
      // apart.
      const bool bad_bytes = text.error().code == std::errc::illegal_byte_sequence;
      out.unreadable.push_back({id, bad_bytes ? "源文件含非 UTF-8 字节，请先转码为 UTF-8" : "源文件读不出来：" + text.error().message,
                                Cause::unreadable_source});
    }
  }
  return out;
}

// Values keep their META type: "difficulty: -3" becomes a number and a list becomes an array. Text
// without a META block gives an empty object.
nlohmann::json meta_to_json(std::string_view text) {
  auto parsed = meta::parse_meta(text);
  auto out = nlohmann::json::object();
  for (const auto& [key, value] : parsed.map) {  // the map is in byte order, and so is nlohmann::json
    switch (value.kind()) {
      case MetaValue::Kind::Str: out[key] = *value.as_str(); break;
      case MetaValue::Kind::Int: out[key] = *value.as_int(); break;
      case MetaValue::Kind::Float: {
        const double d = *value.as_float();
        // JSON has no infinity or NaN. A value such as 1e999 overflows to infinity and is sent as
        // null.
        out[key] = std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
        break;
      }
      case MetaValue::Kind::Bool: out[key] = *value.as_bool(); break;
      case MetaValue::Kind::List: out[key] = *value.as_list(); break;
    }
  }
  return out;
}

// Walks the questions on disk, so a row whose file is gone does not appear here. Each Change holds
// its own copy of the question, text included, and the first failing query ends the walk.
db::DbResult<std::vector<Change>> detect_changes(const std::vector<LocalQuestion>& questions, db::SyncDb& db) {
  std::vector<Change> out;
  for (const auto& q : questions) {
    auto row = TRY(db.get_state(q.local_qid));
    // A question without a row counts as changed too, with had_state false; it has not been linked
    // on this device.
    if (row && row->base_hash == q.hash) continue;
    out.push_back({q, row.has_value()});
  }
  return out;
}

std::vector<Change> detect_changes(const std::vector<LocalQuestion>& questions, const std::vector<db::SyncState>& states) {
  // Keys and values are views into `states`, so the map must not outlive that vector. The unique
  // index on local_qid means no id should turn up twice; if one did, emplace would keep the first.
  std::unordered_map<std::string_view, std::string_view> base_of;
  base_of.reserve(states.size());
  for (const auto& s : states) base_of.emplace(s.local_qid, s.base_hash);
  std::vector<Change> out;
  for (const auto& q : questions) {
    auto it = base_of.find(q.local_qid);
    if (it != base_of.end() && it->second == q.hash) continue;
    out.push_back({q, it != base_of.end()});
  }
  return out;
}

// Sync matches questions by id, so two questions sharing one would overwrite each other in the
// cloud. The check therefore has to come before anything is sent.
Result<void, AppError> ensure_no_duplicate_ids(const fs::path& root) {
  auto scanned = scan_cmds::build_index(root);
  if (!scanned)
    return fail(AppError::command("E-CMD-IO", kCommandMessageKey, "建索引失败：" + scanned.error().message));
  // Questions, not index rows: a question with two rows is still one question.
  auto duplicates = scanned->index.duplicate_question_ids();
  if (!duplicates)
    return fail(AppError::command("E-CMD-IO", kCommandMessageKey, "建索引失败：" + duplicates.error().message));
  // The count is of repeats as the index reports them: one folder copied once gives 1.
  if (const auto dup = *duplicates; dup > 0)
    return fail(AppError::command("E-CMD-SYNC-DUPLICATE-ID", kCommandMessageKey,
                                  "库内有 " + std::to_string(dup) +
                                      " 处重复的题目 id，同步会让它们在云端互相覆盖。请先运行 lorvix-lint 修复重复 id 后再同步。"));
  return {};
}

}  // namespace lorvix::cloud_sync::detect
