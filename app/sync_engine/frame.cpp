/*
 * Prepares what a sync command needs before its real work starts. begin runs the steps a command
 * asks for in a fixed order: check the input, take the lock, look for duplicate ids, read the
 * library's metadata, and open that library's database. The result is a Session that owns the
 * lock, so the command stays exclusive for as long as the Session lives. open_db keeps one
 * database per library uuid and ties it to this device. Directories and the device id come through
 * SyncPaths, whose functions are called on use, so other sources can be put in their place.
 */
#include "app/sync_engine/frame.hpp"

#include <charconv>
#include <chrono>
#include <thread>
#include <variant>

#include "app/auth/device_identity.hpp"
#include "app/base/os/xdg.hpp"
#include "app/sync_engine/detect.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cloud_sync::commands {

namespace {

// Runs at every open, so each statement must do nothing when its table is already there. Changing
// a column here therefore has no effect on existing databases. The primary key and the unique
// index together keep sync_state one to one: one cloud id per local question, and the reverse.
constexpr std::string_view kSyncTables = R"(
CREATE TABLE IF NOT EXISTS sync_state (
  cloud_uuid TEXT PRIMARY KEY,
  local_qid TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  base_hash TEXT NOT NULL,
  base_rev INTEGER NOT NULL,
  synced_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS sync_state_qid_uniq ON sync_state(local_qid);
CREATE TABLE IF NOT EXISTS sync_base (
  cloud_uuid TEXT PRIMARY KEY,
  tex TEXT
);
CREATE TABLE IF NOT EXISTS sync_tombstone (
  cloud_uuid TEXT PRIMARY KEY,
  local_qid TEXT NOT NULL,
  deleted_at INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  pushed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_meta (
  k TEXT PRIMARY KEY,
  v TEXT
);
)";

// Also runs at every open. The CHECK on `singleton` limits graph_binding to one row, so a library
// is bound to at most one organization and subject.
constexpr std::string_view kGraphTables = R"(
DROP INDEX IF EXISTS graph_snapshot_rev_idx;
CREATE TABLE IF NOT EXISTS graph_binding (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  organization_id TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  graph_rev INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS graph_snapshot (
  entity_type TEXT NOT NULL CHECK (entity_type IN ('node', 'relation')),
  entity_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  rev INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (entity_type, entity_id)
);
CREATE INDEX IF NOT EXISTS graph_snapshot_entity_rev_idx ON graph_snapshot(entity_type, rev, entity_id);
CREATE TABLE IF NOT EXISTS graph_outbox (
  op_id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL CHECK (entity_type IN ('node', 'relation')),
  entity_id TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('create', 'update', 'delete')),
  base_json TEXT NOT NULL,
  patch_json TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS graph_conflict (
  op_id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL CHECK (entity_type IN ('node', 'relation')),
  entity_id TEXT NOT NULL,
  fields_json TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
)";

// WAL mode stays with the database file, but the other two settings belong to the connection and
// must be set at each open. The switch to WAL comes before the busy timeout in this string, which
// is why apply_pragmas has its own retry.
constexpr std::string_view kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;";

// SQLite's result codes SQLITE_BUSY and SQLITE_LOCKED, the two that another connection's work can
// cause and that may pass with time.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;

Result<fs::path> with_identifier(std::optional<fs::path> base, std::string_view what) {
  if (!base) return fail("找不到" + std::string(what) + "目录（HOME 未设置）");
  return *base / app_config::kIdentifier;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An unsigned 32-bit decimal with an optional "+", nothing around it.
std::optional<std::uint32_t> parse_version(std::string_view text) {
  // One plus sign is dropped; in "++1" the second one fails the digit check below. A sign alone
  // leaves nothing and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still be too large: 4294967296 does not fit 32 bits and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Refuses a database written by a newer schema before anything in it is changed. An equal or lower
// version passes, and open_db then writes the current number.
Result<void, AppError> check_version(sqlite::Connection& conn) {
  auto has_meta = conn.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_meta')");
  if (!has_meta) return fail(io_error("读 sync.db 结构失败：" + has_meta.error().message));
  auto step = has_meta->step();
  if (!step) return fail(io_error("读 sync.db 结构失败：" + step.error().message));
  // A new file has no sync_meta table yet. That is a normal first open, not an error.
  if (has_meta->column_int64(0) == 0) return {};
  auto version = conn.prepare("SELECT v FROM sync_meta WHERE k = 'schema_version'");
  if (!version) return fail(io_error("读 sync_meta 失败：" + version.error().message));
  auto row = version->step();
  if (!row) return fail(io_error("读 sync_meta 失败：" + row.error().message));
  if (*row == sqlite::Step::done) return {};
  // SQLite may hold a value of another type in a TEXT column, a blob for example, so the type is
  // checked before the text is read.
  if (version->column_type(0) != sqlite::ColumnType::text)
    return fail(io_error("读 sync_meta 失败：schema_version 不是文本"));
  const std::string value = version->column_text(0);
  const auto parsed = parse_version(value);
  // A version that cannot be parsed is handled like one that is too new, since nothing is known
  // about the layout behind it.
  if (!parsed)
    return fail(io_error("sync.db 版本号 " + value + " 无法识别，拒绝打开以免降级丢失同步数据，请升级应用"));
  if (*parsed > static_cast<std::uint32_t>(kSchemaVersion))
    return fail(io_error("sync.db 版本 " + std::to_string(*parsed) + " 高于本应用支持的 " +
                         std::to_string(kSchemaVersion) + "，拒绝打开以免降级丢失同步数据，请升级应用"));
  return {};
}

Result<void, AppError> apply_pragmas(sqlite::Connection& conn) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto r = conn.exec(kPragmas);
    if (r) return {};
    const bool busy = r.error().code == kSqliteBusy || r.error().code == kSqliteLocked;
    if (!busy || std::chrono::steady_clock::now() - start >= std::chrono::seconds(2))
      return fail(io_error("设置 sync.db PRAGMA 失败：" + r.error().message));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Blank metadata becomes none, so the service is not sent a string of spaces.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  const auto t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

AppError command_error(std::string_view code, std::string detail) {
  return AppError::command(code, kCommandMessageKey, std::move(detail));
}

// The test for a `detail` member is made at compile time for each kind of error. Kinds without one
// fall back to the full text of the error.
std::string detail_of(const AppError& e) {
  return std::visit(
      [&e](const auto& v) -> std::string {
        if constexpr (requires { v.detail; }) return v.detail;
        else return e.to_string();
      },
      e.value);
}

SyncPaths SyncPaths::product() {
  return SyncPaths{
      .app_data_dir = [] { return with_identifier(os::xdg::data_home(), "应用数据"); },
      .app_config_dir =
          []() -> Result<fs::path> {
        // A directory that app_config::dir names is used as it stands; the identifier is appended
        // only to the XDG fallback.
        if (auto dir = app_config::dir()) return *dir;
        return with_identifier(os::xdg::config_home(), "应用配置");
      },
      .stable_device_id = [](const fs::path& dir) { return device_identity::stable_device_id(dir); },
  };
}

// One mutex for the whole process, created on first use. Push and pull have separate locks, so
// holding one does not block the other.
std::mutex& sync_push_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& sync_pull_lock() {
  static std::mutex lock;
  return lock;
}

// Does not wait: if another command holds the lock, the caller gets the in-progress error at once.
// The lock lasts as long as the returned guard. A thread that already holds the mutex must not
// call this, because try_lock on one's own std::mutex is undefined.
Result<std::unique_lock<std::mutex>, AppError> try_take(std::mutex& lock) {
  std::unique_lock guard(lock, std::try_to_lock);
  if (!guard.owns_lock()) return fail(command_error(kInProgress, std::string(kInProgressText)));
  return guard;
}

Result<fs::path, AppError> validate_long_task_input(std::string_view task, const std::string& library_path) {
  // A path of spaces counts as missing. The trimmed form is used for this test alone, and the path
  // itself goes on unchanged.
  if (utf8::trim(library_path).empty())
    return fail(command_error(kInvalidInput,
                              "任务 " + std::string(task) + " 字段 library_path 缺失：必须提供题库目录"));
  std::error_code ec;
  // With the error code overload a path that cannot be examined gives false and not an exception,
  // so it is reported like a missing directory.
  if (fs::is_directory(fs::path(library_path), ec)) return fs::path(library_path);
  return fail(command_error(kInvalidInput, "任务 " + std::string(task) +
                                               " 字段 library_path 无效：目录不存在或不是目录 (" + library_path + ")"));
}

Result<std::string, AppError> device_id(const SyncPaths& paths) {
  auto dir = paths.app_config_dir();
  if (!dir) return fail(io_error("获取 app config 目录失败：" + dir.error()));
  auto id = paths.stable_device_id(*dir);
  if (!id) return fail(command_error(kDeviceUnsupported, "采集设备指纹失败，无法同步：" + id.error()));
  return std::move(*id);
}

// Accepts 32 hex digits or the dashed form, with either one optionally in braces or after
// "urn:uuid:". For example {0123456789ABCDEF0123456789ABCDEF} is 34 characters, 32 without the
// braces, and becomes 01234567-89ab-cdef-0123-456789abcdef. Since open_db names a directory after
// the result, all spellings of one id must lead to the same string.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: a missing dash at one of the four places, or a dash anywhere else.
      if (dash_at != (text[i] == '-')) return std::nullopt;
      if (!dash_at) digits.push_back(text[i]);
    }
  } else {
    return std::nullopt;
  }
  // Both forms meet here, so the dashed one has its characters checked as well.
  for (char& c : digits) {
    if (!is_hex(c)) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

Result<db::SyncDb, AppError> open_db(const SyncPaths& paths, std::string_view library_uuid) {
  auto data = paths.app_data_dir();
  if (!data) return fail(io_error("获取 app data 目录失败：" + data.error()));
  const std::string device = TRY(device_id(paths));
  const auto uuid = canonical_uuid(library_uuid);
  if (!uuid)
    return fail(command_error(kNoUuid, "题库 uuid 不是合法的 UUID：" + json_strict::debug_quote(library_uuid) +
                                           "。请检查 .lorvixlib 是否被外部修改过。"));
  const fs::path dir = *data / "sync" / *uuid;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error("建 sync.db 目录失败：" + ec.message()));

  auto conn = sqlite::Connection::open((dir / "sync.db").string());
  if (!conn) return fail(io_error("打开 sync.db 失败：" + conn.error().message));
  TRY(check_version(*conn));
  TRY(apply_pragmas(*conn));
  if (auto r = conn->exec(kSyncTables); !r) return fail(io_error("建 sync.db 表失败：" + r.error().message));
  if (auto r = conn->exec(kGraphTables); !r) return fail(io_error("建知识图谱 sync.db 表失败：" + r.error().message));

  db::SyncDb db(std::move(*conn));
  if (auto r = db.meta_set("schema_version", std::to_string(kSchemaVersion)); !r) return fail(io_error(r.error()));
  // On a first open nothing is stored, and an empty optional is unequal to any string, so the
  // branch below also records the id for a new database.
  auto stored = db.meta_get("device_id");
  if (!stored) return fail(io_error(stored.error()));
  if (*stored != device) {
    // The states describe what one device last exchanged, so they do not hold for a database that
    // was copied to another. Clearing comes before storing the id: if it stops in between, the
    // next open still sees the old id and clears again.
    if (auto r = db.clear_states(); !r) return fail(io_error(r.error()));
    if (auto r = db.meta_set("device_id", device); !r) return fail(io_error(r.error()));
  }
  return db;
}

api::RegisterLibraryRequest register_request(const library::LibraryMeta& meta, std::string device_id,
                                             std::optional<std::string> organization_id,
                                             std::optional<std::string> subject_id) {
  // A missing uuid would be sent as an empty string, so callers check for it first, as
  // sync_library_meta_if_changed does.
  return api::RegisterLibraryRequest{
      .library_id = meta.uuid.value_or(""),
      .legacy_id = meta.legacy_id,
      .name = meta.name,
      .subject = trimmed_or_none(meta.subject),
      .stage = trimmed_or_none(meta.stage),
      .device_id = std::move(device_id),
      .organization_id = std::move(organization_id),
      .subject_id = std::move(subject_id),
  };
}

Result<void, AppError> sync_library_meta_if_changed(api::SyncApi& api, const library::LibraryMeta& meta,
                                                    db::SyncDb& db) {
  // Subject and stage are trimmed, as they are in the request, so added spaces do not cause a new
  // registration. The binding and the legacy id are not part of the signature; changing only those
  // does not trigger one.
  const std::string signature = hash::source_hash(meta.name + "|" + std::string(utf8::trim(meta.subject)) + "|" +
                                                  std::string(utf8::trim(meta.stage)));
  auto stored = db.meta_get("lib_meta_sig");
  if (!stored) return fail(io_error(stored.error()));
  // The usual case ends here, without a request to the service.
  if (*stored == signature) return {};
  if (!meta.uuid) return fail(command_error(kNoUuid, std::string(kNoUuidText)));
  auto binding = db.graph_binding();
  if (!binding) return fail(io_error(binding.error()));
  auto device = db.meta_get("device_id");
  if (!device) return fail(io_error(device.error()));
  std::optional<std::string> org, subject;
  // Without a binding both stay none and the library is registered without an organization or
  // subject.
  if (*binding) {
    org = (*binding)->organization_id;
    subject = (*binding)->subject_id;
  }
  TRY(api.register_library(register_request(meta, device->value_or(""), std::move(org), std::move(subject))));
  // Stored only once the registration has succeeded, so a failed one is tried again at the next
  // call.
  if (auto r = db.meta_set("lib_meta_sig", signature); !r) return fail(io_error(r.error()));
  return {};
}

// Each early return releases the lock through `guard`. The optional steps run only when `steps`
// asks for them; reading the metadata and opening the database are part of every call.
Result<Session, AppError> begin(const SyncPaths& paths, const std::string& library_path, const Steps& steps) {
  fs::path root = library_path;
  if (steps.validate_task) root = TRY(validate_long_task_input(*steps.validate_task, library_path));
  std::unique_lock<std::mutex> guard;
  // Taken before the duplicate check, so a second command on the same lock is turned away before
  // it starts a full index scan.
  if (steps.lock) guard = TRY(try_take(*steps.lock));
  if (steps.duplicate_check) TRY(detect::ensure_no_duplicate_ids(root));
  auto meta = library::read_library(root);
  if (!meta) return fail(io_error(meta.error().text()));
  if (!meta->uuid) return fail(command_error(kNoUuid, std::string(kNoUuidText)));
  std::string device;
  // Without this step the Session's device stays empty, although open_db works out the id for
  // itself in either case.
  if (steps.device_step) device = TRY(device_id(paths));
  auto db = TRY(open_db(paths, *meta->uuid));
  // Copied out first because the Session takes over `meta` whole. It keeps the spelling found in
  // the library, while the database directory uses the canonical one.
  std::string uuid = *meta->uuid;
  return Session{std::move(guard), std::move(root), std::move(*meta), std::move(uuid), std::move(device),
                 std::move(db), api::HttpSyncApi(api::default_base_url())};
}

}  // namespace lorvix::cloud_sync::commands
