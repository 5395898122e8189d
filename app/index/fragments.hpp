// Pieces of filtered index reads: a statement is composed as text plus the
// values it binds by position, so no filter value ever lands in the SQL text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/base/sqlite.hpp"

namespace lorvix::index {

using SqlValue = std::variant<std::string, std::int64_t, double>;

// A statement under construction: every "?" in `text` is the next value.
struct Sql {
  std::string text;
  std::vector<SqlValue> binds;

  Sql& append(std::string_view piece) {
    text += piece;
    return *this;
  }
  Sql& bind(SqlValue v) {
    binds.push_back(std::move(v));
    return *this;
  }
  bool operator==(const Sql&) const = default;
};

inline constexpr std::string_view kTombstoneCond = "src_file NOT IN (SELECT path FROM files WHERE tombstoned=1)";
inline constexpr std::string_view kAlwaysFalse = " AND 1=0";

// Binds `sql.binds` to parameters 1, 2, ... of a statement prepared from `sql.text`.
sqlite::SqlResult<void> bind_all(sqlite::Statement& stmt, const Sql& sql);

void push_placeholders(Sql& sql, const std::vector<std::string>& ids);
void push_not_in(Sql& sql, const std::vector<std::string>& ids);
std::string like_escape(std::string_view text);
std::string tag_like_pattern(std::string_view name);

// The database's message as the error text of an index operation.
inline std::string es(const sqlite::Error& e) { return e.message; }

}  // namespace lorvix::index

namespace lorvix::index::browse {

void push_subject_filter(Sql& sql, const std::optional<std::string>& subject);
void push_exclude_tombstoned(Sql& sql);

struct LikeCond {
  std::string fragment;
  std::string value;  // bound once per placeholder of the fragment
};
LikeCond like_cond(std::string_view term);
void push_like_and(Sql& sql, std::string_view term);

}  // namespace lorvix::index::browse
