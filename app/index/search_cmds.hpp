// The read commands of the open library index: search, question fetch,
// subjects, facets and the statistics views. All are synchronous and read
// through one of SearchState's read connections, so a writer holding the
// index does not hold them up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/index/browse_query.hpp"
#include "app/index/facets.hpp"
#include "app/index/fetch.hpp"
#include "app/index/search_state.hpp"
#include "app/index/stats.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands::read {

// The browse request is read strictly, with its own messages.
template <>
struct Reader<index::browse::BrowseQuery> {
  static Result<index::browse::BrowseQuery, std::string> read(const json& j) {
    return index::browse::read_browse_query(j);
  }
};

}  // namespace lorvix::commands::read

namespace lorvix::search_cmds {

using ::lorvix::SearchState;

// Records the duration of every search, failed ones included; the telemetry
// entry point drops it where no sink is installed (the command-line tool).
void record_search_duration(std::uint64_t duration_ms);

Result<std::vector<std::string>, AppError> search(const index::browse::BrowseQuery& query, SearchState& state);
Result<std::vector<index::browse::QuestionRaw>, AppError> get_questions(const std::vector<std::string>& ids,
                                                                        SearchState& state);
Result<std::vector<index::browse::Subject>, AppError> subjects(SearchState& state);
Result<index::browse::Facets, AppError> facets(const std::optional<std::string>& subject,
                                               const std::vector<std::string>& exclude_ids, SearchState& state);
Result<index::stats::AccuracyDistribution, AppError> accuracy_distribution(const std::string& subject,
                                                                           const std::optional<std::string>& chapter,
                                                                           SearchState& state);
Result<std::vector<index::stats::KpTrendPoint>, AppError> knowledge_point_trend(
    const std::string& subject, const std::optional<std::string>& chapter, SearchState& state);
Result<std::vector<index::stats::KpStat>, AppError> knowledge_point_aggregation(
    const std::string& subject, const std::optional<std::string>& chapter, SearchState& state);
Result<std::vector<index::stats::QualityPoint>, AppError> quality_matrix(SearchState& state);

}  // namespace lorvix::search_cmds

namespace lorvix::commands {

// The dispatcher of the window shell calls this body directly.
using search_cmds::knowledge_point_aggregation;

void register_search_commands(Registry& registry);

}  // namespace lorvix::commands
