// Question fetch by id and tag, and the subject list.
#include "app/index/fetch.hpp"

#include <algorithm>
#include <unordered_map>

#include "app/index/index.hpp"
#include "app/index/query_fragments.hpp"

namespace lorvix::index {

namespace {

// Steps `stmt` to the end, handing every row to `row`.
template <class F>
Result<void> each_row(sqlite::Statement& stmt, F row) {
  for (;;) {
    auto step = stmt.step();
    if (!step) return fail(es(step.error()));
    if (*step == sqlite::Step::done) return {};
    row(stmt);
  }
}

}  // namespace

Result<std::vector<browse::QuestionRaw>> Index::get(const std::vector<std::string>& ids) {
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
    sql.append(")").append(" AND ").append(kTombstoneCondition);
    auto stmt = conn.prepare_uncached(sql.sql);
    if (!stmt) return fail(es(stmt.error()));
    if (auto b = sql.bind_to(*stmt); !b) return fail(es(b.error()));
    TRY(each_row(*stmt, [&](sqlite::Statement& s) { found.insert_or_assign(s.column_text(0), s.column_text(1)); }));
  }
  for (const auto& id : ids) {
    auto it = found.find(id);
    if (it != found.end()) out.push_back({id, it->second});
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> Index::questions_with_tag(std::string_view tag) {
  sqlite::Connection& conn = conn_;
  auto stmt = conn.prepare_uncached(
      "SELECT d.qid, d.raw FROM docs d WHERE src_file NOT IN (SELECT path FROM files WHERE tombstoned=1) AND EXISTS "
      "(SELECT 1 FROM questions q WHERE q.qid=d.qid AND q.tags LIKE ?1 ESCAPE '\\') ORDER BY d.qid");
  if (!stmt) return fail(es(stmt.error()));
  if (auto b = stmt->bind(1, tag_like_pattern(tag)); !b) return fail(es(b.error()));
  std::vector<std::pair<std::string, std::string>> out;
  TRY(each_row(*stmt, [&](sqlite::Statement& s) { out.emplace_back(s.column_text(0), s.column_text(1)); }));
  return out;
}

Result<std::vector<browse::Subject>> Index::subjects() {
  sqlite::Connection& conn = conn_;
  auto stmt = conn.prepare_uncached(
      "SELECT subject, count(*) AS c FROM questions WHERE src_file NOT IN (SELECT path FROM files WHERE "
      "tombstoned=1) GROUP BY subject ORDER BY c DESC, subject");
  if (!stmt) return fail(es(stmt.error()));
  std::vector<browse::Subject> out;
  TRY(each_row(*stmt, [&](sqlite::Statement& s) { out.push_back({s.column_text(0), s.column_int64(1)}); }));
  return out;
}

}  // namespace lorvix::index
