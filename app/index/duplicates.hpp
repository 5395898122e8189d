// Duplicate questions in the index: exact matches by the stored content hash,
// near-duplicates by character-trigram overlap within a subject, and the cache
// of embedding vectors the semantic check reads before asking a provider.
// Every query leaves out questions whose source file is tombstoned.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::index {

struct ContentHashHit {
  std::string qid;
  std::string src_file;
  bool operator==(const ContentHashHit&) const = default;
};

struct NearDuplicate {
  std::string qid;
  double score = 0;
};

inline constexpr std::size_t kHashChunk = 500;
inline constexpr std::size_t kNearResults = 3;
inline constexpr double kNearThreshold = 0.75;

// A near-duplicate is of the text's subject and has the text's numbers, so
// every question is kept in docs_hashes under this scheme with the group of
// the two: a lookup reads the questions of its text's group and no other.
inline constexpr std::string_view kNearGroupScheme = "near_group";
// The group of a question of `subject` whose body has the number
// fingerprint `numbers` (dedup::number_fingerprint_normalized).
std::string near_group_of(std::string_view subject, std::string_view numbers);

// Live questions whose content hash equals `hash`, except `exclude_qid`
// (empty leaves nothing out), in the order the database yields them.
Result<std::vector<ContentHashHit>, Error> find_by_content_hash(Index& idx, std::string_view hash,
                                                                std::string_view exclude_qid);

// Content hash of each id that has a live row; ids without one are absent.
Result<std::map<std::string, std::string>, Error> content_hashes_for(Index& idx, const std::vector<std::string>& qids);

// The cached vector when a row matches all four keys.
Result<std::optional<std::vector<float>>, Error> get_cached_embedding(Index& idx, std::string_view qid,
                                                                      std::string_view provider_ident,
                                                                      std::string_view model,
                                                                      std::string_view body_hash);

struct CachedEmbedding {
  std::string qid;
  std::string provider_ident;
  std::string model;
  std::string body_hash;
  std::vector<float> embedding;
};

// Inserts or replaces the row of (qid, provider, model).
Result<void, Error> put_cached_embedding(Index& idx, const CachedEmbedding& row);
// The same for many rows in one BEGIN IMMEDIATE transaction, which takes the
// write lock before the first insert; at the first failure nothing is kept.
Result<void, Error> put_cached_embeddings(Index& idx, std::span<const CachedEmbedding> rows);

// What the lookups of one import share (the calls of one run, or of one
// batch): the candidates of one subject mostly draw the same library rows,
// and normalising a body costs more than reading it. Bodies are the keys of
// their facts, so a row changed in between is simply a new entry. A large
// group is read once into an index of its rows (and kept for the run: a
// question saved meanwhile into it is not among its rows).
class NearDuplicateCache {
 public:
  static constexpr std::size_t kMaxBodies = 4096;  // about 6 MB of 1.5 KB bodies, and their keys
  NearDuplicateCache();
  ~NearDuplicateCache();
  NearDuplicateCache(NearDuplicateCache&&) noexcept;
  NearDuplicateCache& operator=(NearDuplicateCache&&) noexcept;

  // The fingerprint of the normalised body.
  const std::string& numbers_of(const std::string& body);
  // The distinct trigram keys of the normalised body (after numbers_of for
  // the same body: only a body whose numbers matched needs them).
  std::span<const std::uint64_t> keys_of(const std::string& body);

  // The rows of a large group, found by their rarest trigrams.
  struct GroupView;
  // The view of the group `key` kept earlier, or none.
  const GroupView* view_of(const std::string& key) const;
  // Kept while the views hold fewer than kMaxViewedRows rows.
  static constexpr std::size_t kMaxViewedRows = 200'000;
  const GroupView& keep(std::string key, std::unique_ptr<GroupView> view);

 private:
  struct Facts {
    std::string numbers;
    std::optional<std::vector<std::uint64_t>> keys;
    std::string normalized;  // until the keys are made from it
  };
  Facts& facts_of(const std::string& body);

  std::unordered_map<std::string, Facts> bodies_;
  // The last body met once the cache was full.
  std::string uncached_body_;
  Facts uncached_;
  std::unordered_map<std::string, std::unique_ptr<GroupView>> views_;
  std::size_t viewed_rows_ = 0;
  std::unique_ptr<GroupView> uncached_view_;  // the last one met once the views were full
};

// Up to three questions of `subject` whose normalised body shares at least
// 75 % of its trigrams with `text` and has the same numbers, every one of
// them considered; best first, ties by id. A cache, when given, spares the
// normalisation of bodies seen by earlier calls and the reading of a large
// group again.
Result<std::vector<NearDuplicate>, Error> find_duplicates_for(Index& idx, std::string_view subject,
                                                              std::string_view text, std::string_view exclude_qid,
                                                              NearDuplicateCache* cache = nullptr);

}  // namespace lorvix::index
