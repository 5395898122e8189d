// The per-library, per-device sync database: which cloud question each local
// question is linked to and at which content and revision, the texts last
// exchanged (merge bases), confirmed deletions still to report, small named
// values and the organisation binding. One connection per command; every
// statement commits on its own, no transactions, so a run cut short leaves
// each step either done or not. An error carries its words (a fixed prefix
// and the database's own message) and SQLite's result code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::cloud_sync::db {

// A question's cloud uuid before the service has named it.
inline constexpr std::string_view kPendingPrefix = "pending:";

// A failed read or write of the sync database.
struct Error : WordedError<Error> {
  std::string message;
  int sqlite_code = 0;  // primary result code; 0 when the database did not fail

  const std::string& text() const { return message; }
};

template <class T = void>
using DbResult = Result<T, Error>;

struct SyncState {
  std::string cloud_uuid;
  std::string local_qid;
  std::string rel_path;
  std::string base_hash;
  std::int64_t base_rev = 0;
  std::int64_t synced_at = 0;

  bool operator==(const SyncState&) const = default;
};

struct SyncTombstone {
  std::string cloud_uuid;
  std::string local_qid;
  std::int64_t deleted_at = 0;
  std::string device_id;
  bool pushed = false;

  bool operator==(const SyncTombstone&) const = default;
};

struct GraphBinding {
  std::string organization_id;
  std::string subject_id;
  std::int64_t graph_rev = 0;
};

// Rows are read with strict storage classes: a text column must hold text,
// an integer column an integer; the first bad column fails the whole read.
Result<SyncState, sqlite::Error> row_to_state(const sqlite::Statement& row);
Result<SyncTombstone, sqlite::Error> row_to_tombstone(const sqlite::Statement& row);

class SyncDb {
 public:
  explicit SyncDb(sqlite::Connection conn) : conn_(std::move(conn)) {}

  sqlite::Connection& connection() { return conn_; }

  DbResult<std::vector<SyncState>> all_states();
  DbResult<std::optional<SyncState>> get_state(std::string_view local_qid);
  DbResult<std::optional<SyncState>> get_state_by_cloud_uuid(std::string_view cloud_uuid);
  DbResult<> upsert_state(const SyncState& state);
  DbResult<> touch_state_synced_at(std::string_view cloud_uuid, std::int64_t secs);
  DbResult<> delete_state_by_cloud_uuid(std::string_view cloud_uuid);
  DbResult<> delete_tombstone_by_cloud_uuid(std::string_view cloud_uuid);
  // By local id: the writers that record a question delete its old row and
  // tombstone first, so that it ends with exactly one row.
  DbResult<> delete_state_by_local_qid(std::string_view local_qid);
  DbResult<> delete_tombstone_by_local_qid(std::string_view local_qid);
  // The merge base of a cloud question, replaced whole.
  DbResult<> put_base(std::string_view cloud_uuid, std::string_view tex);
  DbResult<std::optional<std::string>> get_base(std::string_view cloud_uuid);
  DbResult<> clear_states();

  DbResult<std::optional<std::string>> meta_get(std::string_view key);
  DbResult<> meta_set(std::string_view key, std::string_view value);
  // The keys that begin with `prefix` (not empty), each less the prefix,
  // and their values, in key order.
  DbResult<std::vector<std::pair<std::string, std::string>>> meta_with_prefix(std::string_view prefix);
  // meta_set for each, in one transaction: for values that only spare later
  // work, many at once, all or none of which a run cut short leaves.
  DbResult<> meta_set_all(const std::vector<std::pair<std::string, std::string>>& values);
  DbResult<> set_media_snapshot(std::string_view local_qid, std::string_view snapshot);
  DbResult<bool> media_sync_blocked(std::string_view local_qid);
  DbResult<> set_media_sync_blocked(std::string_view local_qid, bool blocked);

  DbResult<std::optional<GraphBinding>> graph_binding();
  DbResult<> bind_graph_scope(std::string_view organization_id, std::string_view subject_id);

  // Tombstones not yet reported, oldest first.
  DbResult<std::vector<SyncTombstone>> pending_tombstones();
  DbResult<bool> has_tombstone(std::string_view cloud_uuid);
  // A confirmed deletion; an existing tombstone keeps its `pushed`.
  DbResult<> upsert_tombstone(const SyncTombstone& t);
  DbResult<> mark_tombstone_pushed(std::string_view cloud_uuid);
  // Reported tombstones confirmed before `cutoff`.
  DbResult<> purge_tombstones_before(std::int64_t cutoff);

 private:
  sqlite::Connection conn_;
};

}  // namespace lorvix::cloud_sync::db
