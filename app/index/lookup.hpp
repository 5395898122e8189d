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
// - row links: the index writes a question's segmented row with the rowid of
//   its question row, so the segmented hits are question rows as they come
//   out of the segmented table. The segmented condition matches a question
//   by its (qid, src_file), which the rowid decides alone only where no
//   other segmented row carries that pair and the twin carries the same
//   pair: `question_links_off` holds the question rows where that fails
//   (a repeated id in one file, rows written apart), which take the pair.
// - `scan_folders`, the scan's record of each folder's listing under the
//   folder's stamp (library_walk.hpp), which spares an unchanged folder its
//   listing on the next scan; it depends on the folders, not on the rows.
// - `docs_values`, an index of the docs rows by key holding the values that
//   facets and the orders by difficulty and by proportion correct read;
// - `question_subjects`, the question rows per subject, counted by triggers
//   as rows are written and removed, so that listing the subjects reads no
//   row of theirs;
// Triggers on the content tables queue every added and removed row (for the
// links, the files they belong to); `flush` brings the pair table and the
// links up to date. Rows written by anything that does not flush stay
// queued, and until the next flush readers use neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sqlite.hpp"
#include "app/index/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::index::lookup {

// Adds the SQL functions the lookup reads use to a connection of the index.
Result<void, Error> install(sqlite::Connection& conn);

// Whether the per-subject counts are kept: their table and both triggers
// are there (`ensure` makes them anew otherwise).
Result<bool, Error> subject_counts_current(sqlite::Connection& conn);

// Creates what is missing (a new or reset index fills the pair table from
// the rows it holds) and flushes the queues.
Result<void, Error> ensure(sqlite::Connection& conn);

// Whether everything `ensure` makes is there and nothing is queued.
Result<bool, Error> current(sqlite::Connection& conn);

// Applies the queued row changes to the pair table.
Result<void, Error> flush(sqlite::Connection& conn);

// True when nothing is queued, so the pair table and the links cover every row.
bool in_step(sqlite::Connection& conn);

// The pairs of a question row, as the tokens stored for it.
std::string grams_of(std::string_view body, std::string_view search_meta);

// The match expression that every row containing `term` satisfies, and for
// a term of two characters only those rows; none for a shorter term.
std::optional<std::string> gram_match(std::string_view term);

// The rows of the pair table that satisfy one bound match expression.
inline constexpr std::string_view kGramRows =
    "rowid IN (SELECT rowid FROM question_grams WHERE question_grams MATCH ?)";

// The question rows whose segmented text matches an expression, by their
// (qid, src_file) as the links tell it: one byte per rowid, 1 for a row that
// matches, 2 for a row the rowid cannot decide, 0 for the rest; with `pairs`
// (a character-pair match expression) also 1 for every row the pair table
// holds for it. Fails where a rowid is negative or too large for the array.
Result<std::vector<std::uint8_t>, Error> segmented_rows(sqlite::Connection& conn, const std::string& match,
                                                        const std::optional<std::string>& pairs);

// The condition over the questions table that reads a row's byte off
// `segmented_rows`, bound as the first value; the rows marked 2 compare
// their (qid, src_file) with the segmented hits of the expression bound as
// the second.
inline constexpr std::string_view kSegmentedByRow =
    "(rowid >= 0 AND CASE substr(?, rowid + 1, 1) WHEN x'01' THEN 1 WHEN x'02' THEN (qid, src_file) IN (SELECT c0, "
    "c2 FROM questions_jieba_content INDEXED BY questions_jieba_content_keys WHERE id IN (SELECT rowid FROM "
    "questions_jieba WHERE questions_jieba MATCH ?)) ELSE 0 END)";

}  // namespace lorvix::index::lookup
