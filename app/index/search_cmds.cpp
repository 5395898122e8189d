// Bodies and registration of the index read commands.
#include "app/index/search_cmds.hpp"

#include <chrono>

#include "app/index/browse.hpp"
#include "app/telemetry_events/event_sink.hpp"

namespace lorvix::search_cmds {
namespace {

// Runs `op` on a read connection of the loaded index; an error text becomes
// an AppError through the shared conversion.
template <class F, class T = typename std::invoke_result_t<F, index::Index&>::value_type>
Result<T, AppError> with_index(SearchState& state, F op) {
  // The lease stays in this frame until the helper returns, so `op` runs and its result is moved
  // out while the connection is still held. When no index is loaded or the lock is poisoned, TRY
  // returns here and `op` never runs.
  auto reader = TRY(search_state::read_loaded(state));
  auto r = op(*reader);
  if (!r) return fail(AppError::from(r.error()));
  return std::move(*r);
}

}  // namespace

void record_search_duration(std::uint64_t duration_ms) {
  telemetry::record_interface_event_json("perf.search.record", nlohmann::json{{"durationMs", duration_ms}});
}

// The result is kept whole instead of being unwrapped with TRY, so a failed search still reaches
// the duration record before its error is returned. The measured span includes getting the read
// connection, and with it any wait for the writer while the readers do not yet know what is open.
Result<std::vector<std::string>, AppError> search(const index::browse::BrowseQuery& query, SearchState& state) {
  auto start = std::chrono::steady_clock::now();
  auto result = with_index(state, [&](index::Index& idx) { return idx.browse(query); });
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The cast to milliseconds truncates, so 0.4 ms is recorded as 0 and 1.9 ms as 1. A negative
  // count would wrap to a huge unsigned number, hence the floor at zero.
  record_search_duration(elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count()));
  return result;
}

Result<std::vector<index::browse::QuestionRaw>, AppError> get_questions(const std::vector<std::string>& ids,
                                                                        SearchState& state) {
  return with_index(state, [&](index::Index& idx) { return idx.get(ids); });
}

Result<std::vector<index::browse::Subject>, AppError> subjects(SearchState& state) {
  return with_index(state, [](index::Index& idx) { return idx.subjects(); });
}

Result<index::browse::Facets, AppError> facets(const std::optional<std::string>& subject,
                                               const std::vector<std::string>& exclude_ids, SearchState& state) {
  // Capturing by reference is enough because with_index calls the lambda before it returns.
  return with_index(state, [&](index::Index& idx) { return idx.facets(subject, exclude_ids); });
}

Result<index::stats::AccuracyDistribution, AppError> accuracy_distribution(const std::string& subject,
                                                                           const std::optional<std::string>& chapter,
                                                                           SearchState& state) {
  return with_index(state, [&](index::Index& idx) { return idx.accuracy_distribution(subject, chapter); });
}

Result<std::vector<index::stats::KpTrendPoint>, AppError> knowledge_point_trend(
    const std::string& subject, const std::optional<std::string>& chapter, SearchState& state) {
  return with_index(state, [&](index::Index& idx) { return idx.knowledge_point_trend(subject, chapter); });
}

Result<std::vector<index::stats::KpStat>, AppError> knowledge_point_aggregation(
    const std::string& subject, const std::optional<std::string>& chapter, SearchState& state) {
  return with_index(state, [&](index::Index& idx) { return idx.knowledge_point_aggregation(subject, chapter); });
}

Result<std::vector<index::stats::QualityPoint>, AppError> quality_matrix(SearchState& state) {
  return with_index(state, [](index::Index& idx) { return idx.quality_matrix(); });
}

}  // namespace lorvix::search_cmds

namespace lorvix::commands {

void register_search_commands(Registry& registry) {
  using namespace search_cmds;
  // The names pair by position with the parameters of the body, so a parameter added or moved
  // there must be added or moved here too. "state" is filled from the registered SearchState and
  // is not part of the caller's JSON.
  registry.add("search", Mode::Async, {"query", "state"}, search);
  registry.add("get_questions", Mode::Async, {"ids", "state"}, get_questions);
  registry.add("subjects", Mode::Async, {"state"}, subjects);
  // Callers send `exclude_ids` as "excludeIds" and must send it, even as an empty array, while the
  // optional `subject` may be left out.
  registry.add("facets", Mode::Async, {"subject", "exclude_ids", "state"}, facets);
  registry.add("accuracy_distribution", Mode::Async, {"subject", "chapter", "state"}, accuracy_distribution);
  registry.add("knowledge_point_trend", Mode::Async, {"subject", "chapter", "state"}, knowledge_point_trend);
  registry.add("knowledge_point_aggregation", Mode::Async, {"subject", "chapter", "state"},
               knowledge_point_aggregation);
  registry.add("quality_matrix", Mode::Async, {"state"}, quality_matrix);
}

}  // namespace lorvix::commands
