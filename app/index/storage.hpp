// Values derived from one question for the index: the delimited list form of
// tags and knowledge points, the filter columns of docs, the proportion
// correct, the content bits and the search metadata text. All pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sqlite.hpp"
#include "app/index/error.hpp"
#include "core/base/result.hpp"
#include "core/meta.hpp"

namespace lorvix::storage {

using MetaMap = std::map<std::string, MetaValue>;

// The separator that encloses every name of a delimited list.
inline constexpr std::string_view kUnitSep = "\x1f";

inline constexpr std::int64_t kContentAnswer = 1;
inline constexpr std::int64_t kContentAnalysis = 2;
inline constexpr std::int64_t kContentImage = 4;
inline constexpr std::int64_t kContentTable = 8;
inline constexpr std::int64_t kContentMedia = 16;

struct FilterMetadata {
  std::optional<std::int64_t> difficulty;
  std::optional<std::int64_t> year;
  std::optional<double> score;
  std::string source;
  std::string points;  // delimited list form
  bool operator==(const FilterMetadata&) const = default;
};

std::string encode_tags(const std::vector<std::string>& items);
std::string encode_tags(const std::optional<std::string>& item);

// The delimited list of a META key: a list item by item, another value as one
// name, an absent key as the empty text.
std::string meta_list(const MetaMap& meta, std::string_view key);

// The scalar text of a key, empty when absent or a list.
std::string scalar_text(const MetaMap& meta, std::string_view key);

std::optional<std::int64_t> extract_i64(const MetaMap& meta, std::string_view key);
std::optional<double> extract_p_value(const MetaMap& meta);
FilterMetadata extract_filter_metadata(const MetaMap& meta);
std::int64_t content_flags(std::string_view full_text, std::string_view blanked_body, const MetaMap& meta);

std::string search_meta_text(std::string_view qid, std::string_view qtype, std::string_view chapter,
                             std::string_view tags, std::string_view source, std::string_view points);

// Deletes the question rows of one file (not its files row).
Result<void, index::Error> drop_content_rows(sqlite::Connection& conn, std::string_view rel_path);

// The ids whose docs row belongs to `rel_path`.
Result<std::vector<std::string>, index::Error> owned_ids(sqlite::Connection& conn, std::string_view rel_path);

// For each id that no longer has a live docs row, marks every live file that
// still holds a question row of that id for re-indexing (mtime -1, empty
// hash), so that the next indexing of that file takes the id back. Callers
// pass the ids a file owned before its rows were dropped or tombstoned.
Result<void, index::Error> mark_orphan_sharers_dirty(sqlite::Connection& conn, const std::vector<std::string>& ids);

// PRAGMA table_info: whether `table` (a constant of the program) has `column`.
Result<bool, index::Error> has_column(sqlite::Connection& conn, std::string_view table, std::string_view column);

}  // namespace lorvix::storage
