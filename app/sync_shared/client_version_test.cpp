/*
 * Checks parse_triple against a table of accepted and rejected texts, where nullopt marks a
 * rejection.
 */
#include "app/sync_shared/client_version.hpp"

#include <gtest/gtest.h>

namespace lorvix::cloud_sync::client_version {
namespace {

TEST(ParseTriple, ReadsOnlyThreePlainNumbersBehindThePrefix) {
  struct Case {
    std::string_view text, prefix;
    std::optional<Triple> want;
  };
  // 9007199254740991 is 2^53 - 1, the largest piece allowed, and the next number is refused. The
  // twenty-digit piece would not fit in 64 bits, so it shows that the limit is tested digit by
  // digit and not after the whole number is read.
  const Case cases[] = {
      {"desktop/0.7.0", "desktop/", Triple{0, 7, 0}},
      {" \n desktop/0.7.0\t", "desktop/", Triple{0, 7, 0}},
      {"desktop/ 0.7.0", "desktop/", std::nullopt},  // the inner blank is not trimmed
      {"0.7.0", "desktop/", std::nullopt},
      {"0.0.0", "", Triple{0, 0, 0}},
      {"\u30000.8.0\u3000", "", Triple{0, 8, 0}},  // Unicode white space
      {"10.20.30", "", Triple{10, 20, 30}},
      {"9007199254740991.0.1", "", Triple{9007199254740991, 0, 1}},
      {"9007199254740992.0.1", "", std::nullopt},
      {"1.2.99999999999999999999", "", std::nullopt},
      {"1.2", "", std::nullopt},
      {"1.2.3.4", "", std::nullopt},
      {"01.2.3", "", std::nullopt},
      {"1.2.00", "", std::nullopt},
      {"1..3", "", std::nullopt},
      {"1.2.", "", std::nullopt},
      {".1.2", "", std::nullopt},
      {"1.2.x", "", std::nullopt},
      {"1.2.3-beta", "", std::nullopt},
      {"+1.2.3", "", std::nullopt},
      {"v1.2.3", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_triple(c.text, c.prefix);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // A failed EXPECT does not end the test, so both values are checked before they are
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace lorvix::cloud_sync::client_version
