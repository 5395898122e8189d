// Facet counts, their order, exclusion and the trash count.
#include "app/index/facets.hpp"

#include <gtest/gtest.h>

#include "app/index/test_index.hpp"

namespace lorvix::index {
namespace {

using browse::ChapterCount;
using browse::TagCount;
using testing::TestIndex;

TEST(Facets, EmptyIndex) {
  TestIndex idx;
  // An excluded id makes the trash query run as well, even though nothing matches it.
  auto f = idx.index().facets(std::nullopt, {"x"});
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->chapters.empty() && f->tags.empty() && f->sources.empty() && f->points.empty());
  EXPECT_EQ(f->counts, (browse::FacetCounts{0, 0, 0, 0}));
  // Fixes the order of the keys too, not only the values.
  EXPECT_EQ(nlohmann::ordered_json(*f).dump(),
            R"({"chapters":[],"tags":[],"sources":[],"points":[],"counts":{"all":0,"unchaptered":0,"untagged":0,"trash":0}})");
}

TEST(Facets, CountsAndOrder) {
  TestIndex idx;
  idx.add({.qid = "q1", .chapter = "第二章", .tags = {"b", "a", "a"}, .source = " 期末 ", .points = {"p"}});
  idx.add({.qid = "q2", .chapter = "第一章", .tags = {"b", " a"}, .source = "期末", .points = {"p", "q"}});
  // The source is a single ideographic space, which trimming reduces to nothing, so it must not
  // appear among the sources.
  idx.add({.qid = "q3", .tags = {"c", "b"}, .source = "\u3000"});
  idx.add({.qid = "q4", .tags = {"c"}});
  idx.add({.qid = "q5", .tags = {"c"}, .points = {"q"}});
  idx.add({.qid = "q6", .tags = {"c"}});
  idx.add({.qid = "q7", .tags = {"c"}});
  idx.add({.qid = "q8", .chapter = "第一章"});
  idx.add({.qid = "o1", .subject = "物理", .chapter = "力学", .tags = {"z"}});
  idx.add({.qid = "dead", .src_file = "dead.tex", .chapter = "第三章", .tags = {"c"}});
  idx.tombstone("dead.tex");

  // Of the four excluded ids only q7 reaches the trash count: o1 belongs to another subject, dead
  // is tombstoned and zz does not exist.
  auto f = idx.index().facets(std::string("数学"), {"q7", "o1", "dead", "zz"});
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->chapters, (std::vector<ChapterCount>{{"第一章", 2}, {"第二章", 1}}));
  // c comes from q3 to q6; b from q1, q2 and q3; a twice from q1 alone. The tag with a leading
  // space stays a name of its own.
  EXPECT_EQ(f->tags, (std::vector<TagCount>{{"c", 4}, {"b", 3}, {"a", 2}, {" a", 1}}));
  EXPECT_EQ(f->sources, (std::vector<TagCount>{{"期末", 2}}));
  EXPECT_EQ(f->points, (std::vector<TagCount>{{"p", 2}, {"q", 2}}));
  // Seven questions remain, q1 to q6 and q8. Of these q3 to q6 have no chapter and q8 has no tags.
  EXPECT_EQ(f->counts, (browse::FacetCounts{7, 4, 1, 1}));

  // An empty subject is still a filter and matches none of these rows; only nullopt means all
  // subjects.
  auto empty_subject = idx.index().facets(std::string(""), {});
  ASSERT_TRUE(empty_subject);
  EXPECT_EQ(empty_subject->counts.all, 0);
  auto all = idx.index().facets(std::nullopt, {});
  ASSERT_TRUE(all);
  // With no exclusions q7 is back and o1 joins in: nine questions, five without a chapter, and no
  // trash.
  EXPECT_EQ(all->counts, (browse::FacetCounts{9, 5, 1, 0}));
}

// An index made before the docs values had an index of their own answers
// the same without it, and the next open adds it.
TEST(Facets, TheSameAnswerWithAndWithoutTheValuesIndex) {
  TestIndex idx;
  idx.add({.qid = "q1", .chapter = "第二章", .tags = {"b", "a"}, .source = "期末", .points = {"p"}});
  idx.add({.qid = "q2", .chapter = "第一章", .tags = {"b"}, .source = " 期中", .points = {"p", "q"}});
  idx.add({.qid = "o1", .subject = "物理", .tags = {"z"}, .source = "期末"});
  auto with = idx.index().facets(std::nullopt, {"o1"});
  ASSERT_TRUE(with) << with.error();

  // The index affects speed only, so the answers must be equal without it.
  ASSERT_TRUE(idx.conn().exec("DROP INDEX docs_values"));
  auto without = idx.index().facets(std::nullopt, {"o1"});
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(nlohmann::ordered_json(*without), nlohmann::ordered_json(*with));

  auto reopened = Index::open(idx.root());
  ASSERT_TRUE(reopened) << reopened.error();
  // Reads the schema itself, since equal answers could not show that the index is back.
  auto stmt = reopened->conn().prepare("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='docs_values'");
  ASSERT_TRUE(stmt && *stmt->step() == sqlite::Step::row);
  EXPECT_EQ(stmt->column_int64(0), 1);
}

TEST(Facets, SortedCounts) {
  // "ab" sorts between "a" and "b", which shows that ties compare whole names.
  std::map<std::string, std::int64_t> m{{"b", 3}, {"a", 3}, {"c", 5}, {"ab", 3}};
  EXPECT_EQ(browse::sorted_counts(std::move(m)), (std::vector<TagCount>{{"c", 5}, {"a", 3}, {"ab", 3}, {"b", 3}}));
}

TEST(Facets, DatabaseErrorFailsTheWhole) {
  TestIndex idx;
  // The chapter and tag queries do not read docs and run before the one that does, so their
  // results must be discarded with the error.
  ASSERT_TRUE(idx.conn().exec("DROP TABLE docs"));
  auto f = idx.index().facets(std::nullopt, {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "no such table: docs");
}

}  // namespace
}  // namespace lorvix::index
