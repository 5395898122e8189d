// Statistics views over the per-question numbers teachers keep in META
// (p value, attempts, last assessment, knowledge points, discrimination),
// re-read from the stored sources on every call.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::stats {

// Plain result records for the statistics views, with the templates that turn them into JSON.
// nlohmann::json finds the to_json overloads by argument-dependent lookup, so they have to stay in
// the namespace of the records. Optional members keep their key in the output and become null when
// empty, so the set of keys does not depend on the data.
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

// Non-finite numbers have no JSON form and are written as null.
template <class J>
J number_or_null(const std::optional<double>& v) {
  // An empty optional and a stored infinity or NaN both come out as null, so a reader of the JSON
  // cannot tell them apart.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

template <class J>
void to_json(J& j, const AccuracyBucket& b) {
  j = J{{"lo", b.lo}, {"hi", b.hi}, {"count", b.count}, {"lowConfidence", b.low_confidence}};
}
template <class J>
void to_json(J& j, const AccuracyDistribution& d) {
  // Starting from J::array() makes an empty list come out as [] and not as null.
  J buckets = J::array();
  for (const auto& b : d.buckets) buckets.push_back(b);
  j = J{{"buckets", std::move(buckets)}, {"total", d.total}, {"withStats", d.with_stats}};
}
template <class J>
void to_json(J& j, const KpTrendPoint& p) {
  // The average is a plain double here and converts to a filled optional, so null can come only
  // from a non-finite average.
  j = J{{"date", p.date},
        {"avgPValue", number_or_null<J>(p.avg_p_value)},
        {"count", p.count},
        {"lowConfidence", p.low_confidence}};
}
template <class J>
void to_json(J& j, const KpStat& s) {
  // Both arms of the conditional are wrapped in J because a string and nullptr have no common
  // type.
  j = J{{"point", s.point},
        {"count", s.count},
        {"withStats", s.with_stats},
        {"avgPValue", number_or_null<J>(s.avg_p_value)},
        {"lowConfidence", s.low_confidence},
        {"lastAssessed", s.last_assessed ? J(*s.last_assessed) : J(nullptr)}};
}
template <class J>
void to_json(J& j, const QualityPoint& p) {
  j = J{{"id", p.id},
        {"pValue", number_or_null<J>(p.p_value)},
        {"discrimination", number_or_null<J>(p.discrimination)},
        {"attempts", p.attempts ? J(*p.attempts) : J(nullptr)}};
}

}  // namespace lorvix::index::stats
