// How the questions of a library divide up: by chapter, tag, source and
// knowledge point, with the totals beside the browser's result list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::browse {

struct ChapterCount {
  std::string path;
  std::int64_t count = 0;
  bool operator==(const ChapterCount&) const = default;
};

struct TagCount {
  std::string name;
  std::int64_t count = 0;
  bool operator==(const TagCount&) const = default;
};

struct FacetCounts {
  std::int64_t all = 0;
  std::int64_t unchaptered = 0;
  std::int64_t untagged = 0;
  std::int64_t trash = 0;
  bool operator==(const FacetCounts&) const = default;
};

struct Facets {
  std::vector<ChapterCount> chapters;
  std::vector<TagCount> tags;
  std::vector<TagCount> sources;
  std::vector<TagCount> points;
  FacetCounts counts;
};

void to_json(nlohmann::ordered_json& j, const Facets& f);
void to_json(nlohmann::json& j, const Facets& f);

// Larger counts first, equal counts by name in byte order.
std::vector<TagCount> sorted_counts(std::map<std::string, std::int64_t>&& counts);

}  // namespace lorvix::index::browse
