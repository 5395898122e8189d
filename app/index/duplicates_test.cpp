// Duplicate lookups on a real scanned library: exact hashes with and without
// the calling question, tombstoned files left out, chunked hash lookups, the
// embedding cache keys and blob check, and the near-duplicate ranking.
#include "app/index/duplicates.hpp"

#include <gtest/gtest.h>

#include "app/index/scan_cmds.hpp"
#include "app/storage/library_folder.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/parser.hpp"

namespace lorvix::storage_test {
namespace {

using index::Index;

class Duplicates : public LibraryFolder {
 protected:
  void add(std::string_view id, std::string_view body, std::string_view subject = "数学") {
    write_bytes(item(id), question(id, body, subject));
  }
  Index& idx() { return *idx_; }
  void open() {
    auto scanned = scan_cmds::build_index(root);
    ASSERT_TRUE(scanned) << scanned.error();
    idx_.emplace(std::move(scanned->index));
  }
  void tombstone(std::string_view id) {
    auto stmt = idx().conn().prepare("UPDATE files SET tombstoned=1 WHERE path=?1");
    ASSERT_TRUE(stmt->bind(1, fmt::format("items/{}.q/source.lrq", id)));
    ASSERT_TRUE(stmt->run());
  }
  std::string body_hash(std::string_view id, std::string_view body) {
    // The index hashes the fragment, which is the source trimmed.
    const std::string text(utf8::trim(question(id, body)));
    return dedup::content_hash(parser::blank_comments(parser::content_after_meta(text)));
  }
  std::string indexed_body(std::string_view id) {
    auto stmt = idx().conn().prepare("SELECT body FROM questions WHERE qid=?1");
    EXPECT_TRUE(stmt->bind(1, id));
    EXPECT_EQ(*stmt->step(), sqlite::Step::row);
    return stmt->column_text(0);
  }
  std::optional<Index> idx_;
};

const std::string kBody = "已知函数满足给定条件，求该函数在区间上的最大值与最小值，并说明理由。";

TEST_F(Duplicates, ExactHashesLeaveOutTheGivenIdAndTombstonedFiles) {
  add("q-a", kBody);
  add("q-b", kBody);
  add("q-c", kBody);
  add("q-d", "另一道题。");
  open();
  const std::string hash = body_hash("q-a", kBody);
  auto ids = [](const std::vector<index::ContentHashHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.qid);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(*index::find_by_content_hash(idx(), hash, "")), (std::vector<std::string>{"q-a", "q-b", "q-c"}));
  EXPECT_EQ(ids(*index::find_by_content_hash(idx(), hash, "q-a")), (std::vector<std::string>{"q-b", "q-c"}));
  tombstone("q-c");
  auto hits = *index::find_by_content_hash(idx(), hash, "q-a");
  EXPECT_EQ(hits, (std::vector<index::ContentHashHit>{{"q-b", "items/q-b.q/source.lrq"}}));

  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) many.push_back(fmt::format("absent-{}", i));
  many[0] = "q-a";
  many[500] = "q-c";
  many[1000] = "q-d";
  auto map = *index::content_hashes_for(idx(), many);
  EXPECT_EQ(map.size(), 2u) << "q-c is tombstoned, the rest absent";
  EXPECT_EQ(map["q-a"], hash);
  EXPECT_TRUE(map.contains("q-d"));
  EXPECT_TRUE(index::content_hashes_for(idx(), {})->empty());
}

TEST_F(Duplicates, TheEmbeddingCacheMatchesOnAllFourKeys) {
  open();
  index::CachedEmbedding row{"q-a", "openai", "text-embedding-3-small", "h1", {1.5f, -2.0f, 0.25f}};
  ASSERT_TRUE(index::put_cached_embedding(idx(), row));
  EXPECT_EQ(**index::get_cached_embedding(idx(), "q-a", "openai", "text-embedding-3-small", "h1"), row.embedding);
  EXPECT_FALSE(*index::get_cached_embedding(idx(), "q-a", "openai", "text-embedding-3-small", "h2"));
  EXPECT_FALSE(*index::get_cached_embedding(idx(), "q-a", "ollama", "text-embedding-3-small", "h1"));

  // A new vector for the same question, provider and model replaces the row.
  std::vector<index::CachedEmbedding> batch = {{"q-a", "openai", "text-embedding-3-small", "h2", {}},
                                               {"q-b", "openai", "text-embedding-3-small", "h9", {7.0f}}};
  ASSERT_TRUE(index::put_cached_embeddings(idx(), batch));
  EXPECT_FALSE(*index::get_cached_embedding(idx(), "q-a", "openai", "text-embedding-3-small", "h1"));
  EXPECT_EQ(**index::get_cached_embedding(idx(), "q-a", "openai", "text-embedding-3-small", "h2"),
            std::vector<float>{});

  ASSERT_TRUE(idx().conn().exec("UPDATE question_embeddings SET embedding=zeroblob(10), dim=3 WHERE qid='q-b'"));
  auto broken = index::get_cached_embedding(idx(), "q-b", "openai", "text-embedding-3-small", "h9");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "embedding BLOB 字节数不匹配：期望 12（dim=3 * 4），实际 10");

  // A damaged dimension whose byte count wraps around 64 bits is a mismatch too.
  ASSERT_TRUE(idx().conn().exec("UPDATE question_embeddings SET embedding=zeroblob(0), dim=4611686018427387904 "
                                "WHERE qid='q-b'"));
  auto huge = index::get_cached_embedding(idx(), "q-b", "openai", "text-embedding-3-small", "h9");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message,
            "embedding BLOB 字节数不匹配：期望 18446744073709551616（dim=4611686018427387904 * 4），实际 0");
}

TEST(NearDuplicateTerms, EvenlySpacedDistinctWindowsWithoutBlankOnes) {
  EXPECT_TRUE(index::near_duplicate_terms("ab").empty());
  std::string text;
  for (int i = 0; i < 36; ++i) text += utf8::encode(U'一' + i);
  auto terms = index::near_duplicate_terms(text);
  ASSERT_EQ(terms.size(), 12u);
  for (std::size_t i = 0; i < terms.size(); ++i)
    EXPECT_EQ(terms[i], utf8::encode(U'一' + 3 * i) + utf8::encode(U'一' + 3 * i + 1) + utf8::encode(U'一' + 3 * i + 2));
  EXPECT_EQ(index::near_duplicate_terms("abab ab"), (std::vector<std::string>{"aba", "bab", "ab ", "b a", " ab"}));
  EXPECT_EQ(index::near_duplicate_terms("x      y"), (std::vector<std::string>{"x  ", "  y"}))
      << "blank windows match nearly every row";
}

TEST_F(Duplicates, NearDuplicatesRankByScoreThenIdAndNeedTheSameNumbers) {
  for (std::string id : {"n-4", "n-2", "n-3", "n-1"}) add(id, kBody);
  add("n-5", "已知函数满足给定条件 3，求该函数在区间上的最大值与最小值，并说明理由。");
  add("n-6", kBody, "物理");
  add("n-7", kBody);
  open();
  tombstone("n-7");
  const std::string text = indexed_body("n-1");
  auto found = *index::find_duplicates_for(idx(), "数学", text, "");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].qid, "n-1");
  EXPECT_EQ(found[1].qid, "n-2");
  EXPECT_EQ(found[2].qid, "n-3");
  EXPECT_DOUBLE_EQ(found[0].score, 1.0);

  auto others = *index::find_duplicates_for(idx(), "数学", text, "n-1");
  ASSERT_EQ(others.size(), 3u);
  EXPECT_EQ(others[2].qid, "n-4");
  for (const auto& d : others) EXPECT_NE(d.qid, "n-5") << "other numbers";
  EXPECT_TRUE(index::find_duplicates_for(idx(), "化学", text, "")->empty());
  EXPECT_TRUE(index::find_duplicates_for(idx(), "数学", "ab", "")->empty());

  // A cache shared by the calls of a batch gives the same answers, the second time from its entries.
  index::NearDuplicateCache cache;
  for (int round = 0; round < 2; ++round) {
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

}  // namespace
}  // namespace lorvix::storage_test
