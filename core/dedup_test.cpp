// Duplicate fingerprints: hash vectors, normalisation, marker stripping,
// number fingerprints, trigrams and blob bytes.
#include "core/dedup.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/utf8.hpp"

namespace lorvix::dedup {
namespace {

TEST(Dedup, ContentHash) {
  EXPECT_EQ(content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(content_hash("abc"), "e71fa2190541574b");
  EXPECT_EQ(content_hash(std::string_view("\0", 1)).size(), 16u);
}

TEST(Dedup, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"Ａ Ｂ，c！", "ab,c!"}, {"“引号”‘a’", "\"引号\"'a'"}, {"x² ①", "x21"},
                        {"题目。\u200B结束", "题目.结束"}, {"a\u3000b\u00A0c\td\r\n", "abcd"},
                        {"\uFEFF\u200C\u200Dx", "x"}, {"ﬁ ÄÖ", "fiÄÖ"}, {"？；：", "?;:"},
                        {"Ⅻ", "xii"}, {"Ｆｕｌｌ－ｗｉｄｔｈ｛ｘ｝中文", "full-width{x}中文"}, {"e\u0301t", "ét"},
                        {"ｶﾞ", "ガ"}, {"\u1100\u1161", "가"}, {"×÷≤π", "×÷≤π"}, {"\u212B", "\u00C5"}}) {
    EXPECT_EQ(normalize_for_dedup(c.in), c.out) << c.in;
  }
  EXPECT_EQ(normalize_for_dedup("bad\xFFz"), "bad\uFFFDz");
}

TEST(Dedup, StripBetween) {
  EXPECT_EQ(strip_between("a[9],c", "[", "]"), "a,c");
  EXPECT_EQ(strip_between("a[9]c", "[", "]"), "a[9]c");
  EXPECT_EQ(strip_between("[a [b] c]", "[", "]"), " c]");
  EXPECT_EQ(strip_between("x\\iffalse 1 \\fine 2 \\fi y", "\\iffalse", "\\fi"), "x y");
  EXPECT_EQ(strip_between("a[1]b] [2]", "[", "]"), "a ");
  EXPECT_EQ(strip_between("no markers", "[", "]"), "no markers");
}

TEST(Dedup, NumberFingerprint) {
  EXPECT_EQ(number_fingerprint_normalized("a12b3[9],c10"), "10,12,3");
  EXPECT_EQ(number_fingerprint_normalized("1 \\begin{solution}22\\end{solution} 3"), "1,3");
  EXPECT_EQ(number_fingerprint_normalized("1\\begin{solution}22\\end{solution}x3"), "1,22,3");
  EXPECT_EQ(number_fingerprint_normalized("5\\iffalse7\\fi5"), "55");  // the removed span joins the runs
  EXPECT_EQ(number_fingerprint_normalized("٣ no ascii digits"), "");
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
        key = key << 21 | d.scalar;
        i += d.length;
      }
      keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(trigram_keys(text), keys) << text;
  }
}

TEST(Dedup, EmbeddingBlob) {
  const float v[] = {1.0f, -2.5f};
  EXPECT_EQ(embeddings_to_blob(v), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  EXPECT_TRUE(embeddings_to_blob({}).empty());
}

}  // namespace
}  // namespace lorvix::dedup
