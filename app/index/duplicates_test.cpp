// Duplicate lookups on a real scanned library: exact hashes with and without
// the calling question, tombstoned files left out, chunked hash lookups, the
// embedding cache keys and blob check, and the near-duplicate ranking.
#include "app/index/duplicates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "app/index/scan_cmds.hpp"
#include "app/storage/library_folder.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/parser.hpp"

namespace lorvix::storage_test {
namespace {

using index::Index;

// Tests write their files with add(), then call open() to scan the folder into idx_, and only then
// query or tombstone. idx() dereferences the optional, so nothing that uses it may run before
// open().
class Duplicates : public LibraryFolder {
 protected:
  // The default subject is also the one expect_reference_answers() looks up.
  void add(std::string_view id, std::string_view body, std::string_view subject = "数学") {
    write_bytes(item(id), question(id, body, subject));
  }
  Index& idx() { return *idx_; }
  void open() {
    auto scanned = scan_cmds::build_index(root);
    ASSERT_TRUE(scanned) << scanned.error();
    idx_.emplace(std::move(scanned->index));
  }
  // Sets the flag in the database alone, so the file stays on disk. The path must be spelled as
  // the index stores it, relative to the library root.
  void tombstone(std::string_view id) {
    auto stmt = idx().conn().prepare("UPDATE files SET tombstoned=1 WHERE path=?1");
    ASSERT_TRUE(stmt->bind(1, fmt::format("items/{}.q/source.lrq", id)));
    ASSERT_TRUE(stmt->run());
  }
  // Recomputes the hash from the source text instead of reading it back, so a lookup is tested
  // against a value made outside the index. The part before the content is cut off first, which is
  // why questions with different ids and the same body share one hash.
  std::string body_hash(std::string_view id, std::string_view body) {
    // The index hashes the fragment, which is the source trimmed.
    const std::string text(utf8::trim(question(id, body)));
    return dedup::content_hash(parser::blank_comments(parser::content_after_meta(text)));
  }
  // The body as the index stored it: looked up again, it matches its own row with a score of 1.0.
  std::string indexed_body(std::string_view id) {
    auto stmt = idx().conn().prepare("SELECT body FROM questions WHERE qid=?1");
    EXPECT_TRUE(stmt->bind(1, id));
    EXPECT_EQ(*stmt->step(), sqlite::Step::row);
    return stmt->column_text(0);
  }
  // The rule in its obvious form over the rows: every live row of the
  // subject, normalised, with the same numbers, scored by its trigram list
  // and the text's as sets of texts.
  struct Row {
    std::string id, numbers;
    // A set, so a trigram repeated in the body counts once.
    std::set<std::string> trigrams;
  };
  // Keeps the order of `rows`, which reference() relies on for ties: callers list their rows by
  // ascending id. A row that was not indexed makes at() throw.
  std::vector<Row> reference_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::map<std::string, std::string> indexed;
    auto stmt = idx().conn().prepare("SELECT qid, body FROM questions");
    while (*stmt->step() == sqlite::Step::row) indexed[stmt->column_text(0)] = stmt->column_text(1);
    std::vector<Row> out;
    for (const auto& [id, body] : rows) {
      const std::string normalized = dedup::normalize_for_dedup(indexed.at(id));
      const auto listed = dedup::trigrams(normalized);
      out.push_back({id, dedup::number_fingerprint_normalized(normalized), {listed.begin(), listed.end()}});
    }
    return out;
  }
  // Scores by shared trigrams over the union of both sets. A text with 10 trigrams and a row with
  // 8, 6 of them common, give 6 / (10 + 8 - 6) = 0.5.
  static std::vector<index::NearDuplicate> reference(const std::vector<Row>& rows, std::string_view text) {
    const std::string normalized = dedup::normalize_for_dedup(text);
    const std::string numbers = dedup::number_fingerprint_normalized(normalized);
    const auto listed = dedup::trigrams(normalized);
    const std::set<std::string> mine(listed.begin(), listed.end());
    std::vector<index::NearDuplicate> out;
    for (const Row& row : rows) {
      // Different numbers rule a row out however similar the words are. A text without trigrams
      // matches nothing, and skipping it here also avoids 0/0 against an empty row.
      if (row.numbers != numbers || mine.empty()) continue;
      std::size_t shared = 0;
      // count() on a set is 0 or 1, so the sum is the size of the intersection.
      for (const auto& t : row.trigrams) shared += mine.count(t);
      const double score = double(shared) / double(mine.size() + row.trigrams.size() - shared);
      if (score >= index::kNearThreshold) out.push_back({row.id, score});
    }
    // Stability matters: equal scores stay in row order, which is id order in these tests.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    // Cut only after sorting, so the best rows are the ones kept.
    if (out.size() > index::kNearResults) out.resize(index::kNearResults);
    return out;
  }
  // The lookups of `texts` against the reference, alone and through one
  // cache; how many of the hits scored below 1.0.
  std::size_t expect_reference_answers(const std::vector<std::pair<std::string, std::string>>& rows,
                                       const std::vector<std::string>& texts) {
    const std::vector<Row> facts = reference_rows(rows);
    // Lives across all texts, so later lookups meet entries left by earlier ones.
    index::NearDuplicateCache cache;
    std::size_t partial = 0;
    for (const std::string& text : texts) {
      const auto want = reference(facts, text);
      // Counted from the reference, once per text, although each text is looked up twice below.
      partial += std::ranges::count_if(want, [](const auto& d) { return d.score < 1.0; });
      // The cast gives both list elements one type; a bare nullptr would leave the list's type
      // undeducible.
      for (index::NearDuplicateCache* shared : {static_cast<index::NearDuplicateCache*>(nullptr), &cache}) {
        const auto got = index::find_duplicates_for(idx(), "数学", text, "", shared);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed lookup is
        // recorded and then skipped.
        EXPECT_TRUE(got) << got.error();
        if (!got) continue;
        EXPECT_EQ(got->size(), want.size()) << text.substr(0, 200);
        // Bounded by the shorter list, so a size mismatch is reported above without reading past
        // an end.
        for (std::size_t i = 0; i < std::min(want.size(), got->size()); ++i) {
          EXPECT_EQ((*got)[i].qid, want[i].qid) << text.substr(0, 200);
          EXPECT_DOUBLE_EQ((*got)[i].score, want[i].score) << text.substr(0, 200);
        }
      }
    }
    return partial;
  }
  std::optional<Index> idx_;
};

// Holds no digits: n-5 below differs from it by an added 3, which is enough to keep the two apart.
const std::string kBody = "已知函数满足给定条件，求该函数在区间上的最大值与最小值，并说明理由。";

TEST_F(Duplicates, ExactHashesLeaveOutTheGivenIdAndTombstonedFiles) {
  add("q-a", kBody);
  add("q-b", kBody);
  add("q-c", kBody);
  add("q-d", "另一道题。");
  open();
  const std::string hash = body_hash("q-a", kBody);
  // Sorted because the first two checks are about which ids are found, not their order.
  auto ids = [](const std::vector<index::ContentHashHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.qid);
    std::sort(out.begin(), out.end());
    return out;
  };
  // An empty id excludes nothing.
  EXPECT_EQ(ids(*index::find_by_content_hash(idx(), hash, "")), (std::vector<std::string>{"q-a", "q-b", "q-c"}));
  EXPECT_EQ(ids(*index::find_by_content_hash(idx(), hash, "q-a")), (std::vector<std::string>{"q-b", "q-c"}));
  tombstone("q-c");
  auto hits = *index::find_by_content_hash(idx(), hash, "q-a");
  EXPECT_EQ(hits, (std::vector<index::ContentHashHit>{{"q-b", "items/q-b.q/source.lrq"}}));

  // 1001 ids with the real ones at positions 0, 500 and 1000: the start, the middle and the very
  // last entry, so a lookup that loses its final piece misses q-d.
  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) many.push_back(fmt::format("absent-{}", i));
  many[0] = "q-a";
  many[500] = "q-c";
  many[1000] = "q-d";
  auto map = *index::content_hashes_for(idx(), many);
  EXPECT_EQ(map.size(), 2u) << "q-c is tombstoned, the rest absent";
  EXPECT_EQ(map["q-a"], hash);
  EXPECT_TRUE(map.contains("q-d"));
  // No ids is a valid request with an empty answer, not an error.
  EXPECT_TRUE(index::content_hashes_for(idx(), {})->empty());
}

TEST_F(Duplicates, TheEmbeddingCacheMatchesOnAllFourKeys) {
  open();
  index::CachedEmbedding row{"q-a", "openai", "text-embedding-3-small", "h1", {1.5f, -2.0f, 0.25f}};
  ASSERT_TRUE(index::put_cached_embedding(idx(), row));
  // The first star unwraps the result, the second the optional inside it.
  EXPECT_EQ(**index::get_cached_embedding(idx(), "q-a", "openai", "text-embedding-3-small", "h1"), row.embedding);
  // A miss is a successful result holding no value. Damaged rows further down give an error
  // instead.
  EXPECT_FALSE(*index::get_cached_embedding(idx(), "q-a", "openai", "text-embedding-3-small", "h2"));
  EXPECT_FALSE(*index::get_cached_embedding(idx(), "q-a", "ollama", "text-embedding-3-small", "h1"));

  // A new vector for the same question, provider and model replaces the row.
  std::vector<index::CachedEmbedding> batch = {{"q-a", "openai", "text-embedding-3-small", "h2", {}},
                                               {"q-b", "openai", "text-embedding-3-small", "h9", {7.0f}}};
  ASSERT_TRUE(index::put_cached_embeddings(idx(), batch));
  // The content hash is no part of what identifies a row for replacement, so writing h2 removed
  // the h1 entry.
  EXPECT_FALSE(*index::get_cached_embedding(idx(), "q-a", "openai", "text-embedding-3-small", "h1"));
  // A stored empty vector is a hit with no elements and must not be confused with a miss.
  EXPECT_EQ(**index::get_cached_embedding(idx(), "q-a", "openai", "text-embedding-3-small", "h2"),
            std::vector<float>{});

  // Ten bytes cannot hold three floats of four bytes, so the read has to fail instead of returning
  // a shortened vector.
  ASSERT_TRUE(idx().conn().exec("UPDATE question_embeddings SET embedding=zeroblob(10), dim=3 WHERE qid='q-b'"));
  auto broken = index::get_cached_embedding(idx(), "q-b", "openai", "text-embedding-3-small", "h9");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "embedding BLOB 字节数不匹配：期望 12（dim=3 * 4），实际 10");

  // A damaged dimension whose byte count wraps around 64 bits is a mismatch too.
  ASSERT_TRUE(idx().conn().exec("UPDATE question_embeddings SET embedding=zeroblob(0), dim=4611686018427387904 "
                                "WHERE qid='q-b'"));
  // The dimension is 2^62, and times 4 that is 2^64, which wraps to 0 in 64 bits and would equal
  // the empty blob's length. The message must therefore show the unwrapped product.
  auto huge = index::get_cached_embedding(idx(), "q-b", "openai", "text-embedding-3-small", "h9");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message,
            "embedding BLOB 字节数不匹配：期望 18446744073709551616（dim=4611686018427387904 * 4），实际 0");
}

// Four live rows tie at 1.0. n-5 has another number, n-6 another subject and n-7 is tombstoned, so
// none of these three may appear.
TEST_F(Duplicates, NearDuplicatesRankByScoreThenIdAndNeedTheSameNumbers) {
  // Added out of id order, so the expected order does not simply repeat the order of the calls.
  for (std::string id : {"n-4", "n-2", "n-3", "n-1"}) add(id, kBody);
  add("n-5", "已知函数满足给定条件 3，求该函数在区间上的最大值与最小值，并说明理由。");
  add("n-6", kBody, "物理");
  add("n-7", kBody);
  open();
  tombstone("n-7");
  const std::string text = indexed_body("n-1");
  auto found = *index::find_duplicates_for(idx(), "数学", text, "");
  // Four rows qualify but three are returned: the limit cuts n-4, the last by id.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].qid, "n-1");
  EXPECT_EQ(found[1].qid, "n-2");
  EXPECT_EQ(found[2].qid, "n-3");
  EXPECT_DOUBLE_EQ(found[0].score, 1.0);

  // The excluded id must be dropped before the limit applies. Leaving out n-1 moves n-4 into third
  // place; dropping it after the cut would leave two hits.
  auto others = *index::find_duplicates_for(idx(), "数学", text, "n-1");
  ASSERT_EQ(others.size(), 3u);
  EXPECT_EQ(others[2].qid, "n-4");
  for (const auto& d : others) EXPECT_NE(d.qid, "n-5") << "other numbers";
  EXPECT_TRUE(index::find_duplicates_for(idx(), "化学", text, "")->empty());
  // Two characters make no trigram.
  EXPECT_TRUE(index::find_duplicates_for(idx(), "数学", "ab", "")->empty());

  // A cache shared by the calls of a batch gives the same answers, the second time from its entries.
  index::NearDuplicateCache cache;
  for (int round = 0; round < 2; ++round) {
    // Both exclusions go through the same cache, so an answer kept for one must not leak into the
    // other.
    for (std::string_view exclude : {"", "n-1"}) {
      const auto cached = *index::find_duplicates_for(idx(), "数学", text, exclude, &cache);
      const auto plain = *index::find_duplicates_for(idx(), "数学", text, exclude);
      ASSERT_EQ(cached.size(), plain.size());
      for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(cached[i].qid, plain[i].qid);
        EXPECT_DOUBLE_EQ(cached[i].score, plain[i].score);
      }
    }
  }
}

// The hints against the obvious form of their rule over the same rows.
TEST_F(Duplicates, NearDuplicateScoresAreThoseOfTheTrigramLists) {
  const std::string stem = "已知函数满足给定条件";
  // Listed by ascending id, as the tie order of the reference needs. The bodies vary the wording,
  // the punctuation, the numbers, full-width letters and characters outside the basic plane.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"r-1", stem + "，求该函数在区间上的最大值与最小值，并说明理由。"},
      {"r-2", stem + "，求该函数在区间上的最大值，并说明理由。"},
      {"r-3", stem + "，求该函数在区间上的最小值与最大值，并说明理由！"},
      {"r-4", stem + "，证明该函数在区间上单调递增。"},
      {"r-5", stem + " f(x)=x^2+2x+1，求 f(x) 的最小值。"},
      {"r-6", stem + " f(x)=x^2+2x+1，求 f(x) 的最大值。"},
      {"r-7", stem + " Ｆ(Ｘ)＝ｘ²，求 Ｆ 的值。"},
      {"r-8", stem + "\U0001F600\U0001F600，求该函数在区间上的最大值与最小值，并说明理由。"},
  };
  for (const auto& [id, body] : rows) add(id, body);
  open();

  // Two hundred copies of one body make a long text with few distinct trigrams: beyond those of a
  // single copy, only the joins can add new ones.
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += rows[0].second;
  // Stored bodies, small edits, changed numbers, a long run of one letter and the bare stem, so
  // the set holds close matches as well as texts with little in common with the rows.
  const std::vector<std::string> texts = {
      indexed_body("r-1"),
      indexed_body("r-3"),
      stem + "，求该函数在区间上的最大值与最小值，并说明理由",
      stem + "，求该函数在闭区间上的最大值与最小值，并说明理由。",
      stem + " f(x)=x^2+2x+1，求 f(x) 的最小值与最大值。",
      stem + " f(x)=x^2+3x+1，求 f(x) 的最小值。",
      stem + " F(X)=x2，求 F 的值。",
      stem + "\U0001F600\U0001F600，求该函数在区间上的最大值与最小值。",
      stem + "，" + std::string(3000, 'a'),
      long_text,
      stem,
  };
  // Hits below 1.0: the table compares real fractions.
  const std::size_t partial = expect_reference_answers(rows, texts);
  // Guards the comparison itself: empty answers or exact copies alone would agree without testing
  // any fraction.
  EXPECT_GE(partial, 3u);
}

// An index made before the near-duplicate groups were kept gets them on its
// next open, and its questions are found again.
TEST_F(Duplicates, AnOlderIndexGetsItsNearDuplicateGroupsOnOpen) {
  add("n-1", kBody);
  add("n-2", kBody + "另");
  open();
  const std::string text = indexed_body("n-1");
  // The group rows and the schema_meta entry go together, to leave the database as an index from
  // before the groups.
  ASSERT_TRUE(idx().conn().exec("DELETE FROM docs_hashes WHERE scheme='near_group';"
                                "DELETE FROM schema_meta WHERE k='add_docs_near_groups_v1'"));
  // Without groups the lookup finds nothing and reports no error, so the hits after reopening must
  // come from the groups that open() restored.
  EXPECT_TRUE(index::find_duplicates_for(idx(), "数学", text, "")->empty());
  // Destroys the first Index before the same library is opened again.
  idx_.reset();
  // Index::open and not the fixture's open(), which would build the index by a scan.
  auto reopened = Index::open(root);
  ASSERT_TRUE(reopened) << reopened.error();
  idx_.emplace(std::move(*reopened));
  const auto found = *index::find_duplicates_for(idx(), "数学", text, "");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].qid, "n-1");
  EXPECT_EQ(found[1].qid, "n-2");
}

// A group too large to compare row by row (one subject, no numbers, as a
// bank of reading questions has them) is looked up through the rarest
// trigrams of its rows: the same answers as the rule over every row. Twelve
// exercises, each in twelve versions edited a little more each time, some
// longer than others.
TEST_F(Duplicates, ALargeGroupGivesTheScoresOfTheTrigramListsToo) {
  // A fixed seed, with plain remainders instead of a library distribution, gives the same texts on
  // every platform.
  std::mt19937 draw(20240101);
  // One of 400 characters in steps of 7, from U+4E00 to U+58E9.
  const auto character = [&] { return utf8::encode(U'一' + static_cast<char32_t>(draw() % 400) * 7); };
  // Splits the text into whole characters first, so that an edit never breaks a UTF-8 sequence.
  const auto edited = [&](std::string base, int edits) {
    std::vector<std::string> chars;
    for (std::size_t pos = 0; pos < base.size();) {
      const std::size_t n = utf8::decode(base, pos).length;
      chars.push_back(base.substr(pos, n));
      pos += n;
    }
    // The same position may be drawn twice, so `edits` is an upper limit on the characters
    // changed. The right side is evaluated first: the new character is drawn before its position.
    for (int e = 0; e < edits; ++e) chars[draw() % chars.size()] = character();
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
  };
  std::vector<std::string> bases;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int f = 0; f < 12; ++f) {
    std::string base;
    // Lengths run from 120 to 208 characters.
    for (int i = 0, n = 120 + f * 8; i < n; ++i) base += character();
    bases.push_back(base);
    // Version 0 is the base unchanged. The zero-padded numbers make the ids sort in the order of
    // the rows, as the reference needs for ties.
    for (int v = 0; v < 12; ++v) rows.emplace_back(fmt::format("g-{:02}-{:02}", f, v), edited(base, v));
  }
  for (const auto& [id, body] : rows) add(id, body);
  open();
  std::vector<std::string> texts;
  for (int f = 0; f < 12; f += 3) {
    // Twelve rows per exercise, so f * 12 + 5 is version 5 of exercise f.
    texts.push_back(indexed_body(rows[f * 12 + 5].first));
    texts.push_back(edited(bases[f], 3));
    texts.push_back(edited(bases[f], 8));
    // Two exercises joined: each supplies only about half of the trigrams, which pulls the score
    // against either one down. f is at most 9, so f + 1 stays in range.
    texts.push_back(bases[f] + bases[f + 1]);
  }
  EXPECT_GE(expect_reference_answers(rows, texts), 10u);
}

}  // namespace
}  // namespace lorvix::storage_test
