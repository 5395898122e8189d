// Duplicate lookups and the embedding cache on the index connection.
#include "app/index/duplicates.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "app/index/query_fragments.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"

namespace lorvix::index {

namespace {

std::string with_live(std::string_view sql) { return fmt::format("{} AND {}", sql, kTombstoneCondition); }

std::vector<std::uint8_t> to_blob(const std::vector<float>& v) { return dedup::embeddings_to_blob(v); }

Result<void, Error> put_row(sqlite::Connection& conn, const CachedEmbedding& row) {
  auto stmt = TRY(db(conn.prepare(
      "INSERT OR REPLACE INTO question_embeddings (qid, provider_ident, model, body_hash, embedding, dim) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")));
  auto blob = to_blob(row.embedding);
  TRY(db(stmt.bind_all(row.qid, row.provider_ident, row.model, row.body_hash)));
  TRY(db(stmt.bind(5, std::span<const std::uint8_t>(blob))));
  TRY(db(stmt.bind(6, static_cast<std::int64_t>(row.embedding.size()))));
  return db(stmt.run());
}

bool white_only(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = utf8::decode(s, pos);
    if (!utf8::is_white_space(d.scalar)) return false;
    pos += d.length;
  }
  return true;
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
  std::map<std::string, std::string> out;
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

Result<std::optional<std::vector<float>>, Error> get_cached_embedding(Index& idx, std::string_view qid,
                                                                      std::string_view provider_ident,
                                                                      std::string_view model,
                                                                      std::string_view body_hash) {
  auto stmt = TRY(db(idx.conn().prepare(
      "SELECT embedding, dim FROM question_embeddings WHERE qid=?1 AND provider_ident=?2 AND model=?3 AND "
      "body_hash=?4")));
  TRY(db(stmt.bind_all(qid, provider_ident, model, body_hash)));
  if (TRY(db(stmt.step())) == sqlite::Step::done) return std::optional<std::vector<float>>{};
  if (stmt.column_type(0) != sqlite::ColumnType::blob) return fail(Error::text("embedding 列不是 BLOB"));
  if (stmt.column_type(1) != sqlite::ColumnType::integer || stmt.column_int64(1) < 0)
    return fail(Error::text("embedding dim 不是非负整数"));
  auto dim = static_cast<std::uint64_t>(stmt.column_int64(1));
  auto blob = stmt.column_blob(0);
  // The expected size in 128 bits: a damaged dim must not wrap around to the blob's size.
  const unsigned __int128 expected = static_cast<unsigned __int128>(dim) * 4;
  if (blob.size() != expected)
    return fail(Error::text(
        fmt::format("embedding BLOB 字节数不匹配：期望 {}（dim={} * 4），实际 {}", expected, dim, blob.size())));
  std::vector<float> out(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    std::uint32_t bits = std::uint32_t(blob[4 * i]) | std::uint32_t(blob[4 * i + 1]) << 8 |
                         std::uint32_t(blob[4 * i + 2]) << 16 | std::uint32_t(blob[4 * i + 3]) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return std::optional<std::vector<float>>(std::move(out));
}

Result<void, Error> put_cached_embedding(Index& idx, const CachedEmbedding& row) { return put_row(idx.conn(), row); }

Result<void, Error> put_cached_embeddings(Index& idx, std::span<const CachedEmbedding> rows) {
  auto tx = TRY(db(idx.conn().transaction(/*immediate=*/true)));
  for (const auto& row : rows) TRY(put_row(idx.conn(), row));
  return db(tx.commit());
}

std::vector<std::string> near_duplicate_terms(std::string_view text) {
  std::size_t n = 0;  // characters
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += utf8::decode(text, pos).length;
  std::vector<std::string> terms;
  if (n < 3) return terms;
  const std::size_t step = std::max<std::size_t>(1, n / kNearTerms);
  // One walk to the sampled positions, which only grow.
  std::size_t pos = 0, index = 0;
  for (std::size_t at = 0; at + 3 <= n && terms.size() < kNearTerms; at += step) {
    for (; index < at; ++index) pos += utf8::decode(text, pos).length;
    std::size_t end = pos;
    for (int k = 0; k < 3; ++k) end += utf8::decode(text, end).length;
    std::string term(text.substr(pos, end - pos));
    if (white_only(term)) continue;
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

NearDuplicateCache::Facts& NearDuplicateCache::facts_of(const std::string& body) {
  if (const auto it = bodies_.find(body); it != bodies_.end()) return it->second;
  if (bodies_.size() >= kMaxBodies && body == uncached_body_) return uncached_;
  Facts facts{.numbers = dedup::number_fingerprint_normalized(dedup::normalize_for_dedup(body)), .keys = {}};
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
  if (!facts.keys) facts.keys = dedup::TrigramSet(dedup::normalize_for_dedup(body)).keys();
  return *facts.keys;
}

Result<std::vector<NearDuplicate>, Error> find_duplicates_for(Index& idx, std::string_view subject,
                                                              std::string_view text, std::string_view exclude_qid,
                                                              NearDuplicateCache* cache) {
  std::vector<NearDuplicate> out;
  auto terms = near_duplicate_terms(text);
  if (terms.empty()) return out;
  std::string match;
  for (const auto& term : terms) {
    if (!match.empty()) match += " OR ";
    match += '"';
    for (char c : term) {
      if (c == '"') match += '"';
      match += c;
    }
    match += '"';
  }
  auto stmt = TRY(db(idx.conn().prepare(
      with_live("SELECT qid, body FROM questions WHERE subject=?1 AND body MATCH ?2 AND qid<>?3") +
      " ORDER BY rank LIMIT ?4")));
  TRY(db(stmt.bind_all(subject, match, exclude_qid, kNearCandidates)));

  NearDuplicateCache own;
  NearDuplicateCache& bodies = cache != nullptr ? *cache : own;
  // The candidate's side only once a row is kept, and its trigrams only once
  // a row's numbers match: a long text mostly matches no row's numbers.
  std::optional<std::string> normalized, numbers;
  std::optional<dedup::TrigramSet> mine;
  std::map<std::string, double> best;
  for (std::size_t rows = 0; TRY(db(stmt.step())) == sqlite::Step::row && rows < kNearRowsCompared; ++rows) {
    const std::string raw = stmt.column_text(1);
    if (!numbers) {
      normalized = dedup::normalize_for_dedup(text);
      numbers = dedup::number_fingerprint_normalized(*normalized);
    }
    if (bodies.numbers_of(raw) != *numbers) continue;
    if (!mine) mine.emplace(*normalized);
    if (mine->size() == 0) continue;
    const std::span<const std::uint64_t> theirs = bodies.keys_of(raw);
    if (theirs.empty()) continue;
    const std::size_t common = mine->common_count(theirs);
    double score = double(common) / double(mine->size() + theirs.size() - common);
    if (score < kNearThreshold) continue;
    auto [it, fresh] = best.try_emplace(stmt.column_text(0), score);
    if (!fresh) it->second = std::max(it->second, score);
  }
  for (auto& [qid, score] : best) out.push_back({qid, score});
  // `best` is ordered by id, so a stable sort by score keeps ties in id order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (out.size() > kNearResults) out.resize(kNearResults);
  return out;
}

}  // namespace lorvix::index
