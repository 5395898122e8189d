/*
 * Uploads queued events in batches and condenses the performance samples of finished days into
 * summary events. FlushLoop::pass drives both: it waits for a request or the idle time, then runs
 * try_flush before roll_up, so summaries captured in one pass are left for a later upload. The
 * queue lock is held while rows are read or marked, but not during the request. last_send paces
 * the attempts and moves after a failed one too.
 */
#include "app/telemetry/flush.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/base/json_strict.hpp"

namespace lorvix::telemetry {

const http_agent::Agent& agent() {
  static const http_agent::Agent client(http_agent::Options{.timeout = std::chrono::seconds(3),
                                                            .connect_timeout = true,
                                                            .status_as_error = true,
                                                            .https_only = true,
                                                            .env_proxy = true,
                                                            .guard = std::nullopt});
  return client;
}

std::string batch_body(const TelemetryConfig& config, const std::vector<TelemetryEvent>& events) {
  nlohmann::json batch = nlohmann::json::array();
  for (const auto& e : events) {
    nlohmann::json props(e.properties);
    // Set after the copy, so the event's own id replaces a property of the same name.
    props["distinct_id"] = e.distinct_id;
    batch.push_back(nlohmann::json{{"event", e.event}, {"properties", std::move(props)}});
  }
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw, and
  // one bad string would stop the whole batch.
  return nlohmann::json{{"api_key", config.key}, {"batch", std::move(batch)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lorvix::telemetry

namespace lorvix::telemetry::state {
namespace {

using namespace std::chrono_literals;

// Both the most rows one request carries and the queue length that lets an unforced attempt go
// ahead.
constexpr std::int64_t kBatchSize = 50;

std::chrono::steady_clock::duration since_last_send(TelemetryState& state) {
  auto last = *state.last_send.lock_or_recover();
  auto elapsed = state.clock.steady() - last;
  return elapsed < std::chrono::steady_clock::duration::zero() ? std::chrono::steady_clock::duration::zero()
                                                              : elapsed;
}

// Truncates, so 4.9 s counts as 4 and is still below the 5 s limit.
std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The two vectors run in parallel: ids[i] is the row that events[i] came from.
struct Batch {
  std::vector<std::int64_t> ids;
  std::vector<TelemetryEvent> events;
};

// The oldest rows of the queue; none when the query fails. A row that no
// longer reads as an event can never be sent: it is dropped here rather than
// holding back every upload behind it.
std::optional<Batch> read_batch(queue::Queue& q) {
  auto stmt = q.connection().prepare("SELECT id, event_json FROM telemetry_events ORDER BY id ASC LIMIT ?");
  // The limit counts unreadable rows too, so a batch may hold fewer than 50 events, or none while
  // readable rows wait behind.
  if (!stmt || !stmt->bind(1, kBatchSize)) return std::nullopt;
  Batch batch;
  std::vector<std::int64_t> unreadable;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::nullopt;
    if (*step == sqlite::Step::done) break;
    std::int64_t id = stmt->column_int64(0);
    auto event = json_strict::read<TelemetryEvent>(stmt->column_text(1));
    if (!event) {
      unreadable.push_back(id);
      continue;
    }
    batch.ids.push_back(id);
    batch.events.push_back(std::move(*event));
  }
  stmt->reset();
  (void)q.mark_sent(unreadable);
  return batch;
}

bool send_batch(const TelemetryConfig& config, const std::vector<TelemetryEvent>& events) {
  auto request = http_agent::Request::post(config.base + "/batch/", batch_body(config, events));
  request.set("Content-Type", "application/json");
  auto response = agent().call(std::move(request));
  return response && response->status() >= 200 && response->status() < 300;
}

// Samples are read as unsigned numbers: one negative value, as in [-1], fails the text and with it
// the whole day.
std::optional<std::vector<std::uint64_t>> read_samples(const std::string& text) {
  auto samples = json_strict::read<std::vector<std::uint64_t>>(text);
  if (!samples) return std::nullopt;
  return std::move(*samples);
}

// The summaries of one day, its rows deleted; none when anything about the
// day fails (its rows then stay).
std::optional<std::vector<DailySummary>> summarise_day(TelemetryState& state, const std::string& day) {
  // Held until the delete is done, so a writer that takes this lock cannot add a row between the
  // reading and the delete.
  auto perf = state.perf.lock();
  if (!perf) return std::nullopt;
  auto& conn = (*perf)->connection();
  std::vector<DailySummary> out;
  {
    auto stmt = conn.prepare("SELECT metric, samples_json FROM perf_daily WHERE day = ?1");
    if (!stmt || !stmt->bind(1, day)) return std::nullopt;
    for (;;) {
      auto step = stmt->step();
      if (!step) return std::nullopt;
      if (*step == sqlite::Step::done) break;
      auto samples = read_samples(stmt->column_text(1));
      if (!samples) return std::nullopt;
      // Such a row gives no summary but is still deleted with its day. Going on would wrap n - 1
      // at zero.
      if (samples->empty()) continue;
      std::sort(samples->begin(), samples->end());
      const std::size_t n = samples->size();
      // The percentile index rounds down: for n = 100 it is 49 and 98, so the samples 1 to 100
      // give 50 and 99; for n = 2 both are index 0.
      out.push_back(DailySummary{.metric = stmt->column_text(0),
                                 .count = n,
                                 .p50 = (*samples)[(n - 1) * 50 / 100],
                                 .p99 = (*samples)[(n - 1) * 99 / 100]});
    }
  }
  auto del = conn.prepare("DELETE FROM perf_daily WHERE day = ?1");
  // If the delete fails, the summaries are withheld, so rows that remain are not reported as well.
  if (!del || !del->bind(1, day) || !del->run()) return std::nullopt;
  return out;
}

}  // namespace

void try_flush(TelemetryState& state, bool force) {
  if (state.consent.load() != kConsentGranted || !state.analytics) return;
  const std::int64_t elapsed = whole_seconds(since_last_send(state));
  Batch batch;
  // Comes before the count and the read, so that events captured just now are included in both.
  state.flush_writes();
  {
    auto q = state.queue.lock_or_recover();
    if (force) {
      if (elapsed < 5) return;
    } else {
      // Stays 0 when the count fails; the attempt then depends on the 300 s alone.
      std::int64_t queued = 0;
      if (auto stmt = q->connection().prepare("SELECT COUNT(*) FROM telemetry_events"))
        if (auto step = stmt->step(); step && *step == sqlite::Step::row) queued = stmt->column_int64(0);
      if (queued < kBatchSize && elapsed < 300) return;
    }
    auto read = read_batch(*q);
    if (!read) return;
    batch = std::move(*read);
  }
  // Returns without touching last_send, so finding nothing to send does not delay the next
  // attempt.
  if (batch.events.empty()) return;

  const bool sent = send_batch(*state.analytics, batch.events);
  {
    auto q = state.queue.lock_or_recover();
    if (sent) (void)q->mark_sent(batch.ids);
    else if (!force) (void)q->increment_retry(batch.ids);
  }
  *state.last_send.lock_or_recover() = state.clock.steady();
}

std::optional<std::string> next_day(std::string_view day) {
  using namespace std::chrono;
  int y = 0;
  unsigned m = 0, d = 0;
  // The length check turns away short forms such as 2024-1-5, which sscanf would accept; ok() then
  // rejects impossible dates such as 2024-02-30.
  if (day.size() != 10 || std::sscanf(std::string(day).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
  year_month_day ymd{year(y), month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  year_month_day next{sys_days(ymd) + days(1)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                     static_cast<unsigned>(next.day()));
}

void roll_up(TelemetryState& state, std::string& remembered_day) {
  const std::string today = perf_daily::PerfDaily::day_of(state.clock.wall_ms());
  // Samples still with the writer must reach the table first: arriving after their day was rolled
  // up, they would be left behind, since remembered_day has moved on.
  state.perf_writes->flush();
  std::string day = remembered_day;
  while (day < today) {
    // A day that fails is passed over: the walk goes on, and remembered_day still ends at today.
    if (auto summaries = summarise_day(state, day)) {
      for (const auto& s : *summaries)
        state.capture(TelemetryEvent::make("perf." + s.metric + ".daily",
                                           Properties{{"count", s.count}, {"p50", s.p50}, {"p99", s.p99}}));
    }
    auto next = next_day(day);
    if (!next) break;
    day = std::move(*next);
  }
  if (remembered_day != today) remembered_day = today;
}

FlushLoop::FlushLoop(std::function<TelemetryState*()> lookup, Waits waits)
    : lookup_(std::move(lookup)), waits_(std::move(waits)) {
  if (!waits_.sleep) waits_.sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
  TelemetryState* state = lookup_();
  // Taken out of the state, so a second loop on the same state finds no receiver and just sleeps
  // between passes.
  if (state) receiver_ = std::exchange(*state->flush_receiver.lock_or_recover(), std::nullopt);
  const std::int64_t now = state ? state->clock.wall_ms() : Clock::system().wall_ms();
  // Starting from yesterday lets the first pass pick up samples an earlier run left for that day.
  remembered_day_ = perf_daily::PerfDaily::day_of(now - 24 * 3600 * 1000);
}

void FlushLoop::pass() {
  bool force = false;
  if (!receiver_) {
    waits_.sleep(waits_.idle);
  } else if (receiver_->channel->receive_for(waits_.idle)) {
    receiver_->channel->drain();  // any number of requests make one attempt
    if (TelemetryState* state = lookup_()) {
      auto elapsed = since_last_send(*state);
      // Waits out the remainder, 3 s when the last send was 2 s ago; otherwise try_flush would
      // refuse the attempt although its requests are already drained.
      if (whole_seconds(elapsed) < 5) waits_.sleep(5s - elapsed);
    }
    force = true;
  }
  TelemetryState* state = lookup_();
  if (!state) return;
  try_flush(*state, force);
  roll_up(*state, remembered_day_);
}

void FlushLoop::wake() {
  if (receiver_) receiver_->channel->close();
}

void spawn_flush_loop(commands::AppHandle app) {
  commands::ensure_runtime(app.states).start_worker([app](runtime::Worker& worker) {
    FlushLoop loop([app] { return app.states.find<TelemetryState>(); },
                   FlushLoop::Waits{.idle = std::chrono::seconds(60),
                                    .sleep = [&worker](std::chrono::steady_clock::duration d) {
                                      worker.sleep_for(d);
                                    }});
    // The idle wait blocks on the channel; closing it lets the loop see stopping() once the
    // current pass ends, not after up to 60 s.
    worker.on_stop([&loop] { loop.wake(); });
    while (!worker.stopping()) loop.pass();
  });
}

}  // namespace lorvix::telemetry::state
