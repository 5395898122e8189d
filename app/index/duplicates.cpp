// Duplicate lookups and the embedding cache on the index connection.
#include "app/index/duplicates.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/index/query_fragments.hpp"
#include "core/dedup.hpp"

namespace lorvix::index {

namespace {

// Plain text joining: `sql` must already have its WHERE clause, since the condition is hung on
// with AND, and anything that follows WHERE, such as a LIMIT, has to be appended to the result.
std::string with_live(std::string_view sql) { return fmt::format("{} AND {}", sql, kTombstoneCondition); }

std::vector<std::uint8_t> to_blob(const std::vector<float>& v) { return dedup::embeddings_to_blob(v); }

// Opens no transaction itself, so the single put and the batch put can share it: in the batch each
// row joins the transaction already open on `conn`.
Result<void, Error> put_row(sqlite::Connection& conn, const CachedEmbedding& row) {
  auto stmt = TRY(db(conn.prepare(
      "INSERT OR REPLACE INTO question_embeddings (qid, provider_ident, model, body_hash, embedding, dim) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")));
  // A named local, because the span bound below points into it and it has to live until run()
  // returns.
  auto blob = to_blob(row.embedding);
  TRY(db(stmt.bind_all(row.qid, row.provider_ident, row.model, row.body_hash)));
  TRY(db(stmt.bind(5, std::span<const std::uint8_t>(blob))));
  // The count of floats, not bytes: 1536 floats store dim 1536 beside 6144 bytes.
  // get_cached_embedding refuses a row where the two disagree.
  TRY(db(stmt.bind(6, static_cast<std::int64_t>(row.embedding.size()))));
  return db(stmt.run());
}

}  // namespace

Result<std::vector<ContentHashHit>, Error> find_by_content_hash(Index& idx, std::string_view hash,
                                                                std::string_view exclude_qid) {
  auto stmt = TRY(db(idx.conn().prepare(with_live("SELECT qid, src_file FROM docs WHERE content_hash=?1 AND qid<>?2"))));
  TRY(db(stmt.bind_all(hash, exclude_qid)));
  std::vector<ContentHashHit> out;
  while (TRY(db(stmt.step())) == sqlite::Step::row) out.push_back({stmt.column_text(0), stmt.column_text(1)});
  return out;
}

Result<std::map<std::string, std::string>, Error> content_hashes_for(Index& idx, const std::vector<std::string>& qids) {
  // Keyed by id, so an id repeated in `qids` just writes its entry again.
  std::map<std::string, std::string> out;
  // Bounds the parameters of one statement, as SQLite limits them: 1200 ids run as 500, 500 and
  // 200. With no ids the loop is skipped, so an empty IN list is not built.
  for (std::size_t start = 0; start < qids.size(); start += kHashChunk) {
    std::vector<std::string> chunk(qids.begin() + start, qids.begin() + std::min(qids.size(), start + kHashChunk));
    SqlBuilder q;
    q.append("SELECT qid, content_hash FROM docs WHERE qid IN (");
    push_placeholders(q, chunk);
    q.append(") AND ").append(kTombstoneCondition);
    auto stmt = TRY(db(idx.conn().prepare_uncached(q.sql)));
    TRY(db(q.bind_to(stmt)));
    while (TRY(db(stmt.step())) == sqlite::Step::row) out[stmt.column_text(0)] = stmt.column_text(1);
  }
  return out;
}

// A miss is an empty optional, while a damaged row is an error, so callers can tell "compute it"
// from "the cache is broken". The body hash is part of the match: once a question's text changes,
// its old vector no longer answers.
Result<std::optional<std::vector<float>>, Error> get_cached_embedding(Index& idx, std::string_view qid,
                                                                      std::string_view provider_ident,
                                                                      std::string_view model,
                                                                      std::string_view body_hash) {
  auto stmt = TRY(db(idx.conn().prepare(
      "SELECT embedding, dim FROM question_embeddings WHERE qid=?1 AND provider_ident=?2 AND model=?3 AND "
      "body_hash=?4")));
  TRY(db(stmt.bind_all(qid, provider_ident, model, body_hash)));
  if (TRY(db(stmt.step())) == sqlite::Step::done) return std::optional<std::vector<float>>{};
  // SQLite types values, not columns, so what the table declares proves nothing about this row.
  if (stmt.column_type(0) != sqlite::ColumnType::blob) return fail(Error::text("embedding 列不是 BLOB"));
  // Checked before the cast below, which would turn -1 into 2^64 - 1.
  if (stmt.column_type(1) != sqlite::ColumnType::integer || stmt.column_int64(1) < 0)
    return fail(Error::text("embedding dim 不是非负整数"));
  auto dim = static_cast<std::uint64_t>(stmt.column_int64(1));
  auto blob = stmt.column_blob(0);
  // The expected size in 128 bits: a damaged dim must not wrap around to the blob's size.
  const unsigned __int128 expected = static_cast<unsigned __int128>(dim) * 4;
  // In 64 bits a dim of 2^62 + 1 would give 4 and match a 4-byte blob. Past this check dim is
  // exactly a quarter of the blob's size, which bounds both the allocation and the reads in the
  // loop.
  if (blob.size() != expected)
    return fail(Error::text(
        fmt::format("embedding BLOB 字节数不匹配：期望 {}（dim={} * 4），实际 {}", expected, dim, blob.size())));
  std::vector<float> out(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    // Puts the little-endian bytes together by value, so the host's byte order does not matter: 00
    // 00 80 3F becomes 0x3F800000, which is 1.0f. Each byte is widened before its shift, as a
    // promoted signed int could not hold a high byte shifted by 24.
    std::uint32_t bits = std::uint32_t(blob[4 * i]) | std::uint32_t(blob[4 * i + 1]) << 8 |
                         std::uint32_t(blob[4 * i + 2]) << 16 | std::uint32_t(blob[4 * i + 3]) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return std::optional<std::vector<float>>(std::move(out));
}

Result<void, Error> put_cached_embedding(Index& idx, const CachedEmbedding& row) { return put_row(idx.conn(), row); }

Result<void, Error> put_cached_embeddings(Index& idx, std::span<const CachedEmbedding> rows) {
  auto tx = TRY(db(idx.conn().transaction(/*immediate=*/true)));
  // A failing row returns from here before the commit, leaving `tx` to its destructor.
  for (const auto& row : rows) TRY(put_row(idx.conn(), row));
  return db(tx.commit());
}

// Whatever fills docs_hashes must build its groups with this same function, or lookups find no
// rows. The separator keeps the parts of the key apart: without it "ab" + "1" and "a" + "b1" would
// be one key.
std::string near_group_of(std::string_view subject, std::string_view numbers) {
  std::string key(subject);
  key.push_back('\x1f');
  key += numbers;
  return dedup::content_hash(key);
}

// These members are defined outside the header because destroying a unique_ptr to GroupView needs
// the complete type, and the header just declares it.
NearDuplicateCache::NearDuplicateCache() = default;
NearDuplicateCache::~NearDuplicateCache() = default;
NearDuplicateCache::NearDuplicateCache(NearDuplicateCache&&) noexcept = default;
NearDuplicateCache& NearDuplicateCache::operator=(NearDuplicateCache&&) noexcept = default;

// Nothing is evicted: the first kMaxBodies bodies stay, and later ones take turns in a single
// spare slot. A reference into the map survives further inserts, but one to the spare slot holds
// the facts of another body as soon as one is asked for.
NearDuplicateCache::Facts& NearDuplicateCache::facts_of(const std::string& body) {
  if (const auto it = bodies_.find(body); it != bodies_.end()) return it->second;
  // Lets keys_of follow numbers_of for the same body without normalising it twice, even when the
  // map is full.
  if (bodies_.size() >= kMaxBodies && body == uncached_body_) return uncached_;
  std::string normalized = dedup::normalize_for_dedup(body);
  // Initialisers run in the order written, so the fingerprint is taken before `normalized` is
  // moved away.
  Facts facts{.numbers = dedup::number_fingerprint_normalized(normalized), .keys = {}, .normalized = std::move(normalized)};
  if (bodies_.size() >= kMaxBodies) {
    uncached_body_ = body;
    uncached_ = std::move(facts);
    return uncached_;
  }
  return bodies_.emplace(body, std::move(facts)).first->second;
}

const std::string& NearDuplicateCache::numbers_of(const std::string& body) { return facts_of(body).numbers; }

std::span<const std::uint64_t> NearDuplicateCache::keys_of(const std::string& body) {
  Facts& facts = facts_of(body);
  if (!facts.keys) {
    // An optional, so that a body without trigrams (an empty vector) differs from one whose keys
    // are not made yet. Once set, the normalised text is not read again.
    facts.keys = dedup::TrigramSet(facts.normalized).keys();
    facts.normalized = std::string();
  }
  return *facts.keys;
}

// A text within the threshold of a row shares with it at least
// ceil(0.75 |A|) of its |A| trigrams, and of the row's |B| at least
// ceil(0.75 |B|). Put both in one order (here: the rows of the group holding
// a trigram, roughly, then the trigram), and the first |A| - ceil(0.75 |A|)
// + 1 of the text's meet the first |B| - ceil(0.75 |B|) + 1 of the row's:
// the first trigram they share is among both. So each row is found by its
// first few trigrams alone, and a text looks up its own first few.
struct NearDuplicateCache::GroupView {
  struct Row {
    std::string qid;
    std::int64_t content_id = 0;  // of the row in questions_content
    std::uint32_t size = 0;       // its distinct trigrams
  };
  std::vector<Row> rows;
  std::vector<std::uint32_t> holding;  // rows per bucket of trigrams: the order
  std::vector<std::pair<std::uint32_t, std::uint32_t>> firsts;  // (trigram's bucket hash, row), sorted

  // The mask works as a modulo because holding.size() is a power of two, which view_of_rows sees
  // to. The bucket uses the low bits of the mix, tag() the upper 32.
  std::size_t bucket(std::uint64_t key) const { return static_cast<std::size_t>(mix(key) & (holding.size() - 1)); }
  static std::uint64_t mix(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return key;
  }
  // Two trigrams may share a tag. That merely brings in an extra candidate, which the full
  // comparison then scores.
  static std::uint32_t tag(std::uint64_t key) { return static_cast<std::uint32_t>(mix(key) >> 32); }
  // The first trigrams of a set in the group's order.
  std::vector<std::uint64_t> firsts_of(std::vector<std::uint64_t> keys) const {
    const std::size_t n = keys.size();
    // For 100 trigrams, 100 - 75 + 1 = 26; for a single one, 1 - 1 + 1 = 1. An empty set gives 1
    // as well, but then `first < n` fails and it comes back empty.
    const std::size_t first = n - static_cast<std::size_t>(std::ceil(kNearThreshold * static_cast<double>(n))) + 1;
    // Rarest first, which keeps the lists to walk short. Ties go by the key itself, so the order
    // is total and the same for rows and texts; the counts must therefore be final before the
    // first call.
    auto before = [&](std::uint64_t a, std::uint64_t b) {
      const std::uint32_t ha = holding[bucket(a)], hb = holding[bucket(b)];
      return ha != hb ? ha < hb : a < b;
    };
    if (first < n) {
      // A partition is enough: the caller needs to know which trigrams come first, not their order
      // among themselves.
      std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(first), keys.end(), before);
      keys.resize(first);
    }
    return keys;
  }
};

namespace {

// Groups up to this size are compared row by row on every lookup.
constexpr std::size_t kDirectRows = 64;

struct GroupRow {
  std::string qid;
  std::int64_t content_id = 0;
  std::string body;
};

// SQLite keeps the order of tables written with CROSS JOIN, so it starts from the group's hash.
// The subject is tested again on the row itself, and compare() tests the numbers, so a group value
// shared by chance yields no false match. Rows come in no set order.
Result<std::vector<GroupRow>, Error> group_rows(Index& idx, std::string_view group, std::string_view subject,
                                                std::size_t limit) {
  // In this order: the group first, however many questions its subject has.
  auto stmt = TRY(db(idx.conn().prepare(with_live(
      "SELECT q.c0, q.id, q.c8 FROM docs_hashes h CROSS JOIN docs d CROSS JOIN questions_content q "
      "WHERE h.scheme=?1 AND h.value=?2 AND d.qid=h.qid AND q.c0=d.qid AND q.c7=d.src_file AND q.c1=?3") +
      " LIMIT ?4")));
  TRY(db(stmt.bind_all(kNearGroupScheme, group, subject, static_cast<std::int64_t>(limit))));
  std::vector<GroupRow> rows;
  while (TRY(db(stmt.step())) == sqlite::Step::row)
    rows.push_back({stmt.column_text(0), stmt.column_int64(1), stmt.column_text(2)});
  return rows;
}

// Empty when the row is gone, which can happen because a kept view remembers ids from an earlier
// read.
Result<std::optional<std::string>, Error> body_of_row(Index& idx, std::int64_t content_id) {
  auto stmt = TRY(db(idx.conn().prepare("SELECT c8 FROM questions_content WHERE id=?1")));
  TRY(db(stmt.bind(1, content_id)));
  if (TRY(db(stmt.step())) != sqlite::Step::row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

std::unique_ptr<NearDuplicateCache::GroupView> view_of_rows(const std::vector<GroupRow>& rows) {
  auto view = std::make_unique<NearDuplicateCache::GroupView>();
  // A power of two with about 64 buckets a row, so that few trigrams share one: 100 rows ask for
  // 6400 and get 8192. The cap of 2^22 is reached at 65,536 rows and limits the table to 16 MiB.
  std::size_t buckets = 1024;
  while (buckets < rows.size() * 64 && buckets < (std::size_t{1} << 22)) buckets *= 2;
  view->holding.assign(buckets, 0);
  // Twice over the rows: the order needs every row's trigrams counted first.
  for (const GroupRow& row : rows) {
    const auto keys = dedup::TrigramSet(dedup::normalize_for_dedup(row.body)).keys();
    for (std::uint64_t key : keys) ++view->holding[view->bucket(key)];
    // Rows without trigrams are added too, so that a position here equals the position in `rows`,
    // which the second pass stores as `r`.
    view->rows.push_back({row.qid, row.content_id, static_cast<std::uint32_t>(keys.size())});
  }
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    // Worked out a second time, so that the trigram sets of the whole group need not be in memory
    // together.
    auto keys = dedup::TrigramSet(dedup::normalize_for_dedup(rows[r].body)).keys();
    if (keys.empty()) continue;
    for (std::uint64_t key : view->firsts_of(std::move(keys))) view->firsts.emplace_back(NearDuplicateCache::GroupView::tag(key), r);
  }
  // find_duplicates_for searches this by binary search on the tag.
  std::sort(view->firsts.begin(), view->firsts.end());
  return view;
}

}  // namespace

// Does not look at uncached_view_, so a group whose view did not fit is read again at its next
// lookup. The views live on the heap, so the pointer outlasts a rehash of the map.
const NearDuplicateCache::GroupView* NearDuplicateCache::view_of(const std::string& key) const {
  const auto it = views_.find(key);
  return it == views_.end() ? nullptr : it->second.get();
}

// Call it after view_of found nothing for `key`: replacing a kept view would count its rows twice.
// A view that did not fit lives until the next one that does not fit.
const NearDuplicateCache::GroupView& NearDuplicateCache::keep(std::string key, std::unique_ptr<GroupView> view) {
  const GroupView& kept = *view;
  // With 150,000 rows held, a view of 60,000 goes to the spare slot, yet a later one of 50,000 is
  // still kept.
  if (viewed_rows_ + view->rows.size() > kMaxViewedRows) {
    uncached_view_ = std::move(view);
    return kept;
  }
  // Counted before the move below, which leaves `view` null.
  viewed_rows_ += view->rows.size();
  views_[std::move(key)] = std::move(view);
  return kept;
}

Result<std::vector<NearDuplicate>, Error> find_duplicates_for(Index& idx, std::string_view subject,
                                                              std::string_view text, std::string_view exclude_qid,
                                                              NearDuplicateCache* cache) {
  std::vector<NearDuplicate> out;
  const std::string normalized = dedup::normalize_for_dedup(text);
  const std::string numbers = dedup::number_fingerprint_normalized(normalized);
  const std::string group = near_group_of(subject, numbers);
  // The text's trigrams only once a row is there to compare: most groups
  // hold no question of the library.
  std::optional<dedup::TrigramSet> trigrams;
  auto mine = [&]() -> const dedup::TrigramSet& {
    if (!trigrams) trigrams.emplace(normalized);
    return *trigrams;
  };

  // Without a shared cache this one serves the single call, and keeps a view built below alive
  // until the end.
  NearDuplicateCache own;
  NearDuplicateCache& bodies = cache != nullptr ? *cache : own;
  // One id can come up with several rows; its best score counts.
  std::map<std::string, double> best;
  auto compare = [&](const std::string& qid, const std::string& body) {
    // Cheapest tests first: trigrams of the row are made only if the numbers agree. A text without
    // trigrams matches nothing, which also keeps the division below from being 0 / 0.
    if (qid == exclude_qid || mine().size() == 0 || bodies.numbers_of(body) != numbers) return;
    const std::span<const std::uint64_t> theirs = bodies.keys_of(body);
    if (theirs.empty()) return;
    const std::size_t common = mine().common_count(theirs);
    // Shared trigrams over the union: sets of 40 and 44 with 36 in common give 36 / (40 + 44 - 36)
    // = 0.75, which just passes.
    const double score = double(common) / double(mine().size() + theirs.size() - common);
    if (score < kNearThreshold) return;
    auto [it, fresh] = best.try_emplace(qid, score);
    if (!fresh) it->second = std::max(it->second, score);
  };

  const NearDuplicateCache::GroupView* view = bodies.view_of(group);
  if (!view) {
    // One more row than a small group may hold tells a large one.
    auto rows = TRY(group_rows(idx, group, subject, kDirectRows + 1));
    if (rows.size() <= kDirectRows) {
      for (const GroupRow& row : rows) compare(row.qid, row.body);
    } else {
      // The first read stopped at 65 rows, so the whole group is read again for the view.
      rows = TRY(group_rows(idx, group, subject, std::numeric_limits<std::int64_t>::max()));
      view = &bodies.keep(group, view_of_rows(rows));
    }
  }
  if (view && mine().size() > 0) {
    // Only a row within the threshold's sizes can reach it.
    const double n = static_cast<double>(mine().size());
    // For 40 trigrams the sizes run from 30 to 53. A row of 29 reaches at most 29 / 40, one of 54
    // at most 40 / 54, both below 0.75.
    const auto smallest = static_cast<std::uint32_t>(std::ceil(kNearThreshold * n));
    const auto largest = static_cast<std::uint32_t>(std::floor(n / kNearThreshold));
    std::vector<std::uint32_t> met;
    for (std::uint64_t key : view->firsts_of(mine().keys())) {
      const std::uint32_t tag = NearDuplicateCache::GroupView::tag(key);
      // Row 0 is the lowest partner a tag can have, so this lands on the first entry of the tag.
      auto at = std::lower_bound(view->firsts.begin(), view->firsts.end(), std::pair<std::uint32_t, std::uint32_t>{tag, 0});
      for (; at != view->firsts.end() && at->first == tag; ++at) {
        const auto& row = view->rows[at->second];
        if (row.size >= smallest && row.size <= largest) met.push_back(at->second);
      }
    }
    // A row is met once for each first trigram it shares with the text; without this its body
    // would be read and scored as often.
    std::sort(met.begin(), met.end());
    met.erase(std::unique(met.begin(), met.end()), met.end());
    // The view just names candidates. The score comes from the body as stored now, and a row that
    // is gone is skipped.
    for (std::uint32_t r : met)
      if (auto body = TRY(body_of_row(idx, view->rows[r].content_id))) compare(view->rows[r].qid, *body);
  }

  for (auto& [qid, score] : best) out.push_back({qid, score});
  // `best` is ordered by id, so a stable sort by score keeps ties in id order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  // Cut after sorting, so the three left are the best of all the matches.
  if (out.size() > kNearResults) out.resize(kNearResults);
  return out;
}

}  // namespace lorvix::index
