// SQL fragment builders: text and bound values, and that the LIKE patterns
// find what they promise on a real table.
#include "app/index/query_fragments.hpp"

#include <gtest/gtest.h>

namespace lorvix::index {
namespace {

// Checks the builders' exact text and values first, then runs the LIKE patterns against an
// in-memory table. texts makes the expected values, and the count lambda runs a finished builder
// and returns its number of rows.
std::vector<SqlValue> texts(std::initializer_list<const char*> items) {
  std::vector<SqlValue> out;
  for (auto* i : items) out.emplace_back(std::string(i));
  return out;
}

TEST(QueryFragments, PlaceholdersAndExclusion) {
  SqlBuilder q;
  push_placeholders(q, {"a", "b", "c"});
  EXPECT_EQ(q.sql, "?,?,?");
  EXPECT_EQ(q.values, texts({"a", "b", "c"}));
  SqlBuilder empty;
  push_placeholders(empty, {});
  push_not_in(empty, {});
  EXPECT_EQ(empty.sql, "");
  push_not_in(empty, {"x"});
  EXPECT_EQ(empty.sql, " AND qid NOT IN (?)");
  SqlBuilder s;
  // An empty subject still filters and binds "", while nullopt adds nothing, hence the single
  // condition below.
  browse::push_subject_filter(s, std::string());
  browse::push_subject_filter(s, std::nullopt);
  browse::push_exclude_tombstoned(s);
  EXPECT_EQ(s.sql, " AND subject=? AND src_file NOT IN (SELECT path FROM files WHERE tombstoned=1)");
  EXPECT_EQ(s.values, texts({""}));
}

TEST(QueryFragments, LikePatterns) {
  EXPECT_EQ(like_escape("50%_a\\b"), "50\\%\\_a\\\\b");
  // The literals are split because "\x1fb" would read the b as another hex digit.
  EXPECT_EQ(tag_like_pattern("a\x1f" "b"), "%\x1f" "ab\x1f%");
  auto plain = browse::like_cond("x");
  EXPECT_EQ(plain.fragment, "(body LIKE ? OR search_meta LIKE ?)");
  EXPECT_EQ(plain.value, "%x%");
  auto escaped = browse::like_cond("50%");
  EXPECT_EQ(escaped.fragment, "(body LIKE ? ESCAPE '\\' OR search_meta LIKE ? ESCAPE '\\')");
  EXPECT_EQ(escaped.value, "%50\\%%");

  auto conn = sqlite::Connection::open_memory();
  ASSERT_TRUE(conn);
  // The 50x row is the decoy: an unescaped "50%" would find it too.
  ASSERT_TRUE(conn->exec("CREATE TABLE t(tags TEXT, body TEXT, search_meta TEXT);"
                         "INSERT INTO t VALUES ('\x1f" "50%\x1f', 'rate 50% up', ''),"
                         "('\x1f" "50x\x1f', 'rate 50x up', ''), ('\x1f" "a_b\x1f" "c\x1f', '', '');"));
  auto count = [&](SqlBuilder q) {
    auto stmt = conn->prepare_uncached(q.sql);
    EXPECT_TRUE(stmt) << q.sql;
    EXPECT_TRUE(q.bind_to(*stmt));
    std::int64_t n = 0;
    while (*stmt->step() == sqlite::Step::row) ++n;
    return n;
  };
  SqlBuilder tag;
  // The matching row also lists c, so the tag is found among several.
  tag.append("SELECT 1 FROM t WHERE tags LIKE ? ESCAPE '\\'").bind(tag_like_pattern("a_b"));
  EXPECT_EQ(count(tag), 1);
  SqlBuilder lit;
  // The "1" gives the appended " AND" a condition to follow.
  lit.append("SELECT 1 FROM t WHERE 1");
  browse::push_like_and(lit, "50%");
  // The pattern %50\%% finds "rate 50% up" but not "rate 50x up".
  EXPECT_EQ(count(lit), 1);
}

}  // namespace
}  // namespace lorvix::index
