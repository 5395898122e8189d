// Reading questions back by id, by tag, and the subject list; questions of
// tombstoned files are never returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::index {

namespace browse {

struct QuestionRaw {
  std::string qid;
  std::string raw;
  bool operator==(const QuestionRaw&) const = default;
};
template <class J>
void to_json(J& j, const QuestionRaw& q) {
  j = J{{"qid", q.qid}, {"raw", q.raw}};
}

struct Subject {
  std::string name;
  std::int64_t count = 0;
  bool operator==(const Subject&) const = default;
};
template <class J>
void to_json(J& j, const Subject& s) {
  j = J{{"name", s.name}, {"count", s.count}};
}

}  // namespace browse

// Ids per statement of a lookup by id.
inline constexpr std::size_t kIdChunk = 500;

// Index::get returns one entry per requested id that is found, in request
// order (repeats kept); Index::questions_with_tag the (qid, raw) pairs of the
// live questions carrying a tag, by qid; Index::subjects the subjects by count
// descending, then name.

}  // namespace lorvix::index
