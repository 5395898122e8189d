// Builders of SQL text with positionally bound values: the subject filter,
// the tombstone condition, placeholder lists, exclusion by id and the LIKE
// patterns for encoded list columns and question text. Every filter value is
// bound, never spliced into the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/base/sqlite.hpp"

namespace lorvix::index {

using SqlValue = std::variant<std::string, std::int64_t, double, std::vector<std::uint8_t>>;

// A statement under construction: every "?" in `sql` takes the next value.
struct SqlBuilder {
  std::string sql;
  std::vector<SqlValue> values;

  SqlBuilder& append(std::string_view text) {
    sql += text;
    return *this;
  }
  SqlBuilder& bind(SqlValue value) {
    values.push_back(std::move(value));
    return *this;
  }
  // Binds the values to a statement prepared from `sql`.
  sqlite::SqlResult<void> bind_to(sqlite::Statement& stmt) const;
};

inline constexpr std::string_view kTombstoneCondition = "src_file NOT IN (SELECT path FROM files WHERE tombstoned=1)";
inline constexpr std::string_view kAlwaysFalse = " AND 1=0";

void push_placeholders(SqlBuilder& q, const std::vector<std::string>& ids);
void push_not_in(SqlBuilder& q, const std::vector<std::string>& ids);
std::string like_escape(std::string_view text);
std::string tag_like_pattern(std::string_view name);

}  // namespace lorvix::index

namespace lorvix::browse {

void push_subject_filter(index::SqlBuilder& q, const std::optional<std::string>& subject);
void push_exclude_tombstoned(index::SqlBuilder& q);

struct LikeCond {
  std::string fragment;
  std::string value;  // bound twice, once per placeholder
};
LikeCond like_cond(std::string_view term);
void push_like_and(index::SqlBuilder& q, std::string_view term);

}  // namespace lorvix::browse
