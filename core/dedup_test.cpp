// Duplicate fingerprints: hash vectors, normalisation, marker stripping,
// number fingerprints, trigrams and blob bytes.
#include "core/dedup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include <utf8proc.h>

#include "core/base/utf8.hpp"

namespace lorvix::dedup {
namespace {

// Pins the duplicate fingerprints with literal inputs and results, and checks the quick forms
// against slower, plainer ones. normalize_for_dedup is compared with utf8proc's NFKC of the whole
// text followed by a loop of character rules, and TrigramSet with the lists that trigrams returns.
// The set tests take those lists as the truth, so trigrams is itself held to literal results. The
// tests share no state and can run in any order.
TEST(Dedup, ContentHash) {
  EXPECT_EQ(content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(content_hash("abc"), "e71fa2190541574b");
  // The explicit length keeps the NUL byte in the view; built from the pointer alone, the view
  // would end before it and be empty.
  EXPECT_EQ(content_hash(std::string_view("\0", 1)).size(), 16u);
}

TEST(Dedup, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Several cases need two rules in the right order: "Ⅻ" becomes "XII" under NFKC and is then
  // lower-cased to "xii". "ÄÖ" keeps its capitals because lower-casing stops at ASCII.
  for (const Case& c : {Case{"Ａ Ｂ，c！", "ab,c!"}, {"“引号”‘a’", "\"引号\"'a'"}, {"x² ①", "x21"},
                        {"题目。\u200B结束", "题目.结束"}, {"a\u3000b\u00A0c\td\r\n", "abcd"},
                        {"\uFEFF\u200C\u200Dx", "x"}, {"ﬁ ÄÖ", "fiÄÖ"}, {"？；：", "?;:"},
                        {"Ⅻ", "xii"}, {"Ｆｕｌｌ－ｗｉｄｔｈ｛ｘ｝中文", "full-width{x}中文"}, {"e\u0301t", "ét"},
                        {"ｶﾞ", "ガ"}, {"\u1100\u1161", "가"}, {"×÷≤π", "×÷≤π"}, {"\u212B", "\u00C5"}}) {
    EXPECT_EQ(normalize_for_dedup(c.in), c.out) << c.in;
  }
  // A byte that is not valid UTF-8 turns into U+FFFD instead of vanishing. The hex escape ends
  // before "z" because that is no hex digit.
  EXPECT_EQ(normalize_for_dedup("bad\xFFz"), "bad\uFFFDz");
}

// The one-pass normalisation against its definition: NFKC of the whole
// text through utf8proc, then the character rules.
TEST(Dedup, NormalizeIsNfkcThenTheRules) {
  const auto reference = [](std::string_view text) {
    // utf8proc_map answers invalid UTF-8 with a negative error code, which the cast of n below
    // would turn into a huge length, so the text is repaired first.
    const std::string valid = utf8::to_valid_lossy(text);
    utf8proc_uint8_t* mapped = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
    const std::string normal(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    // utf8proc allocates the result with malloc and leaves it to the caller, hence free after the
    // copy.
    std::free(mapped);
    std::string out;
    for (std::size_t i = 0; i < normal.size();) {
      const utf8::Decoded d = utf8::decode(normal, i);
      const std::string_view bytes = std::string_view(normal).substr(i, d.length);
      i += d.length;
      char32_t c = d.scalar;
      if (utf8::is_white_space(c) || c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF) continue;
      // NFKC has made full-width forms plain by now, but it leaves curly quotes and the
      // ideographic full stop alone, so these need rules here.
      if (c == 0x2018 || c == 0x2019) c = '\'';
      if (c == 0x201C || c == 0x201D) c = '"';
      if (c == 0x3002) c = '.';
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      // Each replacement above yields ASCII, so a changed character goes out as one byte and the
      // other branch can copy the original bytes.
      if (c < 0x80) out += static_cast<char>(c);
      else out.append(bytes);
    }
    return out;
  };
  // Combining marks after ASCII letters and ideographs, split Hangul, half-width kana and broken
  // UTF-8 are where normalising piece by piece could differ from normalising the whole.
  for (std::string_view t :
       {"", "Ａ Ｂ，c！ ＡＢＣ", "e\u0301t\u0301 中e\u0301", "x² ①ﬁ㍱", "\u1100\u1161\u11A8한", "ｶﾞｷﾞ", "“引号”。\u3000",
        "\u212B\u0041\u030A\u0301", "a\u0308\u0323b", "中\u0301文", "\xE4\xB8 bad \xFF\xC0\xAF", "ﷺ ﷺ",
        "$f(x)=x^2-2ax+3$ 在区间 $[1,+\\infty)$ 上单调递增", "Ⅻ\t\r\nZ"}) {
    EXPECT_EQ(normalize_for_dedup(t), reference(t)) << testing::PrintToString(std::string(t));
  }
}

TEST(Dedup, StripBetween) {
  EXPECT_EQ(strip_between("a[9],c", "[", "]"), "a,c");
  // The "]" has a letter behind it and so does not close; with no other close, the text stays
  // whole.
  EXPECT_EQ(strip_between("a[9]c", "[", "]"), "a[9]c");
  // Nesting is not counted: the first "[" pairs with the first "]", which leaves " c]".
  EXPECT_EQ(strip_between("[a [b] c]", "[", "]"), " c]");
  // The "\fi" inside "\fine" is passed over because "n" follows it.
  EXPECT_EQ(strip_between("x\\iffalse 1 \\fine 2 \\fi y", "\\iffalse", "\\fi"), "x y");
  EXPECT_EQ(strip_between("a[1]b] [2]", "[", "]"), "a ");
  EXPECT_EQ(strip_between("no markers", "[", "]"), "no markers");
}

TEST(Dedup, NumberFingerprint) {
  EXPECT_EQ(number_fingerprint_normalized("a12b3[9],c10"), "10,12,3");
  EXPECT_EQ(number_fingerprint_normalized("1 \\begin{solution}22\\end{solution} 3"), "1,3");
  // The "x" right behind the end marker keeps the solution open, so its 22 counts, unlike in the
  // case above.
  EXPECT_EQ(number_fingerprint_normalized("1\\begin{solution}22\\end{solution}x3"), "1,22,3");
  EXPECT_EQ(number_fingerprint_normalized("5\\iffalse7\\fi5"), "55");  // the removed span joins the runs
  EXPECT_EQ(number_fingerprint_normalized("٣ no ascii digits"), "");
  // Text order: a run before the runs it starts, short and long runs alike.
  EXPECT_EQ(number_fingerprint_normalized("9 10 1 100 09"), "09,1,10,100,9");
  EXPECT_EQ(number_fingerprint_normalized("123456789 12345678 2 1234567890"), "12345678,123456789,1234567890,2");
  EXPECT_EQ(number_fingerprint_normalized("\\begin{solution}1"), "1");  // unclosed: kept
}

TEST(Dedup, Trigrams) {
  EXPECT_EQ(trigrams("abcab"), (std::vector<std::string>{"abc", "bca", "cab"}));
  EXPECT_EQ(trigrams("aaaa"), (std::vector<std::string>{"aaa"}));
  EXPECT_TRUE(trigrams("ab").empty());
  EXPECT_EQ(trigrams("中文题目"), (std::vector<std::string>{"中文题", "文题目"}));
  for (std::string_view text : {"", "ab", "abcab", "aaaa", "中文题目中文题", "x²+y²=r²，求 r 的值", "\U0010FFFF\U0010FFFFa"}) {
    std::vector<std::uint64_t> keys;
    for (const std::string& gram : trigrams(text)) {
      std::uint64_t key = 0;
      for (std::size_t i = 0; i < gram.size();) {
        const auto d = utf8::decode(gram, i);
        // A scalar needs at most 21 bits, so "abc" packs as 97 << 42 | 98 << 21 | 99 and three
        // scalars fill 63 bits.
        key = key << 21 | d.scalar;
        i += d.length;
      }
      keys.push_back(key);
    }
    // keys() promises no order, so both sides are sorted; comparing whole vectors also catches a
    // key held twice.
    std::sort(keys.begin(), keys.end());
    std::vector<std::uint64_t> held = TrigramSet(text).keys();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, keys) << text;
  }
}

// The similarity of the duplicate hints from the hash sets, against the
// obvious form: the two trigram lists as sets of texts, intersection over
// union.
TEST(Dedup, TrigramSetsCountWhatTheTrigramListsShare) {
  std::string long_a, long_b;  // past many doublings of the set
  for (int i = 0; i < 4000; ++i) {
    long_a += utf8::encode(static_cast<char32_t>(U'一' + (i * 7) % 3000));
    // Every fifth character moves up by one. Only windows starting where i % 5 is 1 or 2 avoid
    // such a character, so 1200 of the 3000 distinct windows in long_a are shared.
    long_b += utf8::encode(static_cast<char32_t>(U'一' + (i * 7 + (i % 5 == 0)) % 3000));
  }
  struct Case {
    std::string a, b;
  };
  const Case cases[] = {
      {"", ""},
      {"ab", "abc"},
      {"abcab", "bcabc"},
      {"aaaa", "aaaaaaa"},
      {"已知函数f(x)=x^2+1，求最大值", "已知函数f(x)=x^2+1，求最小值"},
      {"x²+y²=r²，求r的值", "x2+y2=r2,求r的值"},
      {"\U0010FFFF\U0010FFFFa\U0010FFFF", "a\U0010FFFF\U0010FFFFa"},
      {"\U0001F600ab\U0001F600ab", "ab\U0001F600"},
      {long_a, long_b},
      {long_a, long_a + "尾"},
  };
  for (const Case& c : cases) {
    const auto listed_a = trigrams(c.a), listed_b = trigrams(c.b);
    const std::set<std::string> sa(listed_a.begin(), listed_a.end()), sb(listed_b.begin(), listed_b.end());
    std::size_t shared = 0;
    // count gives 0 or 1 for a set, so the sum is the size of the intersection.
    for (const auto& t : sa) shared += sb.count(t);

    const TrigramSet a(c.a), b(c.b);
    EXPECT_EQ(a.size(), sa.size()) << c.a;
    EXPECT_EQ(b.size(), sb.size()) << c.b;
    // The count must not depend on which side is the table and which the list, so both directions
    // are checked.
    EXPECT_EQ(a.common_count(b.keys()), shared) << c.a << " / " << c.b;
    EXPECT_EQ(b.common_count(a.keys()), shared) << c.b << " / " << c.a;
    EXPECT_EQ(a.keys().size(), a.size());
  }
}

TEST(Dedup, EmbeddingBlob) {
  const float v[] = {1.0f, -2.5f};
  // 1.0f is 0x3F800000 and -2.5f is 0xC0200000, each written lowest byte first.
  EXPECT_EQ(embeddings_to_blob(v), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  EXPECT_TRUE(embeddings_to_blob({}).empty());
}

}  // namespace
}  // namespace lorvix::dedup
