// Question fetch by id and tag, and the subject list.
#include "app/index/fetch.hpp"

#include <algorithm>
#include <unordered_map>

#include "app/index/index.hpp"
#include "app/index/lookup.hpp"
#include "app/index/query_fragments.hpp"
#include "app/index/read_rows.hpp"

namespace lorvix::index {

Result<std::vector<browse::QuestionRaw>, Error> Index::get(const std::vector<std::string>& ids) {
  sqlite::Connection& conn = conn_;
  std::vector<browse::QuestionRaw> out;
  if (ids.empty()) return out;
  std::unordered_map<std::string, std::string> found;
  for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kIdChunk)));
    SqlBuilder sql;
    sql.append("SELECT qid, raw FROM docs WHERE qid IN (");
    push_placeholders(sql, chunk);
    // Each found row's file looked up by its key: the list form of the
    // tombstone test builds a table of every tombstoned file per statement.
    sql.append(")").append(" AND NOT EXISTS (SELECT 1 FROM files f WHERE f.path = docs.src_file AND f.tombstoned = 1)");
    TRY(for_each_row(
        conn, sql, [&](sqlite::Statement& s) { found.insert_or_assign(s.column_text(0), s.column_text(1)); },
        // One id, the common fetch, keeps its statement; the other lengths
        // would each keep one of their own.
        chunk.size() == 1 ? Cache::use : Cache::skip));
  }
  for (const auto& id : ids) {
    auto it = found.find(id);
    if (it != found.end()) out.push_back({id, it->second});
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>, Error> Index::questions_with_tag(std::string_view tag) {
  sqlite::Connection& conn = conn_;
  SqlBuilder sql;
  // The ids that carry the tag come from the stored tag column of the
  // question rows, read once through its index; each docs row is then found
  // by its key. (Through the full-text table, every docs row would search
  // all question rows for its id.)
  sql.append(
         "SELECT d.qid, d.raw FROM docs d WHERE d.qid IN (SELECT c0 FROM questions_content WHERE c6 LIKE ?1 ESCAPE "
         "'\\') AND d.src_file NOT IN (SELECT path FROM files WHERE tombstoned=1) ORDER BY d.qid")
      .bind(tag_like_pattern(tag));
  std::vector<std::pair<std::string, std::string>> out;
  TRY(for_each_row(
      conn, sql, [&](sqlite::Statement& s) { out.emplace_back(s.column_text(0), s.column_text(1)); }, Cache::skip));
  return out;
}

Result<std::vector<browse::Subject>, Error> Index::subjects() {
  sqlite::Connection& conn = conn_;
  SqlBuilder sql;
  if (TRY(lookup::subject_counts_current(conn))) {
    // The kept counts, less the rows of tombstoned files (usually none),
    // which are found by their file.
    sql.append(
        "SELECT s, n - (SELECT count(*) FROM questions_content INDEXED BY questions_content_file WHERE c7 IN (SELECT "
        "path FROM files WHERE tombstoned=1) AND c1 IS s) AS c FROM (SELECT CASE WHEN typeof(subject)='blob' THEN "
        "NULL ELSE subject END AS s, n FROM question_subjects) WHERE c > 0 ORDER BY c DESC, s");
  } else {
    // The stored columns through their index on the content table, without
    // reading the question texts; with no tombstone at all, no row's file is
    // looked up.
    sql.append(
        "SELECT c1, count(*) AS c FROM questions_content WHERE (NOT EXISTS (SELECT 1 FROM files WHERE tombstoned=1) "
        "OR c7 NOT IN (SELECT path FROM files WHERE tombstoned=1)) GROUP BY c1 ORDER BY c DESC, c1");
  }
  std::vector<browse::Subject> out;
  TRY(for_each_row(
      conn, sql, [&](sqlite::Statement& s) { out.push_back({s.column_text(0), s.column_int64(1)}); }, Cache::skip));
  return out;
}

}  // namespace lorvix::index
