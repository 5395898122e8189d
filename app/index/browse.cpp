// The browse statement builder and its runner.
#include "app/index/browse.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/index/index.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/index/lookup.hpp"
#include "app/index/read_rows.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::index::browse {
namespace {

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s, i);
    out.push_back(d.scalar);
    i += d.length;
  }
  return out;
}

// Letters and numbers in the Unicode sense (the Alphabetic property, which
// also takes in combining vowel signs and circled letters, or a numeric
// category); Han characters are letters.
bool all_alphanumeric(std::string_view term) {
  static const auto re = regex::Regex::must(R"(\A[\p{Alphabetic}\p{N}]*\z)");
  return re.is_match(term);
}

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

void push_type_group(SqlBuilder& sql, const std::vector<std::string>& labels) {
  if (labels.empty()) return;
  for (const auto& l : labels)
    if (l == "全部") return;
  SqlBuilder group;
  bool first = true;
  for (const auto& label : labels) {
    std::string cond = "(1=1";
    bool type_name = true;
    if (label == "单选题") {
      cond += " AND kind='choice' AND choice_arity='single'";
      type_name = false;
    } else if (label == "多选题") {
      cond += " AND kind='choice' AND choice_arity='multi'";
      type_name = false;
    } else if (label == "选择题") {
      cond += " AND kind='choice'";
      type_name = false;
    } else if (label == "填空题") {
      cond += " AND kind='fill'";
    } else if (label == "计算题") {
      cond += " AND kind NOT IN ('choice','material')";
    }
    if (type_name) {
      std::string rest;
      for (std::size_t pos = 0;;) {
        std::size_t hit = label.find("题", pos);
        rest.append(label, pos, hit == std::string::npos ? std::string::npos : hit - pos);
        if (hit == std::string::npos) break;
        pos = hit + std::string_view("题").size();
      }
      if (!rest.empty()) {
        cond += " AND qtype LIKE ? ESCAPE '\\'";
        group.bind("%" + like_escape(rest) + "%");
      }
    }
    cond += ")";
    group.append(first ? "" : " OR ").append(cond);
    first = false;
  }
  sql.append(" AND (").append(group.sql).append(")");
  for (auto& v : group.values) sql.bind(std::move(v));
}

void push_float_bound(SqlBuilder& sql, const std::optional<double>& v, std::string_view cond) {
  if (!v) return;
  if (std::isfinite(*v)) sql.append(cond).bind(*v);
  else sql.append(kAlwaysFalse);
}

void push_accuracy_bound(SqlBuilder& sql, const std::optional<std::int64_t>& v, std::string_view cond) {
  if (!v) return;
  if (*v >= 0 && *v <= 100) sql.append(cond).bind(static_cast<double>(*v) / 100.0);
  else sql.append(kAlwaysFalse);
}

// Names matched as whole elements of an encoded list column, any or all of them.
void push_list_names(SqlBuilder& sql, const std::vector<std::string>& names, bool any, std::string_view column_like) {
  if (any) {
    bool kept = false;
    for (const auto& n : names) {
      if (n.empty()) continue;
      sql.append(kept ? " OR " : " AND (").append(column_like).bind(tag_like_pattern(n));
      kept = true;
    }
    sql.append(kept ? ")" : kAlwaysFalse);
  } else {
    for (const auto& n : names) {
      if (n.empty()) sql.append(kAlwaysFalse);
      else sql.append(" AND ").append(column_like).bind(tag_like_pattern(n));
    }
  }
}

bool has_stats_filter(const BrowseQuery& q) {
  return q.year || q.score || q.difficulty_min || q.difficulty_max || q.year_min || q.year_max || q.score_min ||
         q.score_max || q.accuracy_min || q.accuracy_max || q.has_answer || q.has_analysis || q.has_image ||
         q.has_table || q.has_media || q.source || q.knowledge_point || !q.knowledge_points.empty();
}

void push_stats(SqlBuilder& sql, const BrowseQuery& q) {
  sql.append(" AND (questions.qid, questions.src_file) IN (SELECT docs.qid, docs.src_file FROM docs WHERE 1=1");
  if (q.year) sql.append(" AND docs.year=?").bind(*q.year);
  push_float_bound(sql, q.score, " AND docs.score=?");

  auto in_range = [](std::int64_t d) { return d >= 0 && d <= 100; };
  bool min_ok = q.difficulty_min && in_range(*q.difficulty_min);
  bool max_ok = q.difficulty_max && in_range(*q.difficulty_max);
  if (min_ok) sql.append(" AND docs.difficulty>=?").bind(*q.difficulty_min);
  if (max_ok) sql.append(" AND docs.difficulty<=?").bind(*q.difficulty_max);
  if ((q.difficulty_min && !min_ok) || (q.difficulty_max && !max_ok) ||
      (min_ok && max_ok && *q.difficulty_min > *q.difficulty_max))
    sql.append(kAlwaysFalse);

  if (q.year_min) sql.append(" AND docs.year>=?").bind(*q.year_min);
  if (q.year_max) sql.append(" AND docs.year<=?").bind(*q.year_max);
  push_float_bound(sql, q.score_min, " AND docs.score>=?");
  push_float_bound(sql, q.score_max, " AND docs.score<=?");
  push_accuracy_bound(sql, q.accuracy_min, " AND docs.p_value>=?");
  push_accuracy_bound(sql, q.accuracy_max, " AND docs.p_value<=?");

  const std::pair<const std::optional<bool>*, std::int64_t> flags[] = {
      {&q.has_answer, 1}, {&q.has_analysis, 2}, {&q.has_image, 4}, {&q.has_table, 8}, {&q.has_media, 16}};
  for (const auto& [flag, bit] : flags) {
    if (!*flag) continue;
    sql.append(**flag ? " AND (docs.content_flags & ?)<>0" : " AND (docs.content_flags & ?)=0").bind(bit);
  }

  auto push_contains = [&](const std::optional<std::string>& v, std::string_view cond) {
    if (!v) return;
    std::string t = trimmed(*v);
    if (t.empty()) sql.append(kAlwaysFalse);
    else sql.append(cond).bind("%" + like_escape(t) + "%");
  };
  push_contains(q.source, " AND docs.source LIKE ? ESCAPE '\\'");
  push_contains(q.knowledge_point, " AND docs.points LIKE ? ESCAPE '\\'");

  if (!q.knowledge_points.empty()) {
    std::vector<std::string> names;
    for (const auto& p : q.knowledge_points) names.push_back(trimmed(p));
    push_list_names(sql, names, q.knowledge_point_mode == "any", "docs.points LIKE ? ESCAPE '\\'");
  }
  sql.append(")");
}

void push_tags(SqlBuilder& sql, const BrowseQuery& q) {
  if (q.tags.empty()) return;
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& t : q.tags) {
    std::string name = trimmed(t);
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  push_list_names(sql, names, q.tag_mode == "any", "tags LIKE ? ESCAPE '\\'");
}

bool takes_trigram(const std::string& term) { return all_alphanumeric(term) && scalars(term).size() >= 3; }

// Rows whose text has the term as a phrase of the trigram table: a superset
// of the rows whose text contains it (that table folds case at least as LIKE
// does), for a term of three characters or more.
constexpr std::string_view kTrigramRows = "rowid IN (SELECT rowid FROM questions WHERE questions MATCH ?)";

// The rows of files that are not tombstoned. The first test is computed once
// per statement: with no tombstone at all, no row's file is looked up.
constexpr std::string_view kLiveRows =
    "(NOT EXISTS (SELECT 1 FROM files WHERE tombstoned=1) OR src_file NOT IN (SELECT path FROM files WHERE "
    "tombstoned=1))";

// Rows whose segmented text matches a bound expression, by their keys.
constexpr std::string_view kSegmentedRows =
    "(qid, src_file) IN (SELECT c0, c2 FROM questions_jieba_content INDEXED BY questions_jieba_content_keys "
    "WHERE id IN (SELECT rowid FROM questions_jieba WHERE questions_jieba MATCH ?))";

std::string trigram_phrase(std::string_view term) {
  std::string out = "\"";
  for (char c : term) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A substring condition in the lookup form. A two-character term is exactly
// one character pair, which the pair table holds as LIKE compares it; a
// longer one takes its candidates from the trigram table and LIKE decides.
// Returns whether the condition names the rows it can hold.
bool push_like(SqlBuilder& sql, const std::string& term, Form form) {
  const std::size_t length = scalars(term).size();
  if (length == 2 && form == Form::lookup) {
    sql.append(" AND ").append(lookup::kGramRows).bind(*lookup::gram_match(term));
    return true;
  }
  const bool candidates = length >= 3 && form != Form::specified;
  if (candidates) sql.append(" AND ").append(kTrigramRows).bind(trigram_phrase(term));
  push_like_and(sql, term);
  return candidates;
}

// Whether a segmented match expression has a hit in the subject (or anywhere).
using TermProbe =
    std::function<Result<bool, Error>(const std::string& match, const std::optional<std::string>& subject)>;

// How a term's condition went in: through the trigram table (which can
// rank), and as a condition that names the rows it can hold (a set of
// rowids, which the statement then looks up instead of reading rows).
struct TermPath {
  bool trigram = false;
  bool candidates = false;
};

Result<TermPath, Error> push_term(SqlBuilder& sql, const std::string& term, const BrowseQuery& q,
                                  const TermProbe& probe, const RowSets& rows, Form form) {
  auto chars = scalars(term);
  bool any_cjk = false;
  for (char32_t c : chars) any_cjk = any_cjk || is_cjk(c);
  if (takes_trigram(term)) {
    if (form == Form::specified) sql.append(" AND questions MATCH ?");
    else sql.append(" AND rowid IN (SELECT rowid FROM questions WHERE questions MATCH ?)");
    sql.bind("\"" + term + "\"");
    return TermPath{.trigram = true, .candidates = form != Form::specified};
  }
  auto like = [&] { return TermPath{.candidates = push_like(sql, term, form)}; };
  if (chars.size() < 2 || !any_cjk) return like();

  std::string cleaned = term;
  for (char& c : cleaned)
    if (std::string_view("\"'()*+-:\\^").find(c) != std::string_view::npos) c = ' ';
  cleaned = trimmed(cleaned);
  std::vector<std::string> tokens;
  if (!cleaned.empty()) {
    std::vector<std::string_view> words;
    jieba_seg::cut_for_search(cleaned, words);
    std::set<std::string> seen;
    for (auto w : words) {
      std::string t = trimmed(w);
      if (!t.empty() && seen.insert(t).second) tokens.push_back(std::move(t));
    }
  }
  if (tokens.empty()) return like();
  std::string match;
  for (const auto& t : tokens) {
    if (!match.empty()) match += " AND ";
    match += "\"" + t + "\"";
  }
  if (!TRY(probe(match, q.subject))) return like();
  LikeCond c = like_cond(term);
  if (form == Form::specified) {
    sql.append(" AND ((qid, src_file) IN (SELECT qid, src_file FROM questions_jieba WHERE questions_jieba MATCH ?) OR ")
        .append(c.fragment)
        .append(")")
        .bind(match);
  } else if (chars.size() == 2 && form == Form::lookup) {
    // A row the pair table holds contains the term: both sets in one array.
    if (!rows) return fail(Error::text("no row sets for the lookup form"));
    sql.append(" AND ").append(lookup::kSegmentedByRow).bind(TRY(rows(match, lookup::gram_match(term)))).bind(match);
    return TermPath{};
  } else {
    // The candidates are tested before the text is read: one expression, so
    // that the planner cannot take the LIKE first.
    if (form == Form::lookup) {
      if (!rows) return fail(Error::text("no row sets for the lookup form"));
      sql.append(" AND (").append(lookup::kSegmentedByRow).bind(TRY(rows(match, std::nullopt))).bind(match);
    } else {
      sql.append(" AND (").append(kSegmentedRows).bind(match);
    }
    sql.append(" OR ");
    if (chars.size() >= 3) {
      sql.append("CASE WHEN ").append(kTrigramRows).append(" THEN ").append(c.fragment).append(" ELSE 0 END)");
      sql.bind(trigram_phrase(term));
    } else {
      sql.append(c.fragment).append(")");
    }
  }
  sql.bind(c.value).bind(c.value);
  return TermPath{};
}

std::string docs_order(std::string_view column) {
  std::string sub = fmt::format(
      "(SELECT {} FROM docs WHERE docs.qid = questions.qid AND docs.src_file = questions.src_file)", column);
  return fmt::format(" ORDER BY {} IS NULL, {} DESC, questions.rowid", sub, sub);
}

}  // namespace

std::vector<std::string> split_terms(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < query.size();) {
    auto d = utf8::decode(query, i);
    if (utf8::is_white_space(d.scalar)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(query.substr(i, d.length));
    }
    i += d.length;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

SqlBuilder segmented_probe_sql(std::string_view match_expr, const std::optional<std::string>& subject) {
  SqlBuilder sql;
  sql.append("SELECT EXISTS(SELECT 1 FROM questions_jieba WHERE questions_jieba MATCH ?").bind(std::string(match_expr));
  if (subject) sql.append(" AND subject=?").bind(*subject);
  sql.append(" AND ").append(kTombstoneCondition).append(")");
  return sql;
}

namespace {

// The rows a request covers: its subject (or the subjects asked for at
// once) and the live ones.
void push_scope(SqlBuilder& sql, const BrowseQuery& q, Form form, const std::vector<std::string>* subjects) {
  if (subjects) {
    sql.append(" AND subject IN (");
    push_placeholders(sql, *subjects);
    sql.append(")");
  } else {
    push_subject_filter(sql, q.subject);
  }
  if (form == Form::specified) push_exclude_tombstoned(sql);
  else sql.append(" AND ").append(kLiveRows);
}

// The selection the sidebar made: a tag, the trash, a folder, or rows
// without tags or chapter.
void push_selection(SqlBuilder& sql, const BrowseQuery& q) {
  const std::string& kind = q.sel_kind;
  if (kind == "tag") {
    sql.append(" AND tags LIKE ? ESCAPE '\\'").bind(tag_like_pattern(q.sel_value.value_or("")));
  } else if (kind == "trash") {
    if (q.exclude_ids.empty()) {
      sql.append(kAlwaysFalse);
    } else {
      sql.append(" AND qid IN (");
      push_placeholders(sql, q.exclude_ids);
      sql.append(")");
    }
  } else if (kind == "folder") {
    if (q.folder_id) sql.append(" AND qid IN (SELECT qid FROM folder_members WHERE folder_id=?)").bind(*q.folder_id);
    else sql.append(kAlwaysFalse);
  } else if (kind == "chapter") {
    sql.append(kAlwaysFalse);
  } else if (kind == "untagged") {
    sql.append(" AND tags=''");
  } else if (kind == "unchaptered") {
    sql.append(" AND chapter=''");
  }
}

// The filters: types, chapter, statistics and tags.
void push_filters(SqlBuilder& sql, const BrowseQuery& q) {
  if (q.type_filter) push_type_group(sql, {*q.type_filter});
  push_type_group(sql, q.types);
  if (q.chapter) {
    std::string c = trimmed(*q.chapter);
    if (c.empty()) sql.append(kAlwaysFalse);
    else sql.append(" AND chapter=?").bind(std::move(c));
  }
  if (has_stats_filter(q)) push_stats(sql, q);
  push_tags(sql, q);
  for (const auto& t : q.exclude_tags) {
    std::string name = trimmed(t);
    if (!name.empty()) sql.append(" AND tags NOT LIKE ? ESCAPE '\\'").bind(tag_like_pattern(name));
  }
}

// Every term's condition; whether any went through the trigram table, and
// whether any names the rows it can hold.
Result<TermPath, Error> push_terms(SqlBuilder& sql, const std::vector<std::string>& terms, const BrowseQuery& q,
                                   const TermProbe& probe, const RowSets& rows, Form form) {
  TermPath any;
  for (const auto& term : terms) {
    const TermPath path = TRY(push_term(sql, term, q, probe, rows, form));
    any.trigram = any.trigram || path.trigram;
    any.candidates = any.candidates || path.candidates;
  }
  return any;
}

// The lookup forms' rows, put in at `at` once the conditions are known: the
// stored columns under their own names, read through an index that holds
// them all; the text columns only where a condition needs them. A chapter
// or a subject asked for leads to the index that holds its rows together in
// row order, so that only those are read; a term's rowids are looked up
// within that range. Rows of several subjects with a term's rowids are
// looked up by rowid alone.
void insert_lookup_rows(SqlBuilder& sql, std::size_t at, const BrowseQuery& q,
                        const std::vector<std::string>* subjects, bool candidates) {
  const bool chapter = (q.chapter && !trimmed(*q.chapter).empty()) || q.sel_kind == "unchaptered";
  const std::string_view index = chapter                               ? "questions_content_by_chapter"
                                 : subjects && !candidates             ? "questions_content_by_subject"
                                 : !subjects && q.subject.has_value() ? "questions_content_by_subject"
                                                                       : "questions_content_keys";
  sql.sql.insert(at, fmt::format("(SELECT id AS rowid, c0 AS qid, c1 AS subject, c2 AS qtype, c3 AS kind, c4 "
                                 "AS choice_arity, c5 AS chapter, c6 AS tags, c7 AS src_file, c8 AS body, c9 "
                                 "AS search_meta FROM questions_content INDEXED BY {}) AS questions",
                                 index));
}

// The order the request asks for, then its limit.
void push_order_and_limit(SqlBuilder& sql, const BrowseQuery& q, bool trigram) {
  if (q.sel_kind == "random") {
    std::int64_t seed = q.seed.value_or(0) % 1000000;
    if (seed < 0) seed += 1000000;
    sql.append(" ORDER BY ((rowid + ?) * 1103515245) % 2147483647").bind(seed);
  } else if (q.sort == "relevance" && trigram) {
    sql.append(" ORDER BY bm25(questions)");
  } else if (q.sort == "p_value" || q.sort == "accuracy") {
    sql.append(docs_order("p_value"));
  } else if (q.sort == "difficulty") {
    sql.append(docs_order("difficulty"));
  } else if (q.sort == "time") {
    sql.append(
        " ORDER BY COALESCE((SELECT mtime FROM files WHERE files.path = questions.src_file), 0) DESC, "
        "questions.rowid");
  } else {
    sql.append(" ORDER BY rowid");
  }
  if (q.limit) {
    // SQLite reads a literal above the signed 64-bit range as a float and
    // refuses it as a limit; no library holds that many rows anyway.
    std::uint64_t limit = std::min<std::uint64_t>(*q.limit, std::numeric_limits<std::int64_t>::max());
    sql.append(fmt::format(" LIMIT {}", limit));
  }
}

// The statement of a request; with `subjects`, the request over all of those
// subjects at once instead of its own subject, each row with its subject.
Result<SqlBuilder, Error> compose(const BrowseQuery& q, const TermProbe& probe, const RowSets& rows, Form form,
                                  const std::vector<std::string>* subjects) {
  auto terms = split_terms(q.query.value_or(""));
  if (form != Form::specified && q.sel_kind != "random" && q.sort == "relevance" &&
      std::any_of(terms.begin(), terms.end(), takes_trigram))
    form = Form::specified;
  SqlBuilder sql;
  sql.append(subjects ? "SELECT qid, subject FROM " : "SELECT qid FROM ");
  // The lookup form's rows go in here once the conditions are known; they
  // bind no value.
  const std::size_t rows_at = sql.sql.size();
  sql.append(form == Form::specified ? "questions WHERE 1=1" : " WHERE 1=1");
  push_scope(sql, q, form, subjects);
  push_selection(sql, q);
  push_filters(sql, q);
  const TermPath terms_path = TRY(push_terms(sql, terms, q, probe, rows, form));
  if (form != Form::specified) insert_lookup_rows(sql, rows_at, q, subjects, terms_path.candidates);
  if (q.sel_kind != "trash") push_not_in(sql, q.exclude_ids);
  push_order_and_limit(sql, q, terms_path.trigram);
  return sql;
}

}  // namespace

Result<SqlBuilder, Error> browse_sql(const BrowseQuery& q, const Probe& probe, Form form, const RowSets& rows) {
  TermProbe by_term = [&](const std::string& match, const std::optional<std::string>& subject) {
    return probe(segmented_probe_sql(match, subject));
  };
  return compose(q, by_term, rows, form, nullptr);
}

RowSets row_sets(sqlite::Connection& conn) {
  return [&conn](const std::string& match, const std::optional<std::string>& pairs) {
    return lookup::segmented_rows(conn, match, pairs);
  };
}

}  // namespace lorvix::index::browse

namespace lorvix::index {
namespace {

Result<bool, Error> run_probe(sqlite::Connection& conn, const SqlBuilder& probe) {
  bool found = false;
  TRY(for_each_row(conn, probe, [&](sqlite::Statement& s) { found = s.column_int64(0) != 0; }, Cache::skip));
  return found;
}

// The statements of one request read one state of the database: the row
// sets, probes and the main statement are not parted by another writer's
// commit. Inside the caller's transaction that one holds.
Result<std::optional<sqlite::Transaction>, Error> one_read(sqlite::Connection& conn) {
  if (conn.in_transaction()) return std::optional<sqlite::Transaction>();
  return std::optional<sqlite::Transaction>(TRY(db(conn.transaction())));
}

}  // namespace

Result<std::vector<std::string>, Error> browse::run_browse(Index& idx, const browse::BrowseQuery& q,
                                                           browse::Form form) {
  sqlite::Connection& conn = idx.conn();
  auto read = TRY(one_read(conn));
  // Composed per query: kept out of the statement cache, which would grow
  // with every new combination of filters.
  browse::Probe probe = [&conn](const SqlBuilder& p) { return run_probe(conn, p); };
  if (form == browse::Form::lookup && !lookup::in_step(conn)) form = browse::Form::lookup_indexes_only;
  auto built = browse::browse_sql(q, probe, form, browse::row_sets(conn));
  if (!built && form != browse::Form::specified) return run_browse(idx, q, browse::Form::specified);
  SqlBuilder sql = TRY(std::move(built));
  std::vector<std::string> ids;
  auto r = for_each_row(conn, sql, [&](sqlite::Statement& s) { ids.push_back(s.column_text(0)); }, Cache::skip);
  if (!r && form != browse::Form::specified) return run_browse(idx, q, browse::Form::specified);
  TRY(std::move(r));
  return ids;
}

Result<std::vector<std::vector<std::string>>, Error> browse::browse_per_subject(
    Index& idx, const browse::BrowseQuery& q, const std::vector<std::string>& subjects) {
  auto one_by_one = [&]() -> Result<std::vector<std::vector<std::string>>, Error> {
    std::vector<std::vector<std::string>> out;
    for (const auto& name : subjects) {
      browse::BrowseQuery narrowed = q;
      narrowed.subject = name;
      out.push_back(TRY(idx.browse(narrowed)));
    }
    return out;
  };
  // Rows of several subjects come out of one statement in the order of each
  // subject's own only where that order is total and nothing is cut off.
  if (q.limit || q.sel_kind == "random" || q.sort == "relevance" || subjects.size() < 2) return one_by_one();

  sqlite::Connection& conn = idx.conn();
  auto read = TRY(one_read(conn));
  browse::Form form = lookup::in_step(conn) ? browse::Form::lookup : browse::Form::lookup_indexes_only;
  // The probes decide the groups; the row sets are wanted only by the
  // statements of the groups, where subjects share each term's sets.
  browse::RowSets no_rows = [](const std::string&, const std::optional<std::string>&) {
    return Result<std::vector<std::uint8_t>, Error>(std::vector<std::uint8_t>{});
  };
  std::map<std::pair<std::string, std::optional<std::string>>, std::vector<std::uint8_t>> sets;
  browse::RowSets shared_rows =
      [&](const std::string& match,
          const std::optional<std::string>& pairs) -> Result<std::vector<std::uint8_t>, Error> {
    auto key = std::pair(match, pairs);
    auto found = sets.find(key);
    if (found == sets.end()) found = sets.emplace(key, TRY(lookup::segmented_rows(conn, match, pairs))).first;
    return found->second;
  };
  // A request narrowed to one subject differs from the same request narrowed
  // to another only in the answers of its probes: subjects with the same
  // answers share one statement.
  std::map<std::vector<bool>, std::vector<std::string>> groups;
  for (const auto& name : subjects) {
    browse::BrowseQuery narrowed = q;
    narrowed.subject = name;
    std::vector<bool> answers;
    browse::TermProbe probe = [&](const std::string& match,
                                  const std::optional<std::string>& subject) -> Result<bool, Error> {
      const bool found = TRY(run_probe(conn, browse::segmented_probe_sql(match, subject)));
      answers.push_back(found);
      return found;
    };
    if (!browse::compose(narrowed, probe, no_rows, form, nullptr)) return one_by_one();
    auto& names = groups[answers];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }

  std::map<std::string, std::vector<std::string>> by_subject;
  for (const auto& [answers, names] : groups) {
    std::size_t next = 0;
    browse::TermProbe replay = [&](const std::string&, const std::optional<std::string>&) -> Result<bool, Error> {
      if (next >= answers.size()) return fail(Error::text("probe answers out of step"));
      return static_cast<bool>(answers[next++]);
    };
    auto sql = browse::compose(q, replay, shared_rows, form, &names);
    if (!sql) return one_by_one();
    auto r = for_each_row(
        conn, *sql, [&](sqlite::Statement& s) { by_subject[s.column_text(1)].push_back(s.column_text(0)); },
        Cache::skip);
    if (!r) return one_by_one();
  }
  std::vector<std::vector<std::string>> out;
  for (const auto& name : subjects) {
    auto found = by_subject.find(name);
    out.push_back(found == by_subject.end() ? std::vector<std::string>{} : found->second);
  }
  return out;
}

Result<std::vector<std::string>, Error> Index::browse(const browse::BrowseQuery& q) {
  return browse::run_browse(*this, q, browse::Form::lookup);
}

}  // namespace lorvix::index
