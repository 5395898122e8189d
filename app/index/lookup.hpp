// Lookup structures beside the question tables, derived from them and kept
// in step with them:
// - indexes on the stored columns of the two full-text tables (their
//   `_content` tables), so that rows are found by file or id, and filtered
//   or counted, without reading the question text;
// - `question_grams`, every pair of neighbouring characters of a question's
//   text and search metadata, ASCII letters folded as LIKE folds them. A
//   text containing a term contains all the term's pairs, so the rows that
//   carry them are a superset of the rows a substring LIKE matches, and for
//   a two-character term exactly those rows. Like LIKE, the pairs end at
//   the first NUL character of a text.
// Triggers on the content table queue every added and removed row; `flush`
// brings the pair table up to date. Rows written by anything that does not
// flush stay queued, and until the next flush readers use the plain LIKE.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::lookup {

// Creates what is missing (a new or reset index fills the pair table from
// the rows it holds) and flushes the queues.
Result<void> ensure(sqlite::Connection& conn);

// Applies the queued row changes to the pair table.
Result<void> flush(sqlite::Connection& conn);

// True when nothing is queued, so the pair table covers every row.
bool grams_in_step(sqlite::Connection& conn);

// The pairs of a question row, as the tokens stored for it.
std::string grams_of(std::string_view body, std::string_view search_meta);

// The match expression that every row containing `term` satisfies, and for
// a term of two characters only those rows; none for a shorter term.
std::optional<std::string> gram_match(std::string_view term);

// The rows of the pair table that satisfy one bound match expression.
inline constexpr std::string_view kGramRows =
    "rowid IN (SELECT rowid FROM question_grams WHERE question_grams MATCH ?)";

}  // namespace lorvix::index::lookup
