// The five facet queries over the live questions of one subject or all.
#include "app/index/facets.hpp"

#include <algorithm>

#include "app/index/browse.hpp"
#include "app/index/index.hpp"
#include "app/index/query_fragments.hpp"
#include "app/index/read_rows.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::index::browse {
namespace {

// One builder for both JSON types. With ordered_json the keys come out in the order they are set
// here.
template <class J>
J facets_json(const Facets& f) {
  auto counts = [](const std::vector<TagCount>& v) {
    J a = J::array();
    for (const auto& t : v) a.push_back(J{{"name", t.name}, {"count", t.count}});
    return a;
  };
  J chapters = J::array();
  for (const auto& c : f.chapters) chapters.push_back(J{{"path", c.path}, {"count", c.count}});
  J j;
  j["chapters"] = std::move(chapters);
  j["tags"] = counts(f.tags);
  j["sources"] = counts(f.sources);
  j["points"] = counts(f.points);
  j["counts"] = J{{"all", f.counts.all},
                  {"unchaptered", f.counts.unchaptered},
                  {"untagged", f.counts.untagged},
                  {"trash", f.counts.trash}};
  return j;
}

// The stored columns of the question rows under their own names.
constexpr std::string_view kStoredColumns =
    "(SELECT c0 AS qid, c1 AS subject, c5 AS chapter, c6 AS tags, c7 AS src_file FROM questions_content) AS questions";

// Every non-empty piece between separators, verbatim.
void count_names(std::string_view list, std::map<std::string, std::int64_t>& counts) {
  // The loop runs once more when pos equals the size, and ends because pos then moves past it.
  // "b", "a", "a" joined by separators is five bytes: the pieces end at 1, 3 and 5, pos becomes 6,
  // and the counts are b 1 and a 2. An empty list adds nothing.
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find('\x1f', pos);
    if (end == std::string_view::npos) end = list.size();
    if (end > pos) ++counts[std::string(list.substr(pos, end - pos))];
    pos = end + 1;
  }
}

// Subject, exclusion and tombstone filters, in that order.
void push_filters(SqlBuilder& sql, const std::optional<std::string>& subject,
                  const std::vector<std::string>& exclude_ids) {
  push_subject_filter(sql, subject);
  push_not_in(sql, exclude_ids);
  push_exclude_tombstoned(sql);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Facets& f) { j = facets_json<nlohmann::ordered_json>(f); }
void to_json(nlohmann::json& j, const Facets& f) { j = facets_json<nlohmann::json>(f); }

// Names are unique as map keys, so the order is total. The caller's map is left empty.
std::vector<TagCount> sorted_counts(std::map<std::string, std::int64_t>&& counts) {
  std::vector<TagCount> out;
  out.reserve(counts.size());
  for (auto& [name, count] : counts) out.push_back({name, count});
  counts.clear();
  std::stable_sort(out.begin(), out.end(), [](const TagCount& a, const TagCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  return out;
}

}  // namespace lorvix::index::browse

namespace lorvix::index {

// The result is returned only when every query succeeds; the first failure ends the call with that
// error and no partial counts.
Result<browse::Facets, Error> Index::facets(const std::optional<std::string>& subject,
                                            const std::vector<std::string>& exclude_ids) {
  sqlite::Connection& conn = conn_;
  using namespace browse;
  Facets f;
  // Every query below has a placeholder per excluded id: composed per call,
  // they stay out of the statement cache. The question rows are read off
  // their stored columns, through an index that holds them without the
  // texts; the docs values likewise.

  SqlBuilder chapters;
  // The constant condition lets each filter that follows start with AND, whether or not a subject
  // is given.
  chapters.append("SELECT chapter, count(*) FROM ").append(kStoredColumns).append(" WHERE 1=1");
  push_subject_filter(chapters, subject);
  chapters.append(" AND chapter<>''");
  push_not_in(chapters, exclude_ids);
  push_exclude_tombstoned(chapters);
  // Chapters are ordered by path, unlike the other lists, which put larger counts first.
  chapters.append(" GROUP BY chapter ORDER BY chapter");
  TRY(for_each_row(
      conn, chapters, [&](sqlite::Statement& s) { f.chapters.push_back({s.column_text(0), s.column_int64(1)}); },
      Cache::skip));

  SqlBuilder tags;
  tags.append("SELECT tags FROM ").append(kStoredColumns).append(" WHERE 1=1");
  push_subject_filter(tags, subject);
  tags.append(" AND tags<>''");
  push_not_in(tags, exclude_ids);
  push_exclude_tombstoned(tags);
  // A question's tags share one column, so SQL cannot group them; they are split and counted here.
  // A tag listed twice on one question counts twice.
  std::map<std::string, std::int64_t> tag_counts;
  TRY(for_each_row(conn, tags, [&](sqlite::Statement& s) { count_names(s.column_text(0), tag_counts); }, Cache::skip));
  f.tags = sorted_counts(std::move(tag_counts));

  SqlBuilder docs;
  // Matches on id and file together, so docs values count only when the live question row comes
  // from the same file.
  docs.append("SELECT source, points FROM docs WHERE (qid, src_file) IN (SELECT qid, src_file FROM ")
      .append(kStoredColumns)
      .append(" WHERE 1=1");
  // The filters belong to the inner SELECT and must be added before its closing parenthesis.
  push_filters(docs, subject, exclude_ids);
  docs.append(")");
  std::map<std::string, std::int64_t> source_counts;
  std::map<std::string, std::int64_t> point_counts;
  TRY(for_each_row(conn, docs, [&](sqlite::Statement& s) {
    // Trimmed, so " 期末 " and "期末" are one source and a blank one is dropped. Points are counted
    // verbatim. The copy is needed because the trimmed view would outlive the column's text.
    std::string source(utf8::trim(s.column_text(0)));
    if (!source.empty()) ++source_counts[source];
    count_names(s.column_text(1), point_counts);
  }, Cache::skip));
  f.sources = sorted_counts(std::move(source_counts));
  f.points = sorted_counts(std::move(point_counts));

  SqlBuilder totals;
  // An aggregate without GROUP BY yields one row even when no question matches.
  totals.append(
      "SELECT count(*), SUM(CASE WHEN chapter='' THEN 1 ELSE 0 END), SUM(CASE WHEN tags='' THEN 1 ELSE 0 END) FROM ")
      .append(kStoredColumns)
      .append(" WHERE 1=1");
  push_filters(totals, subject, exclude_ids);
  TRY(for_each_row(conn, totals, [&](sqlite::Statement& s) {
    f.counts.all = s.column_int64(0);
    f.counts.unchaptered = s.column_int64(1);  // NULL on no rows reads as 0
    f.counts.untagged = s.column_int64(2);
  }, Cache::skip));

  // The queries above leave the excluded ids out, so they are counted separately. Only ids of live
  // questions in the chosen subject count: an unknown, tombstoned or other-subject id adds
  // nothing. Without exclusions the count stays 0 and no empty IN list is built.
  if (!exclude_ids.empty()) {
    SqlBuilder trash;
    trash.append("SELECT count(*) FROM ").append(kStoredColumns).append(" WHERE 1=1");
    push_subject_filter(trash, subject);
    trash.append(" AND qid IN (");
    push_placeholders(trash, exclude_ids);
    trash.append(")");
    push_exclude_tombstoned(trash);
    TRY(for_each_row(conn, trash, [&](sqlite::Statement& s) { f.counts.trash = s.column_int64(0); }, Cache::skip));
  }
  return f;
}

}  // namespace lorvix::index
