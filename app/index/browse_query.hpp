// The request record of the library browser and every search: selection,
// search text, filters, order and limit. The reader checks JSON types only;
// out-of-range values are left for the query to match nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::browse {

struct BrowseQuery {
  std::optional<std::string> subject;
  std::string sel_kind;
  std::optional<std::string> sel_value;
  std::optional<std::string> type_filter;
  std::optional<std::string> query;
  std::optional<std::string> chapter;
  std::optional<std::int64_t> year;
  std::optional<double> score;
  std::optional<std::int64_t> difficulty_min;
  std::optional<std::int64_t> difficulty_max;
  std::optional<std::string> source;
  std::optional<std::string> knowledge_point;
  std::vector<std::string> knowledge_points;
  std::optional<std::string> knowledge_point_mode;
  std::optional<std::int64_t> year_min;
  std::optional<std::int64_t> year_max;
  std::optional<double> score_min;
  std::optional<double> score_max;
  std::optional<std::int64_t> accuracy_min;
  std::optional<std::int64_t> accuracy_max;
  std::vector<std::string> types;
  std::optional<bool> has_answer;
  std::optional<bool> has_analysis;
  std::optional<bool> has_image;
  std::optional<bool> has_table;
  std::optional<bool> has_media;
  std::vector<std::string> tags;
  std::optional<std::string> tag_mode;
  std::vector<std::string> exclude_tags;
  std::vector<std::string> exclude_ids;
  std::optional<std::int64_t> seed;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> folder_id;
  std::string sort;
};

// Reads the camelCase object, or the positional array of the 34 fields.
json_strict::ReadResult<> read_value(const json_strict::Value& v, BrowseQuery& out);

// From an already parsed value (the command argument).
Result<BrowseQuery> read_browse_query(const nlohmann::json& j);

}  // namespace lorvix::index::browse
