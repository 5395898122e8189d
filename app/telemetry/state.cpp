/*
 * Decides whether a telemetry event may be recorded, edits its properties and hands it to the
 * background writers of two local stores. An event must pass the consent byte and carry an
 * identifier, its own or the one distinct_id() has cached; it then becomes a row in the queue and
 * a row in the history, and certain events also request an upload. Capture only reads the
 * identifier cache, so distinct_id() has to run beforehand. A withdrawal keeps a fixed order: set
 * the consent byte, call settle_captures(), then clear the stores.
 */
#include "app/telemetry/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/auth/device_identity.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/random.hpp"
#include "app/base/version.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/telemetry/stores.hpp"
#include "core/base/ascii.hpp"
#include "core/base/sha256.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::telemetry::state {
namespace {

constexpr std::int64_t kHistoryKeepMs = 2592000000;  // 30 days

constexpr const char* kInsertHistory =
    "INSERT INTO telemetry_history (created_at, event, properties_json) VALUES (?, ?, ?)";
// Strictly older rows only: one exactly 30 days old stays, one a millisecond older goes.
constexpr const char* kTrimHistory = "DELETE FROM telemetry_history WHERE created_at < ?";
constexpr const char* kInsertQueue = "INSERT INTO telemetry_events (created_at, event_json) VALUES (?, ?)";
// Goes by id, not by created_at: with ids 1 to 1001 in the table, row 1 is deleted.
constexpr const char* kCapQueue =
    "DELETE FROM telemetry_events WHERE id NOT IN (\n"
    "  SELECT id FROM telemetry_events ORDER BY id DESC LIMIT 1000\n"
    ")";

// False as soon as preparing, binding or running fails; the later steps are then skipped.
// Capture's writers rely on this to trim only after a successful insert.
template <class... Args>
bool run(sqlite::Connection& conn, const char* sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  return stmt && stmt->bind_all(args...) && stmt->run();
}

// True for an empty string and for upper-case digits as well, so the caller has to check the
// length itself.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return ascii::is_hex_digit(static_cast<unsigned char>(c)); });
}

// A stored salt when it is usable, else a new one stored in its place.
Result<std::string> salt(const std::string& service) {
  auto stored = keyring_backend::get_password(service, kSaltAccount);
  if (stored && *stored && (*stored)->size() == 32 && is_hex(**stored)) return **stored;
  // Sixteen random bytes give 32 hex digits, the length demanded above; any other length would be
  // replaced in the next process and change the identifier.
  auto fresh = os::random_hex(16);
  if (!fresh) return fail(fresh.error().message);
  // A salt that cannot be stored is not used either, since an identifier built on it could not be
  // formed again. The error sends distinct_id() to its unsalted form.
  TRY(keyring_backend::set_password(service, kSaltAccount, *fresh));
  return *fresh;
}

// Upper bounds are exclusive: 199 gives "50-200" and 200 gives "200-500".
const char* large_bucket(std::uint64_t n) {
  if (n < 50) return "<50";
  if (n < 200) return "50-200";
  if (n < 500) return "200-500";
  if (n < 1000) return "500-1k";
  if (n < 3000) return "1k-3k";
  if (n < 10000) return "3k-10k";
  if (n < 30000) return "10k-30k";
  if (n < 100000) return "30k-100k";
  return "100k+";
}

// Upper bounds are inclusive here, unlike in large_bucket: 20 gives "11-20" and 21 gives "20+".
// Zero shares the bucket "1".
const char* small_bucket(std::uint64_t n) {
  if (n <= 1) return "1";
  if (n <= 3) return "2-3";
  if (n <= 6) return "4-6";
  if (n <= 10) return "7-10";
  if (n <= 20) return "11-20";
  return "20+";
}

// The first table entry found anywhere in the text wins, so table order decides, not position in
// the text: "biology and chemistry" gives "chemistry". Patterns must be lower case, as the text is
// lowered first.
std::string subject_bucket(std::string_view subject) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"数学", "math"},          {"语文", "chinese"},     {"英语", "english"},       {"英文", "english"},
      {"物理", "physics"},       {"化学", "chemistry"},   {"生物", "biology"},       {"历史", "history"},
      {"政治", "politics"},      {"思政", "politics"},    {"地理", "geography"},     {"math", "math"},
      {"chinese", "chinese"},    {"english", "english"},  {"physics", "physics"},    {"chemistry", "chemistry"},
      {"biology", "biology"},    {"history", "history"},  {"politics", "politics"},  {"geography", "geography"},
  };
  std::string text = utf8::to_lower(utf8::trim(subject));
  if (text.empty()) return "other";
  for (const auto& [pattern, bucket] : kTable)
    if (text.find(pattern) != std::string::npos) return std::string(bucket);
  return "other";
}

// Takes `key` out of the map and puts `bucket_key` in when `bucket` gives one.
template <class Bucket>
void rebucket(Properties& props, const char* key, const char* bucket_key, Bucket bucket) {
  auto it = props.find(key);
  if (it == props.end()) return;
  // Moved out before the erase, which destroys the map's own copy.
  nlohmann::json value = std::move(it->second);
  props.erase(it);
  // Without a bucket the raw value is still gone, and a bucket entry the caller supplied stays as
  // it was; with one, that entry is overwritten.
  if (std::optional<std::string> b = bucket(value)) props.insert_or_assign(bucket_key, std::move(*b));
}

bool is_identifying_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"path",     "query",    "email",    "token",    "prompt",
                                               "content",  "solution", "aiprompt", "filepath", "filename",
                                               "questionid", "searchquery"};
  // Case and underscores are ignored, then the whole name must match: "File_Path" becomes
  // "filepath" and is dropped, while "path_count" becomes "pathcount" and stays.
  std::string normal = utf8::to_lower(key);
  std::erase(normal, '_');
  return std::find(std::begin(kKeys), std::end(kKeys), normal) != std::end(kKeys);
}

}  // namespace

Clock Clock::system() {
  return Clock{.wall_ms = [] { return static_cast<std::int64_t>(os::now_millis()); },
               .steady = [] { return std::chrono::steady_clock::now(); }};
}

Environment Environment::from_build(Result<std::filesystem::path> config_dir) {
  BuildSettings s = BuildSettings::from_build();
  Environment env;
  env.config_dir = std::move(config_dir);
  env.device_id = device_identity::stable_device_id;
  env.analytics = TelemetryConfig::from_values(s.analytics_key, s.analytics_base);
  env.deletion = DeletionSettings{.base = s.delete_api_base, .token = s.delete_token};
  return env;
}

// Moves the settings out of env, which the caller must not use afterwards. The initialisers of
// consent and last_send read config_dir and clock, so those two must stay declared ahead of them.
TelemetryState::TelemetryState(Environment& env, std::optional<std::filesystem::path> dir, queue::Queue q,
                               history::History h, perf_daily::PerfDaily p)
    : config_dir(std::move(dir)),
      analytics(std::move(env.analytics)),
      deletion(std::move(env.deletion)),
      keychain_service(std::move(env.keychain_service)),
      clock(std::move(env.clock)),
      device_id(std::move(env.device_id)),
      consent(config_dir ? kConsentNotLoaded : kConsentDenied),
      flush_sender{std::make_shared<FlushChannel>()},
      flush_receiver(FlushReceiver{flush_sender.channel}),
      queue(std::move(q)),
      history(std::move(h)),
      perf(std::move(p)),
      last_send(clock.steady()) {
  // Each writer's callback keeps a reference to a store member, so the writers must be stopped
  // before this object's stores are destroyed, even if someone else still shares the writer.
  auto store_writer = [](auto& store) {
    return row_writer::Writer::start([&store](std::vector<row_writer::Row>& rows) {
      auto held = store.lock_or_recover();
      (void)row_writer::write_in_transaction(held->connection(), rows);
    });
  };
  queue_writes = store_writer(queue);
  history_writes = store_writer(history);
  perf_writes = store_writer(perf);
}

TelemetryState::~TelemetryState() {
  queue_writes->stop();
  history_writes->stop();
  perf_writes->stop();
}

void TelemetryState::flush_writes() {
  queue_writes->flush();
  history_writes->flush();
  perf_writes->flush();
}

// Taking the gate once waits out a capture that passed its second consent check before the
// withdrawal; later ones see the new byte and stop. Only then does the flush cover all rows handed
// over.
void TelemetryState::settle_captures() {
  { std::lock_guard gate(capture_gate_); }
  flush_writes();
}

Result<std::shared_ptr<TelemetryState>, Error> TelemetryState::init(Environment env) {
  std::optional<std::filesystem::path> dir;
  if (env.config_dir) {
    dir = *env.config_dir;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);  // opening the stores reports what matters
  } else {
    fmt::print(stderr, "[telemetry] 获取 app config 目录失败，用内存队列：{}\n", env.config_dir.error());
  }
  auto opened = TRY(stores::open_all(dir ? &*dir : nullptr));
  return std::make_shared<TelemetryState>(env, std::move(dir), std::move(opened.queue), std::move(opened.history),
                                          std::move(opened.perf));
}

void TelemetryState::capture(TelemetryEvent event) {
  if (consent.load() != kConsentGranted) return;
  if (event.distinct_id.empty()) {
    // Never wait here: distinct_id() holds this lock across keychain calls.
    auto cached = distinct_id_cache.try_lock();
    // Dropped when the lock is taken, when no identifier has been formed yet, or when forming it
    // failed and left an empty string.
    if (!cached || !**cached || (**cached)->empty()) return;
    event.distinct_id = ***cached;
  }
  apply_bucketing(event.properties);
  const bool prompt = is_prompt_upload_event(event.event);
  {
    // Checked again under the gate, so nothing is handed over after a
    // withdrawal has settled the captures and emptied the stores.
    std::lock_guard gate(capture_gate_);
    if (consent.load() != kConsentGranted) return;

    std::int64_t now = clock.wall_ms();
    std::optional<std::string> props;
    try {
      // Throws when a string is not valid UTF-8; props then stays empty and the event gets no
      // history row.
      props = nlohmann::json(event.properties).dump();
    } catch (const nlohmann::json::exception&) {
    }
    // The queue's row first, as the stores are always taken in that order.
    if (auto text = to_json_text(event)) {
      const std::int64_t queued_at = clock.wall_ms();
      queue_writes->push([queued_at, text = std::move(*text)](sqlite::Connection* conn) {
        if (conn && run(*conn, kInsertQueue, queued_at, text)) run(*conn, kCapQueue);
      });
    }
    if (props) {
      history_writes->push([now, name = event.event, props = std::move(*props)](sqlite::Connection* conn) {
        if (conn && run(*conn, kInsertHistory, now, name, props)) run(*conn, kTrimHistory, now - kHistoryKeepMs);
      });
    }
  }
  if (prompt) flush_sender.send();
}

// The lock is held throughout, so concurrent callers wait and then read the cached result instead
// of creating a second salt.
std::string TelemetryState::distinct_id() {
  if (!config_dir) return {};
  auto cache = distinct_id_cache.lock_or_recover();
  if (*cache) return **cache;
  Result<std::string> device = device_id ? device_id(*config_dir) : fail("no device identifier");
  // The failure is cached as an empty string, so the device is asked once per process.
  if (!device) {
    fmt::print(stderr, "[telemetry] 设备指纹采集失败，distinct_id 为空：{}\n", device.error());
    *cache = std::string();
    return {};
  }
  std::string id;
  if (auto s = salt(keychain_service)) {
    id = sha256::hex(*device + *s).substr(0, 16);
  } else {
    fmt::print(stderr, "[telemetry] salt 采集失败，distinct_id 用无 salt 兜底：{}\n", s.error());
    std::string_view d = *device;
    // "sha256:" is 7 characters; without this cut the prefix would use up 7 of the 16 characters
    // kept, leaving 9 that tell devices apart.
    if (d.starts_with("sha256:")) d.remove_prefix(7);
    id = std::string(d.substr(0, 16));
  }
  *cache = id;
  return id;
}

void apply_bucketing(Properties& props) {
  rebucket(props, "subject", "subjectBucket", [](const nlohmann::json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return subject_bucket(v.get_ref<const std::string&>());
  });
  auto counted = [](const char* (*scale)(std::uint64_t)) {
    return [scale](const nlohmann::json& v) -> std::optional<std::string> {
      auto n = non_negative_integer(v);
      if (!n) return std::nullopt;
      return std::string(scale(*n));
    };
  };
  rebucket(props, "questionCount", "questionCountBucket", counted(large_bucket));
  rebucket(props, "libCount", "libCountBucket", counted(small_bucket));
  rebucket(props, "resultCount", "resultCountBucket", counted(large_bucket));
  // Looks at top-level names only; values, nested objects included, are not searched.
  std::erase_if(props, [](const auto& entry) { return is_identifying_key(entry.first); });
}

Properties env_props() {
  return Properties{{"appVersion", std::string(app::version())},
                    {"os", std::string(app::target_os())},
                    {"arch", std::string(app::target_arch())}};
}

// Exact and case-sensitive: "App.start" does not count.
bool is_prompt_upload_event(std::string_view name) {
  static constexpr std::string_view kNames[] = {"app.start",     "app.quit",      "task.failed",
                                                "exam.composed", "exam.exported", "error.occurred",
                                                "library.opened", "library.scanned", "perf.memoryHigh"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace lorvix::telemetry::state
