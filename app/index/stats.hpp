// Statistics views over the per-question numbers teachers keep in META
// (p value, attempts, last assessment, knowledge points, discrimination),
// re-read from the stored sources on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::stats {

struct AccuracyBucket {
  double lo = 0;
  double hi = 0;
  std::uint64_t count = 0;
  std::uint64_t low_confidence = 0;
};

struct AccuracyDistribution {
  std::vector<AccuracyBucket> buckets;  // always 10
  std::uint64_t total = 0;
  std::uint64_t with_stats = 0;
};

struct KpTrendPoint {
  std::string date;
  double avg_p_value = 0;
  std::uint32_t count = 0;
  std::uint32_t low_confidence = 0;
};

struct KpStat {
  std::string point;
  std::uint32_t count = 0;
  std::uint32_t with_stats = 0;
  std::optional<double> avg_p_value;
  std::uint32_t low_confidence = 0;
  std::optional<std::string> last_assessed;
};

struct QualityPoint {
  std::string id;
  std::optional<double> p_value;
  std::optional<double> discrimination;
  std::optional<std::uint32_t> attempts;
};

void to_json(nlohmann::json& j, const AccuracyBucket& b);
void to_json(nlohmann::json& j, const AccuracyDistribution& d);
void to_json(nlohmann::json& j, const KpTrendPoint& p);
void to_json(nlohmann::json& j, const KpStat& s);
void to_json(nlohmann::json& j, const QualityPoint& p);

}  // namespace lorvix::index::stats
