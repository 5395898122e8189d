// Which cloud API base is in force for an override and a version.
#include "app/auth/cloud_api.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace lorvix::cloud_api {
namespace {

TEST(CloudApi, ResolveBase) {
  const std::string prod(kProductionOrigin), staging(kStagingOrigin);
  struct Case {
    std::optional<std::string_view> override;
    std::string_view version;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "1.4.0", prod},
      {std::nullopt, "1.4.0+build-7", prod},  // a "-" after the first "+" does not count
      {std::nullopt, "1.4.0-rc.2", staging},
      {std::nullopt, "1.4.0-3+build", staging},
      {std::nullopt, "", prod},
      {"  \t ", "1.4.0-rc.2", staging},
      {"  http://127.0.0.1:9/base// ", "1.4.0", "http://127.0.0.1:9/base//"},
      {"not a url", "1.4.0", "not a url"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_base(c.override, c.version), c.expected) << c.version << " " << c.override.value_or("-");
}

TEST(CloudApi, ApiBaseReadsTheVariableAtEveryCall) {
  ::setenv(kOverrideVariable, " http://127.0.0.1:1 ", 1);
  EXPECT_EQ(api_base(), "http://127.0.0.1:1");
  ::setenv(kOverrideVariable, "http://127.0.0.1:2", 1);
  EXPECT_EQ(api_base(), "http://127.0.0.1:2");
  ::setenv(kOverrideVariable, "\xff", 1);  // not UTF-8: absent
  const std::string by_version = api_base();
  ::unsetenv(kOverrideVariable);
  EXPECT_EQ(api_base(), by_version);
  EXPECT_TRUE(by_version == kProductionOrigin || by_version == kStagingOrigin);
}

}  // namespace
}  // namespace lorvix::cloud_api
