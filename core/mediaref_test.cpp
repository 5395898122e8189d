// Stub text round trip, the lenient reader and the order of its failures.
#include "core/mediaref.hpp"

#include <gtest/gtest.h>

namespace lorvix::mediaref {
namespace {

using Kind = ParseError::Kind;

// Checks the stub format in both directions: the exact text written, and the spread of texts read
// back. The round trip compares whole MediaRef values, so a field that to_text and parse treat
// differently fails here. The failure table fixes which error is reported when a text has more
// than one.
TEST(MediaRef, RoundTripsAndPaths) {
  const MediaRef ref{.original = "图1.PNG", .mime = "image/png", .hash = "3fa2b9c01d7e", .size = 1234};
  EXPECT_EQ(ref.to_text(), "%%LORVIX-MEDIAREF\nhash: 3fa2b9c01d7e\nsize: 1234\nmime: image/png\noriginal: 图1.PNG\n");
  EXPECT_EQ(parse(ref.to_text()), ref);
  EXPECT_EQ(ref.shared_relpath(), "3f/3fa2b9c01d7e.PNG");
  // Without a usable extension the object name is the bare hash. That covers no dot, a trailing
  // dot and, below, a dot that stands before a slash.
  EXPECT_EQ((MediaRef{.original = "clip", .hash = "ab12"}).shared_relpath(), "ab/ab12");
  EXPECT_EQ((MediaRef{.original = "clip.", .hash = "ab12"}).shared_relpath(), "ab/ab12");
  EXPECT_EQ((MediaRef{.original = "a.b.mp3", .hash = "c"}).shared_relpath(), "c/c.mp3");
  EXPECT_EQ((MediaRef{.original = "a./x/y", .hash = "cd"}).shared_relpath(), "cd/cd");
  EXPECT_EQ(with_mediaref_suffix("a.png"), "a.png.mediaref");
}

TEST(MediaRef, LenientReader) {
  // The second hash replaces the first, "note" has no colon and is passed over, and an empty mime
  // still counts as present.
  const auto ref = parse(
      "\xEF\xBB\xBF\r\n\r\n  %%LORVIX-MEDIAREF  \r\noriginal: a b.mp3 \r\nnote\r\nextra: 1\r\nmime:\r\n"
      "size: +42\r\nhash: 00ff\r\nhash: 0a1b\r\n");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, (MediaRef{.original = "a b.mp3", .mime = "", .hash = "0a1b", .size = 42}));
  EXPECT_TRUE(parse("%%LORVIX-MEDIAREF\nhash: " + std::string(64, 'e') + "\nsize: 1\nmime: x\noriginal: y"));
}

TEST(MediaRef, Failures) {
  struct Case {
    const char* text;
    ParseError error;
  };
  for (const Case& c : {
           // Some texts have two faults, which fixes the order of checks: "size: -1" without a
           // hash gives BadSize, and "hash: aB" without a size gives BadHash. The size
           // 18446744073709551616 is 2^64, one more than std::uint64_t can hold.
           Case{"", {Kind::MissingHeader, ""}},
           {"%%LORVIX-MEDIAREF v=1\nhash: ab\n", {Kind::MissingHeader, ""}},
           {"hash: ab\n%%LORVIX-MEDIAREF\n", {Kind::MissingHeader, ""}},
           {"%%LORVIX-MEDIAREF\nsize: -1\n", {Kind::BadSize, ""}},
           {"%%LORVIX-MEDIAREF\nsize: 1.5\nhash: ab\nmime: a\noriginal: b", {Kind::BadSize, ""}},
           {"%%LORVIX-MEDIAREF\nhash: ab\nsize:\n", {Kind::BadSize, ""}},
           {"%%LORVIX-MEDIAREF\nsize: 18446744073709551616\n", {Kind::BadSize, ""}},
           {"%%LORVIX-MEDIAREF\nsize: 1\nmime: a\n", {Kind::MissingField, "hash"}},
           {"%%LORVIX-MEDIAREF\nhash: aB\n", {Kind::BadHash, ""}},
           {"%%LORVIX-MEDIAREF\nhash:\nsize: 1\n", {Kind::BadHash, ""}},
           {"%%LORVIX-MEDIAREF\nhash: ab\n", {Kind::MissingField, "size"}},
           {"%%LORVIX-MEDIAREF\nhash: ab\nsize: 3\noriginal: x\n", {Kind::MissingField, "mime"}},
           {"%%LORVIX-MEDIAREF\nhash: ab\nsize: 3\nmime: x\n", {Kind::MissingField, "original"}},
       }) {
    const auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ((ParseError{Kind::MissingField, "mime"}).message(), "E-MEDIAREF-FIELD: 缺字段 `mime`");
  EXPECT_EQ((ParseError{Kind::BadHash, ""}).message(), "E-MEDIAREF-HASH: hash 应为 hex 字符（小写）");
}

}  // namespace
}  // namespace lorvix::mediaref
