// SQL fragment builders shared by the read paths of the index.
#include "app/index/query_fragments.hpp"

namespace lorvix::index {

// Composes SQL conditions piece by piece, storing each value in the order of its "?", and binds
// them all once the statement is prepared. Text and values must grow in step, since they are
// matched by position alone. Parameter numbers start at 1, and the first failed bind ends the
// loop.
sqlite::SqlResult<void> SqlBuilder::bind_to(sqlite::Statement& stmt) const {
  int i = 0;
  for (const auto& value : values) {
    auto r = std::visit([&](const auto& v) { return stmt.bind(++i, v); }, value);
    if (!r) return r;
  }
  return {};
}

void push_placeholders(SqlBuilder& q, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    q.append(i == 0 ? "?" : ",?");
    q.bind(ids[i]);
  }
}

void push_not_in(SqlBuilder& q, const std::vector<std::string>& ids) {
  // Excluding nothing adds no condition, so every row stays.
  if (ids.empty()) return;
  q.append(" AND qid NOT IN (");
  push_placeholders(q, ids);
  q.append(")");
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string tag_like_pattern(std::string_view name) {
  std::string clean;
  for (char c : name)
    if (c != '\x1f') clean.push_back(c);
  // The separators on both sides make a tag match whole: "ab" does not find "abc". One inside the
  // name is dropped, so a name cannot span two tags.
  return "%\x1f" + like_escape(clean) + "\x1f%";
}

}  // namespace lorvix::index

namespace lorvix::browse {

void push_subject_filter(index::SqlBuilder& q, const std::optional<std::string>& subject) {
  if (!subject) return;
  q.append(" AND subject=?").bind(*subject);
}

void push_exclude_tombstoned(index::SqlBuilder& q) {
  q.append(" AND ").append(index::kTombstoneCondition);
}

LikeCond like_cond(std::string_view term) {
  if (term.find_first_of("%_\\") != std::string_view::npos)
    return {"(body LIKE ? ESCAPE '\\' OR search_meta LIKE ? ESCAPE '\\')", "%" + index::like_escape(term) + "%"};
  return {"(body LIKE ? OR search_meta LIKE ?)", "%" + std::string(term) + "%"};
}

void push_like_and(index::SqlBuilder& q, std::string_view term) {
  auto cond = like_cond(term);
  q.append(" AND ").append(cond.fragment);
  // The first bind copies the value before the second moves it away.
  q.bind(cond.value).bind(std::move(cond.value));
}

}  // namespace lorvix::browse
