// The four statistics views: accuracy bands, trend by assessment date,
// per-knowledge-point aggregation and the quality scatter.
#include "app/index/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "app/index/index.hpp"
#include "app/index/query_fragments.hpp"
#include "app/index/read_rows.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"
#include "core/meta.hpp"

namespace lorvix::index::stats {

namespace {

using MetaMap = std::map<std::string, MetaValue>;

// A missing key and a value without a scalar form both give nullopt, so callers treat them alike.
std::optional<std::string> scalar(const MetaMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second.as_scalar_string();
}

// Does not check the range. valid_p adds that check, while quality_matrix takes the number as it
// is.
std::optional<double> float_of(const MetaMap& m, const std::string& key) {
  auto s = scalar(m, key);
  if (!s || s->empty()) return std::nullopt;
  return number_text::parse_float(*s);
}

// A p value counts only inside [0, 1]; NaN fails both comparisons.
std::optional<double> valid_p(const MetaMap& m) {
  auto p = float_of(m, "p_value");
  if (!p || !(*p >= 0.0 && *p <= 1.0)) return std::nullopt;
  return p;
}

// Doubt counts as low confidence: attempts that are missing or unreadable give true, as does any
// number below 30. Exactly 30 is enough.
bool low_confidence(const MetaMap& m) {
  auto s = scalar(m, "attempts");
  if (!s) return true;
  auto n = number_text::parse_i64(*s);
  return !n || *n < 30;
}

// The date stays trimmed text and is not checked for being a date. Blank text counts as no date,
// so no group with an empty name arises.
std::optional<std::string> last_assessed(const MetaMap& m) {
  auto s = scalar(m, "last_assessed");
  if (!s) return std::nullopt;
  std::string t(utf8::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::uint32_t> attempts_u32(const MetaMap& m) {
  auto s = scalar(m, "attempts");
  if (!s || s->empty()) return std::nullopt;
  auto n = number_text::parse_u64(*s);
  // A number above 4294967295 is dropped, because the cast below would wrap it to a small,
  // plausible count.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Every META map of the live questions of a subject (and chapter).
template <class F>
Result<void, Error> each_subject_meta(sqlite::Connection& conn, const std::string& subject,
                                      const std::optional<std::string>& chapter, F fn) {
  SqlBuilder sql;
  sql.append(
         "SELECT d.raw FROM docs d JOIN questions q ON d.qid=q.qid WHERE q.subject=? AND q.src_file NOT IN (SELECT "
         "path FROM files WHERE tombstoned=1)")
      .bind(subject);
  // The chapter must match exactly: asking for 代数 does not return questions filed under 代数/函数. The
  // bind follows that of the subject, in the order of the placeholders.
  if (chapter) sql.append(" AND q.chapter=?").bind(*chapter);
  // The map is a temporary that lives only for this call, so `fn` must copy whatever it wants to
  // keep.
  return for_each_row(conn, sql, [&](sqlite::Statement& s) { fn(meta::parse_meta(s.column_text(0)).map); });
}

}  // namespace

}  // namespace lorvix::index::stats

namespace lorvix::index {

using namespace stats;

Result<AccuracyDistribution, Error> Index::accuracy_distribution(const std::string& subject,
                                                                 const std::optional<std::string>& chapter) {
  sqlite::Connection& conn = conn_;
  AccuracyDistribution d;
  // All ten bands are created up front, so the reply has the same shape even when no question
  // matches.
  for (int i = 0; i < 10; ++i) d.buckets.push_back({i * 0.1, (i + 1) * 0.1, 0, 0});
  TRY(each_subject_meta(conn, subject, chapter, [&](const MetaMap& m) {
    // Counted before the p value is checked, so `total` includes questions without statistics and
    // `with_stats` may be smaller.
    ++d.total;
    auto p = valid_p(m);
    if (!p) return;
    // A p value of 0.57 gives 5.7 and falls into band 5. A value of 1.0 would give 10, one past
    // the end, and is put into band 9. valid_p has already excluded negatives and NaN, for which
    // the cast would be undefined.
    auto band = std::min<std::size_t>(static_cast<std::size_t>(*p * 10.0), 9);
    ++d.buckets[band].count;
    ++d.with_stats;
    if (low_confidence(m)) ++d.buckets[band].low_confidence;
  }));
  return d;
}

Result<std::vector<KpTrendPoint>, Error> Index::knowledge_point_trend(const std::string& subject,
                                                                      const std::optional<std::string>& chapter) {
  sqlite::Connection& conn = conn_;
  struct Acc {
    double sum = 0;
    std::uint32_t count = 0;
    std::uint32_t low = 0;
  };
  std::unordered_map<std::string, Acc> by_date;
  TRY(each_subject_meta(conn, subject, chapter, [&](const MetaMap& m) {
    auto date = last_assessed(m);
    if (!date) return;
    auto p = valid_p(m);
    if (!p) return;
    // An entry is created only once both date and p value are known, so `count` is at least 1 and
    // the division below is never by zero.
    Acc& a = by_date[*date];
    a.sum += *p;
    ++a.count;
    if (low_confidence(m)) ++a.low;
  }));
  std::vector<KpTrendPoint> out;
  for (const auto& [date, a] : by_date) out.push_back({date, a.sum / static_cast<double>(a.count), a.count, a.low});
  // The hash map has no useful order, so the points are sorted here. Dates compare as text, which
  // is chronological for fixed-width forms such as 2024-09-01.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.date < y.date; });
  return out;
}

Result<std::vector<KpStat>, Error> Index::knowledge_point_aggregation(const std::string& subject,
                                                                      const std::optional<std::string>& chapter) {
  sqlite::Connection& conn = conn_;
  struct Acc {
    std::optional<std::string> latest;
    double sum = 0;
    std::uint32_t count = 0;
    std::uint32_t with_stats = 0;
    std::uint32_t low = 0;
  };
  std::unordered_map<std::string, Acc> by_point;
  TRY(each_subject_meta(conn, subject, chapter, [&](const MetaMap& m) {
    auto it = m.find("points");
    if (it == m.end()) return;
    const auto* list = it->second.as_list();
    // A question without a list of points contributes to no group.
    if (!list || list->empty()) return;
    // These three values belong to the question, so they are worked out once and then credited to
    // each of its points.
    auto p = valid_p(m);
    bool low = low_confidence(m);
    auto date = last_assessed(m);
    for (const auto& entry : *list) {
      std::string name(utf8::trim(entry));
      if (name.empty()) continue;
      Acc& a = by_point[name];
      // Counts the question even without a p value. With p values 0.4, none and 0.8, `count` is 3,
      // `with_stats` is 2 and the average is 0.6.
      ++a.count;
      if (p) {
        ++a.with_stats;
        a.sum += *p;
      }
      if (low) ++a.low;
      if (date && (!a.latest || *a.latest < *date)) a.latest = date;
    }
  }));
  std::vector<KpStat> out;
  for (auto& [point, a] : by_point) {
    std::optional<double> avg;
    // Stays empty when no question of the point has a valid p value, which avoids 0/0 and shows up
    // as null in the reply.
    if (a.with_stats > 0) avg = a.sum / static_cast<double>(a.with_stats);
    out.push_back({point, a.count, a.with_stats, avg, a.low, a.latest});
  }
  // The most frequent points come first. Names are unique as map keys, so the tie-break by name
  // makes the order independent of the hash map.
  std::stable_sort(out.begin(), out.end(), [](const KpStat& x, const KpStat& y) {
    if (x.count != y.count) return x.count > y.count;
    return x.point < y.point;
  });
  return out;
}

// Covers all subjects and keeps p values as written: a value of 1.5 is ignored by the accuracy
// bands but appears here.
Result<std::vector<QualityPoint>, Error> Index::quality_matrix() {
  sqlite::Connection& conn = conn_;
  SqlBuilder sql;
  sql.append("SELECT qid, raw FROM docs WHERE ").append(kTombstoneCondition);
  std::vector<QualityPoint> out;
  TRY(for_each_row(conn, sql, [&](sqlite::Statement& s) {
    auto m = meta::parse_meta(s.column_text(1)).map;
    QualityPoint q{s.column_text(0), float_of(m, "p_value"), float_of(m, "discrimination"), attempts_u32(m)};
    // One of the two measures is enough for a point, but attempts alone are not.
    if (q.p_value || q.discrimination) out.push_back(std::move(q));
  }));
  return out;
}

}  // namespace lorvix::index
