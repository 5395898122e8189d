// Index values of one question and the row helpers shared by indexing,
// pruning and the deletion commands.
#include "app/index/storage.hpp"

#include <cmath>

#include "app/index/index.hpp"
#include "app/index/lookup.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"
#include "core/parser.hpp"

namespace lorvix::storage {
namespace {

// Derives the index values of one question from its META map and text, and deletes or marks rows
// through a SQLite connection. In the pure part, small readers built on find yield lists, numbers
// and content bits, and a missing or unusable value ends as empty, not as an error. The database
// part works by file path and returns at the first SQLite error, leaving earlier statements
// executed, since no transaction is begun here. The ids from owned_ids must be read before
// drop_content_rows deletes the docs rows they come from, and are then passed to
// mark_orphan_sharers_dirty.
void append_item(std::string& out, std::string_view item) {
  std::string clean;
  clean.reserve(item.size());
  // Separator bytes inside an item are removed, or one item would read back as two names: "x\x1fy"
  // is stored as "xy".
  for (char c : item)
    if (c != '\x1f') clean.push_back(c);
  if (clean.empty()) return;
  // The opening separator is written once, before the first kept item. With a separator on both
  // sides of each name, a search for a whole name cannot hit part of a longer one.
  if (out.empty()) out += kUnitSep;
  out += clean;
  out += kUnitSep;
}

const MetaValue* find(const MetaMap& meta, std::string_view key) {
  // The map compares std::string keys with no transparent comparator, so the view has to be copied
  // for the lookup.
  auto it = meta.find(std::string(key));
  return it == meta.end() ? nullptr : &it->second;
}

std::optional<double> read_decimal(const MetaMap& meta, std::string_view key) {
  const MetaValue* value = find(meta, key);
  if (!value) return std::nullopt;
  auto text = value->as_scalar_string();
  if (!text) return std::nullopt;
  // Range and finiteness are left to the callers, which apply different limits.
  return number_text::parse_float(*text);
}

// Non-blank after trimming: a list when one of its items is, another value by its scalar text.
bool has_non_blank(const MetaMap& meta, std::string_view key) {
  const MetaValue* value = find(meta, key);
  if (!value) return false;
  if (const auto* list = value->as_list()) {
    for (const auto& item : *list)
      if (!utf8::trim(item).empty()) return true;
    return false;
  }
  auto text = value->as_scalar_string();
  return text && !utf8::trim(*text).empty();
}

media_classify::MediaKind media_kind_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return media_classify::MediaKind::Other;
  // The extension is passed without its dot, and the last dot decides: "clip.MP4" is classified by
  // "MP4".
  return media_classify::classify_by_ext(name.substr(dot + 1));
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

std::string encode_tags(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) append_item(out, item);
  return out;
}

std::string encode_tags(const std::optional<std::string>& item) {
  std::string out;
  if (item) append_item(out, *item);
  return out;
}

std::string meta_list(const MetaMap& meta, std::string_view key) {
  const MetaValue* value = find(meta, key);
  if (!value) return {};
  if (const auto* list = value->as_list()) return encode_tags(*list);
  // A scalar is not split at commas: "a, b" becomes one name.
  return encode_tags(value->as_scalar_string());
}

std::string scalar_text(const MetaMap& meta, std::string_view key) {
  const MetaValue* value = find(meta, key);
  if (!value) return {};
  return value->as_scalar_string().value_or(std::string());
}

std::optional<std::int64_t> extract_i64(const MetaMap& meta, std::string_view key) {
  const MetaValue* value = find(meta, key);
  if (!value) return std::nullopt;
  if (const auto* i = value->as_int()) return *i;
  // Text is trimmed and must then parse as an integer, so a quoted " 80 " gives 80 while 80.0
  // gives nothing; no value is rounded.
  if (const auto* s = value->as_str()) return number_text::parse_i64(utf8::trim(*s));
  return std::nullopt;
}

std::optional<double> extract_p_value(const MetaMap& meta) {
  auto value = read_decimal(meta, "p_value");
  // Written as a negated range so that NaN is rejected too: it fails both comparisons, whereas a
  // test for below 0 or above 1 would let it pass. Both ends are valid.
  if (!value || !(*value >= 0.0 && *value <= 1.0)) return std::nullopt;
  return value;
}

FilterMetadata extract_filter_metadata(const MetaMap& meta) {
  FilterMetadata out;
  out.difficulty = extract_i64(meta, "difficulty");
  // A difficulty outside 0 to 100 is dropped, not clamped: 101 is stored as no value. Year has no
  // such limit, so -300 stays.
  if (out.difficulty && (*out.difficulty < 0 || *out.difficulty > 100)) out.difficulty.reset();
  out.year = extract_i64(meta, "year");
  out.score = read_decimal(meta, "score");
  if (out.score && !std::isfinite(*out.score)) out.score.reset();
  out.source = scalar_text(meta, "source");
  out.points = meta_list(meta, "points");
  return out;
}

std::int64_t content_flags(std::string_view full_text, std::string_view body, const MetaMap& meta) {
  using media_classify::MediaKind;
  std::vector<MediaKind> media;
  if (const MetaValue* value = find(meta, "media")) {
    if (const auto* list = value->as_list()) {
      for (const auto& item : *list) media.push_back(media_kind_of(item));
    } else if (auto text = value->as_scalar_string()) {
      media.push_back(media_kind_of(*text));
    }
  }
  // False for an empty media list, so a question without media entries sets no bit through it.
  auto any_media = [&](auto pred) {
    for (auto kind : media)
      if (pred(kind)) return true;
    return false;
  };

  std::int64_t flags = 0;
  // One sign of an answer is enough, in META or in the body. The star matters in the literal
  // searches: \fillin*{3} counts, \fillin{3} does not.
  bool answer = has_non_blank(meta, "answer") || has_non_blank(meta, "answer_alt") ||
                has_non_blank(meta, "answer_sources_answer") || contains(body, "\\item*") ||
                contains(body, "\\fillin*") || parser::paren_judge(body).has_value() ||
                parser::find_env(body, "solution").has_value();
  if (answer) flags |= kContentAnswer;
  // Analysis tags are written as %% lines, which are no longer in a body with blanked comments, so
  // they are read from the full text.
  auto tags = parser::analysis_tags(full_text);
  if (!tags.empty()) flags |= kContentAnalysis;
  if (contains(body, "\\includegraphics") || any_media([](MediaKind k) { return k == MediaKind::Image; }))
    flags |= kContentImage;
  // The first prefix covers every environment whose name starts with "tab", such as tabular,
  // tabularx and table; tblr and longtable start differently and need their own search.
  if (contains(body, "\\begin{tab") || contains(body, "\\begin{tblr") || contains(body, "\\begin{longtable"))
    flags |= kContentTable;
  bool av = any_media([](MediaKind k) { return k == MediaKind::Audio || k == MediaKind::Video; });
  // An analysis of a kind other than text also counts as media: a video analysis gives 2 | 16 =
  // 18, a text analysis just 2.
  if (!av)
    for (const auto& tag : tags)
      if (tag.kind != "text") av = true;
  if (av) flags |= kContentMedia;
  return flags;
}

std::string search_meta_text(std::string_view qid, std::string_view qtype, std::string_view chapter,
                             std::string_view tags, std::string_view source, std::string_view points) {
  std::string out;
  // The 5 is for the blanks between the six parts, which are written even when a part is empty.
  out.reserve(qid.size() + qtype.size() + chapter.size() + tags.size() + source.size() + points.size() + 5);
  out.append(qid).append(" ").append(qtype).append(" ").append(chapter).append(" ");
  out.append(tags).append(" ").append(source).append(" ").append(points);
  return out;
}

Result<void, index::Error> drop_content_rows(sqlite::Connection& conn, std::string_view rel_path) {
  auto exec_bound = [&](std::string_view sql, auto... args) -> Result<void, index::Error> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(index::es(stmt.error()));
    if (auto r = stmt->bind_all(args...); !r) return fail(index::es(r.error()));
    if (auto r = stmt->run(); !r) return fail(index::es(r.error()));
    return {};
  };
  // The full-text tables cannot look up their stored columns: their rows are
  // found through the indexes on their content tables, then deleted by rowid.
  auto delete_rows = [&](std::string_view find, std::string_view remove) -> Result<void, index::Error> {
    // The row ids are collected first, and the inner block ends the reading statement before the
    // deletes change the table it reads.
    std::vector<std::int64_t> rowids;
    {
      auto stmt = conn.prepare(find);
      if (!stmt) return fail(index::es(stmt.error()));
      if (auto r = stmt->bind(1, rel_path); !r) return fail(index::es(r.error()));
      for (;;) {
        auto step = stmt->step();
        if (!step) return fail(index::es(step.error()));
        if (*step == sqlite::Step::done) break;
        rowids.push_back(stmt->column_int64(0));
      }
    }
    for (auto rowid : rowids) TRY(exec_bound(remove, rowid));
    return {};
  };
  // FTS content tables name their columns c0, c1 and so on in declaration order; c7 and c2 are the
  // file path in the two tables.
  TRY(delete_rows("SELECT id FROM questions_content WHERE c7=?1", "DELETE FROM questions WHERE rowid=?1"));
  TRY(delete_rows("SELECT id FROM questions_jieba_content WHERE c2=?1", "DELETE FROM questions_jieba WHERE rowid=?1"));
  // This has to run before the docs rows go, because its subquery finds the ids through them.
  TRY(exec_bound("DELETE FROM docs_hashes WHERE qid IN (SELECT qid FROM docs WHERE src_file=?1)", rel_path));
  TRY(exec_bound("DELETE FROM docs WHERE src_file=?1", rel_path));
  return index::lookup::flush(conn);
}

Result<std::vector<std::string>, index::Error> owned_ids(sqlite::Connection& conn, std::string_view rel_path) {
  // These are the ids owned through docs. A file may also hold a question row for an id whose docs
  // row belongs to another file, and that id is not returned for it.
  auto stmt = conn.prepare("SELECT qid FROM docs WHERE src_file=?1");
  if (!stmt) return fail(index::es(stmt.error()));
  if (auto r = stmt->bind(1, rel_path); !r) return fail(index::es(r.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(index::es(step.error()));
    if (*step == sqlite::Step::done) return ids;
    ids.push_back(stmt->column_text(0));
  }
}

Result<void, index::Error> mark_orphan_sharers_dirty(sqlite::Connection& conn, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // Suppose a.tex and b.tex both hold q1 and docs names a.tex. Once a.tex is tombstoned or its
    // rows are dropped, no live docs row is left and b.tex is marked. Run any earlier, the NOT
    // EXISTS test still finds the row of a.tex and nothing changes.
    auto stmt = conn.prepare(
        "UPDATE files SET mtime=-1, hash='' WHERE tombstoned=0 "
        "AND path IN (SELECT c7 FROM questions_content WHERE c0=?1) "
        "AND NOT EXISTS (SELECT 1 FROM docs WHERE qid=?1 AND "
        "src_file NOT IN (SELECT path FROM files WHERE tombstoned=1))");
    if (!stmt) return fail(index::es(stmt.error()));
    if (auto r = stmt->bind(1, id); !r) return fail(index::es(r.error()));
    if (auto r = stmt->run(); !r) return fail(index::es(r.error()));
  }
  return {};
}

Result<bool, index::Error> has_column(sqlite::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare_uncached("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return fail(index::es(stmt.error()));
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(index::es(step.error()));
    if (*step == sqlite::Step::done) return false;
    // Column 1 of a table_info row is the column name.
    if (stmt->column_text(1) == column) return true;
  }
}

}  // namespace lorvix::storage
