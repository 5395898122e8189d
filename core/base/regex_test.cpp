// Tests of the PCRE2 wrapper: Unicode classes, flags, groups, iteration and
// replacement, and sharing one compiled pattern between threads.
#include "core/base/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lorvix::regex {
namespace {

TEST(Regex, UnicodeClassesAndFlags) {
  // \s covers the ideographic space, \d full-width digits, \w CJK letters.
  EXPECT_TRUE(Regex::must(R"(^\s$)").is_match("\u3000"));
  EXPECT_TRUE(Regex::must(R"(^\d+$)").is_match("１２"));
  EXPECT_TRUE(Regex::must(R"(^\w+$)").is_match("题目abc"));
  EXPECT_FALSE(Regex::must("abc").is_match("ABC"));
  EXPECT_TRUE(Regex::must("abc", {.caseless = true}).is_match("ABC"));
  EXPECT_TRUE(Regex::must("é", {.caseless = true}).is_match("É"));
  EXPECT_FALSE(Regex::must("^b").is_match("a\nb"));
  // compile() sets PCRE2_DOLLAR_ENDONLY; without it $ would also match before the final line feed
  // and this subject would match. With multiline set, as in the next check, that option has no
  // effect.
  EXPECT_FALSE(Regex::must("^a$").is_match("a\n"));
  EXPECT_TRUE(Regex::must("^a$", {.multiline = true}).is_match("a\n"));
  EXPECT_TRUE(Regex::must("^b", {.multiline = true}).is_match("a\nb"));
  EXPECT_FALSE(Regex::must("a.b").is_match("a\nb"));
  EXPECT_TRUE(Regex::must("a.b", {.dotall = true}).is_match("a\nb"));
  EXPECT_TRUE(Regex::must("a b # comment", {.extended = true}).is_match("ab"));
}

TEST(Regex, CompileErrorsAreValues) {
  auto bad = Regex::compile("a(b");
  ASSERT_FALSE(bad);
  // The missing parenthesis is only noticed at the end of the three-byte pattern, hence offset 3.
  EXPECT_NE(bad.error().text().find("at offset 3"), std::string::npos) << bad.error().text();
}

TEST(RegexDeathTest, BuiltInPatternFaultNamesItself) {
  // must() prints the fault, a space and the pattern to stderr before it aborts. The expected text
  // is itself a regular expression, so the parenthesis is escaped.
  EXPECT_DEATH((void)Regex::must("a(b", "页码正则必须有效"), "页码正则必须有效 a\\(b");
}

TEST(Regex, GroupsAndNamedGroups) {
  auto re = Regex::must(R"((?<year>\d{4})-(\d{2})(x)?)");
  EXPECT_EQ(re.group_count(), 3u);
  EXPECT_EQ(re.group_index("year"), 1u);
  EXPECT_FALSE(re.group_index("nope"));
  auto m = re.find("见 2024-05 年");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "2024-05");
  EXPECT_EQ(m->begin(), 4u);  // after the three bytes of 见 and a space
  EXPECT_EQ(m->named("year"), "2024");
  EXPECT_EQ(m->str(2), "05");
  // Group 3 exists but is unset: fill() stores npos for it, so group() gives nullopt, while str(3)
  // would give an empty view.
  EXPECT_FALSE(m->matched(3));
  EXPECT_FALSE(m->group(3));
  EXPECT_FALSE(re.find("no digits"));
  // Start offset: the search begins there, but look-behind still sees before it.
  EXPECT_FALSE(Regex::must(R"(\d{4})").find("2024", 1));
  EXPECT_TRUE(Regex::must(R"((?<=a)b)").is_match("ab", 1));
}

TEST(Regex, ValidSubjectsAndManyGroups) {
  const auto re = Regex::must(R"((\d)(\d)?\s*([.、])(题)?)");
  // The first subject sets all four groups, the second leaves groups 2 and 4 unset, the third has
  // no match.
  for (std::string_view s : {"12、题", "第 3. x", "无"}) {
    const auto checked = re.find(s);
    // Subject::valid passes PCRE2_NO_UTF_CHECK, which with JIT goes through pcre2_jit_match
    // instead of pcre2_match; both routes must agree.
    const auto valid = re.find(s, 0, Subject::valid);
    ASSERT_EQ(checked.has_value(), valid.has_value()) << s;
    if (checked) {
      for (std::size_t g = 0; g <= re.group_count(); ++g) EXPECT_EQ(checked->str(g), valid->str(g)) << s << g;
    }
    EXPECT_EQ(re.find_all(s).size(), re.find_all(s, Subject::valid).size()) << s;
    EXPECT_EQ(re.is_match(s), re.is_match(s, 0, Subject::valid)) << s;
  }
  // More groups than a match keeps in place.
  const auto many = Regex::must(R"((a)(b)(c)(d)(e)(f)(g)(h)?)");
  // Eight groups need nine slots, more than the six kept inline, so the spans live in more_. Slots
  // are counted from the pattern, so the unset trailing group 8 still has one.
  const auto m = many.find("xabcdefg");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 9u);
  EXPECT_EQ(m->str(7), "g");
  EXPECT_EQ(m->begin(7), 7u);
  EXPECT_FALSE(m->matched(8));
  EXPECT_EQ(m->str(), "abcdefg");
  // The walk reuses one Match, so each stored copy must own its spans: all[0] has to keep its "h"
  // after the second match, where group 8 is unset.
  const std::vector<Match> all = many.find_all("abcdefgh abcdefg");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].str(8), "h");
  EXPECT_EQ(all[1].begin(1), 9u);
}

TEST(Regex, InvalidSubjectIsNoMatch) {
  auto re = Regex::must("a");
  // The "a" at 0 would match, but the check covers the subject to its end and the stray byte
  // rejects it whole.
  EXPECT_FALSE(re.is_match(std::string_view("a\xff", 2)));
  EXPECT_FALSE(re.is_match("题a", 1));  // inside a character
  // A start past the end is turned away in run_match() before PCRE2 is called.
  EXPECT_FALSE(re.is_match("a", 5));
}

TEST(Regex, FindAllAndEmptyMatches) {
  auto words = Regex::must(R"(\w+)").find_all("一 二三, four");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].str(), "二三");
  EXPECT_EQ(words[2].str(), "four");
  // Empty matches advance by whole characters, never splitting UTF-8.
  auto empties = Regex::must("x*").find_all("题a");
  // Empty matches at 0, 3 and 4: the first step skips the three bytes of 题, the second the one of
  // "a", and the walk ends at the subject's end.
  ASSERT_EQ(empties.size(), 3u);
  EXPECT_EQ(empties[1].begin(), 3u);
  EXPECT_EQ(empties[2].begin(), 4u);
  auto mixed = Regex::must("a*").find_all("baa");
  ASSERT_EQ(mixed.size(), 3u);  // "" at 0, "aa" at 1, "" at 3
  EXPECT_EQ(mixed[1].str(), "aa");
}

// The walk sees exactly find_all's matches (empty ones, groups, an
// ill-formed subject giving none) and stops when asked.
TEST(Regex, ForEachWalksTheMatchesOfFindAll) {
  struct Case {
    std::string_view pattern;
    std::string_view subject;
  };
  for (const Case& c : std::initializer_list<Case>{{R"((\w)(\w)?)", "一 二三, four"},
                                                    {"x*", "题a"},
                                                    {"a*", "baa"},
                                                    {"(a)(b)(c)(d)(e)(f)(g)(h)?", "abcdefgh abcdefg"},
                                                    {"a", std::string_view("a a\xff", 4)},
                                                    {"q", ""}}) {
    const auto re = Regex::must(c.pattern);
    const std::vector<Match> all = re.find_all(c.subject);
    // Views into the subject are kept rather than the Match, whose spans the next step overwrites.
    std::vector<std::vector<std::string_view>> walked;
    re.for_each(c.subject, [&](const Match& m) {
      walked.emplace_back();
      for (std::size_t g = 0; g < m.size(); ++g) walked.back().push_back(m.matched(g) ? m.str(g) : "<unset>");
      // at() throws if the walk yields more matches than find_all, so a surplus fails the test
      // instead of reading past the end.
      EXPECT_EQ(m.begin(), all.at(walked.size() - 1).begin()) << c.pattern;
    });
    ASSERT_EQ(walked.size(), all.size()) << c.pattern;
    for (std::size_t i = 0; i < all.size(); ++i)
      for (std::size_t g = 0; g < all[i].size(); ++g)
        EXPECT_EQ(walked[i][g], all[i].matched(g) ? all[i].str(g) : "<unset>") << c.pattern << i << g;
  }
  std::size_t seen = 0;
  // The second call returns false, so 3 and 4 are never visited.
  Regex::must(R"(\d)").for_each("1 2 3 4", [&](const Match& m) { return ++seen < 2 && !m.str().empty(); });
  EXPECT_EQ(seen, 2u);
}

TEST(Regex, ReplaceAll) {
  auto re = Regex::must(R"((?<k>\w+)=(\w+))");
  EXPECT_EQ(re.replace_all("a=1, b=2", "$2:$1"), "1:a, 2:b");
  EXPECT_EQ(re.replace_all("a=1", "${k}${2}$$"), "a1$");
  // Two groups exist, so $9 and the name none both resolve to unknown and insert nothing.
  EXPECT_EQ(re.replace_all("a=1", "[$9][${none}]"), "[][]");
  // Empty matches at 0, 1 and 2 each insert a dash, and the text between them is copied over.
  EXPECT_EQ(Regex::must("x*").replace_all("ab", "-"), "-a-b-");
  EXPECT_EQ(Regex::must(R"(\d+)").replace_all("a1b22", [](const Match& m) {
    return std::to_string(m.str().size());
  }),
            "a1b2");
  EXPECT_EQ(Regex::must("z").replace_all("题目", "y"), "题目");
}

TEST(Regex, SharedBetweenThreadsAndMovable) {
  static const auto re = Regex::must(R"(\d+)");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each thread matches into its own thread_local match data; only the compiled pattern is
      // shared.
      for (int i = 0; i < 200; ++i) found += static_cast<int>(re.find_all("1 22 333").size());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 4 * 200 * 3);
  Regex moved = Regex::must("q");
  // The move takes the compiled code along and leaves `moved` with a null code_, so only `other`
  // may be used for matching from here.
  Regex other = std::move(moved);
  EXPECT_TRUE(other.is_match("q"));
}

}  // namespace
}  // namespace lorvix::regex
