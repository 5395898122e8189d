// Query fragment builders shared by the index read paths.
#include "app/index/fragments.hpp"

namespace lorvix::index {

// Parameters count from 1, and the visit picks the bind overload for the type held. The first
// failure ends the loop, leaving later parameters unbound.
sqlite::SqlResult<void> bind_all(sqlite::Statement& stmt, const Sql& sql) {
  int index = 0;
  for (const SqlValue& v : sql.binds) {
    ++index;
    auto r = std::visit([&](const auto& x) { return stmt.bind(index, x); }, v);
    if (!r) return r;
  }
  return {};
}

// Three ids give "?,?,?". Text and values grow together, so call it where the list belongs in the
// statement.
void push_placeholders(Sql& sql, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql.append(i == 0 ? "?" : ",?");
    sql.bind(ids[i]);
  }
}

// An empty list excludes nothing and adds no condition.
void push_not_in(Sql& sql, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  sql.append(" AND qid NOT IN (");
  push_placeholders(sql, ids);
  sql.append(")");
}

// Works only under ESCAPE '\': 5%_a becomes 5\%\_a.
std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Separators on both sides make whole tags match. Those inside the name are dropped, or it could
// span two neighbouring tags.
std::string tag_like_pattern(std::string_view name) {
  std::string bare;
  bare.reserve(name.size());
  for (char c : name)
    if (c != '\x1f') bare += c;
  return "%\x1f" + like_escape(bare) + "\x1f%";
}

}  // namespace lorvix::index

namespace lorvix::index::browse {

// No value means no filter; an empty string selects the empty subject.
void push_subject_filter(Sql& sql, const std::optional<std::string>& subject) {
  if (!subject) return;
  sql.append(" AND subject=?").bind(*subject);
}

void push_exclude_tombstoned(Sql& sql) { sql.append(" AND ").append(kTombstoneCond); }

// ESCAPE appears only when the term holds a character that needs it.
LikeCond like_cond(std::string_view term) {
  if (term.find_first_of("%_\\") != std::string_view::npos)
    return {"(body LIKE ? ESCAPE '\\' OR search_meta LIKE ? ESCAPE '\\')", "%" + like_escape(term) + "%"};
  return {"(body LIKE ? OR search_meta LIKE ?)", "%" + std::string(term) + "%"};
}

void push_like_and(Sql& sql, std::string_view term) {
  LikeCond c = like_cond(term);
  // Bound twice, for body and for search_meta.
  sql.append(" AND ").append(c.fragment).bind(c.value).bind(c.value);
}

}  // namespace lorvix::index::browse
