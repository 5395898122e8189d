// Round trips of the encoder and the decoder, and the strict decoder's
// refusal of every form but the canonical one, with the place of the fault.
#include "core/base/base64.hpp"

#include <gtest/gtest.h>

namespace lorvix::base64 {
namespace {

// The vectors cover the three possible tail lengths: "f" leaves one byte over and takes two "=",
// "fo" leaves two and takes one, and "foo" fills its group and takes none.
TEST(Base64, RoundTripsTheRfcVectorsAndBinary) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(decode(coded), std::string(plain));
  }
  // The length is passed because a plain C string would end at the leading NUL. The last byte is
  // "=" as data, which must not be mistaken for padding.
  std::string binary("\0\xff\x10=", 4);
  EXPECT_EQ(decode(encode(binary)), binary);
}

TEST(Base64, RefusesWhatIsNotBase64) {
  EXPECT_FALSE(decode("Zm9"));
  EXPECT_FALSE(decode("Zm9*"));
}

TEST(Base64Strict, CanonicalInputDecodes) {
  // Three bytes FB FF BF split into the six-bit values 62, 63, 62, 63, so the first case uses both
  // symbols outside letters and digits.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"+/+/", "\xFB\xFF\xBF"}, {"iVBORw0KGgo=", "\x89PNG\r\n\x1A\n"},
  };
  for (auto [in, out] : cases) {
    auto r = decode_strict(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, out) << in;
  }
}

TEST(Base64Strict, EverythingElseIsRefused) {
  // Several rows hold two faults and so fix which is told first: "Zm9v\nZm9v" has nine bytes, yet
  // the byte is named, not the length. In "Zh==" the "h" is 33, binary 100001; its low four bits
  // belong to no byte and must be zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid length 2: not a multiple of 4"},
      {"Zm9v\nZm9v", "invalid byte 0x0A at offset 4"},
      {"Zm9vZm9", "invalid length 7: not a multiple of 4"},
      {"data:image/png;base64,iVBO", "invalid byte 0x3A at offset 4"},
      {"Zm 9", "invalid byte 0x20 at offset 2"},
      {"Zm-_", "invalid byte 0x2D at offset 2"},
      {"Zg==Zm9v", "misplaced padding at offset 2"},
      {"Z===", "misplaced padding at offset 1"},
      {"Zm=v", "misplaced padding at offset 2"},
      {"Zh==", "non-zero bits after the data at offset 1"},
      {"Zm9=", "non-zero bits after the data at offset 2"},
  };
  for (auto [in, message] : cases) {
    auto r = decode_strict(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), message) << in;
  }
}

TEST(Base64Url, UnpaddedUrlAlphabetBothWaysAndNothingElseRead) {
  EXPECT_EQ(encode_url("\xFB\xFF\xBF"), "-_-_");
  EXPECT_EQ(encode_url("f"), "Zg");
  // Thirty bytes make 40 symbols and the last two make 3, with no "=" to fill the group.
  EXPECT_EQ(encode_url(std::string(32, '\0')).size(), 43u);
  EXPECT_EQ(*decode_url_strict("Zm9vYg"), "foob");
  EXPECT_EQ(*decode_url_strict("-_-_"), "\xFB\xFF\xBF");
  EXPECT_EQ(*decode_url_strict(""), "");
  // "Zm9vY" leaves one symbol over, and its six bits cannot hold a byte.
  for (std::string_view bad : {"Zg==", "+/+/", "Zm9vY", "Zh", "Zm 9"}) EXPECT_FALSE(decode_url_strict(bad)) << bad;
}

}  // namespace
}  // namespace lorvix::base64
