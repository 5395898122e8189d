// UTF-8 helpers: validation offsets, lossy repair of maximal subparts,
// cutting by scalars and White_Space trimming.
#include "core/base/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lorvix::utf8 {
namespace {

TEST(Utf8, FindsFirstInvalidByte) {
  struct Case {
    std::string_view in;
    std::optional<std::size_t> bad;
  };
  for (const Case& c : {Case{"", std::nullopt}, {"abc中文😀", std::nullopt}, {"ab\xFF", 2},
                        {"\xC0\xAF", 0},            // overlong
                        {"x\xED\xA0\x80", 1},       // surrogate
                        {"\xF4\x90\x80\x80", 0},    // past U+10FFFF
                        {"中\xE4\xB8", 3},          // truncated at the end
                        {"\xEF\xBF\xBD ok", std::nullopt}}) {
    EXPECT_EQ(first_invalid(c.in), c.bad);
  }
}

// The validator's quick paths against the decoder's definition, over every
// sequence of up to three bytes drawn from the boundary values, and inside
// a run of ASCII longer than eight bytes.
TEST(Utf8, FirstInvalidAgreesWithTheDecoder) {
  const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  const auto reference = [](std::string_view s) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < s.size();) {
      const Decoded d = decode(s, i);
      if (d.scalar == 0xFFFD && s.substr(i, 3) != "\xEF\xBF\xBD") return i;
      i += d.length;
    }
    return std::nullopt;
  };
  std::vector<std::string> texts;
  for (unsigned char a : bytes) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (unsigned char b : bytes) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
      for (unsigned char c : bytes) texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  for (const std::string& t : texts) {
    for (const std::string& s : {t, "0123456789" + t + "\x80", "中" + t + "abcdefghij"})
      ASSERT_EQ(first_invalid(s), reference(s)) << testing::PrintToString(s);
  }
}

// The block-wise checks of long texts (with and without the offset) against
// the byte-at-a-time one: every short sequence of boundary bytes placed at
// each offset around the 32-byte block edges of a long CJK or ASCII text, and
// random bytes of every density.
TEST(Utf8, BlockCheckAgreesWithTheByteCheck) {
  const std::vector<std::string> pieces = {
      "\x80", "\xBF", "\xC0\xAF", "\xC1\xBF", "\xC2", "\xC2\x80", "\xDF\xBF", "\xE0\x9F\xBF", "\xE0\xA0\x80",
      "\xE4\xB8", "\xE4\xB8\xAD", "\xED\x9F\xBF", "\xED\xA0\x80", "\xEF\xBF\xBD", "\xF0\x8F\xBF\xBF",
      "\xF0\x90\x80\x80", "\xF0\x9F\x98", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "\xFE", "\xFF", "\xE4\xB8\xAD\xAD", "\xC2\xC2\x80"};
  const std::string cjk = [] {
    std::string s;
    while (s.size() < 200) s += "已知函数 f(x)=x²，求值。";
    return s;
  }();
  const std::string ascii(200, 'a');
  for (const std::string* base : {&cjk, &ascii}) {
    for (const std::string& piece : pieces) {
      for (std::size_t at = 58; at <= 100; ++at) {
        // Cut the base at a scalar boundary near the offset so only the piece can be wrong.
        const std::size_t cut = offset_of_scalar(*base, count_scalars(base->substr(0, at)));
        for (const std::string& s : {base->substr(0, cut) + piece + *base, base->substr(0, cut) + piece,
                                     *base + base->substr(0, cut) + piece}) {
          ASSERT_EQ(first_invalid(s), detail::first_invalid_scalar(s)) << testing::PrintToString(s);
          ASSERT_EQ(is_valid(s), !detail::first_invalid_scalar(s)) << testing::PrintToString(s);
        }
      }
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s = cjk.substr(0, rng() % 120);
    const std::size_t extra = 64 + rng() % 200;
    const unsigned density = rng() % 64;
    for (std::size_t i = 0; i < extra; ++i) {
      if (rng() % 64 < density) s.push_back(static_cast<char>(rng()));
      else s += (rng() & 1) ? "中" : "a";
    }
    ASSERT_EQ(first_invalid(s), detail::first_invalid_scalar(s)) << testing::PrintToString(s);
    ASSERT_EQ(is_valid(s), !detail::first_invalid_scalar(s)) << testing::PrintToString(s);
  }
}

// Pieces as a body arrives: every cut of short texts around multi-byte
// sequences, and random cuts of long mixed texts, judged as the whole is.
TEST(Utf8, PieceCheckAgreesWithTheWholeText) {
  auto judged = [](std::string_view text, const std::vector<std::size_t>& cuts) {
    PieceCheck check;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      check.feed(text.substr(from, cut - from));
      from = cut;
    }
    check.feed(text.substr(from));
    return check.valid();
  };
  for (std::string_view text : {"a中b", "😀😀", "中\xE4\xB8", "\xE4\xB8" "a", "\xF0\x9F\x98", "ab\xC0\xAF",
                                "\xED\xA0\x80", "\xE0\x80\x80z", "\x80", "\xE4\xB8\xAD\xAD"}) {
    for (std::size_t a = 0; a <= text.size(); ++a)
      for (std::size_t b = a; b <= text.size(); ++b)
        ASSERT_EQ(judged(text, {a, b}), is_valid(text)) << testing::PrintToString(std::string(text)) << " " << a << " " << b;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    while (text.size() < 3000) text += rng() % 3 ? "已知函数 f(x)" : "<p>";
    if (round % 2) text[rng() % text.size()] = static_cast<char>(0x80 + rng() % 0x80);
    std::vector<std::size_t> cuts;
    for (std::size_t at = rng() % 40; at < text.size(); at += 1 + rng() % 700) cuts.push_back(at);
    ASSERT_EQ(judged(text, cuts), is_valid(text)) << round;
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(to_valid_lossy("a\xE4\xB8z"), "a\uFFFDz");
  EXPECT_EQ(to_valid_lossy("\xFF\xFE"), "\uFFFD\uFFFD");
  EXPECT_EQ(to_valid_lossy("\xF0\x9F\x98"), "\uFFFD");
  EXPECT_EQ(to_valid_lossy("\xE0\x80\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(to_valid_lossy("fine 中"), "fine 中");
}

TEST(Utf8, CountsAndCutsByScalar) {
  const std::string_view s = "a中😀b";
  EXPECT_EQ(count_scalars(s), 4u);
  EXPECT_EQ(cut_scalars(s, 0), "");
  EXPECT_EQ(cut_scalars(s, 2), "a中");
  EXPECT_EQ(cut_scalars(s, 3), "a中😀");
  EXPECT_EQ(cut_scalars(s, 99), s);
  EXPECT_EQ(offset_of_scalar(s, 2), 4u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\t\u3000 x y\u00A0\u2028\r\n"), "x y");
  EXPECT_EQ(trim("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(trim("\u2000\u200A\u202F\u205F\u1680\u0085\x0B\x0C"), "");
  EXPECT_EQ(trim_start("  中 "), "中 ");
  EXPECT_EQ(trim_end("  中\u3000"), "  中");
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0x180E));
}

TEST(Utf8, FindsControlCharacters) {
  EXPECT_FALSE(has_control("sk-abc 中文"));
  EXPECT_TRUE(has_control("a\tb"));
  EXPECT_TRUE(has_control("a\x7f"));
  EXPECT_TRUE(has_control("a\u0085b"));
  EXPECT_TRUE(has_control("\u009f"));
  EXPECT_FALSE(has_control("\u00a0\u2028"));
  EXPECT_FALSE(has_control("\xff"));
}

TEST(Utf8, ValidityAndBlankTexts) {
  for (const char* good : {"", "abc", "中文", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(utf8::is_valid(good)) << good;
  }
  for (const char* bad : {"\xff", "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xe4\xb8", "a\xe4\xb8z"}) {
    EXPECT_FALSE(utf8::is_valid(bad)) << bad;
  }
  EXPECT_TRUE(utf8::trim("").empty());
  EXPECT_TRUE(utf8::trim(" \t\r\n\u00a0\u2028\u3000").empty());
  EXPECT_FALSE(utf8::trim(" x ").empty());
  EXPECT_FALSE(utf8::trim("\u200b").empty());  // zero-width space is no White_Space
}

}  // namespace
}  // namespace lorvix::utf8
