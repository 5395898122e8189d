#include "core/base/base64.hpp"

#include <gtest/gtest.h>

namespace lorvix::base64 {
namespace {

TEST(Base64, RoundTripsTheRfcVectorsAndBinary) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(decode(coded), std::string(plain));
  }
  std::string binary("\0\xff\x10=", 4);
  EXPECT_EQ(decode(encode(binary)), binary);
}

TEST(Base64, RefusesWhatIsNotBase64) {
  EXPECT_FALSE(decode("Zm9"));
  EXPECT_FALSE(decode("Zm9*"));
}

}  // namespace
}  // namespace lorvix::base64
