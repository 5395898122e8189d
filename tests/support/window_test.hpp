// Test support for the window tests: a private X display and user, the
// script step and a copy of the sample library. Header-only.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/desktop_launch.hpp"
#include "tests/support/xvfb.hpp"

namespace lorvix::test_support {

// A step that runs `body` in the page (an async function; its value is reported).
inline nlohmann::json js(const std::string& body) { return nlohmann::json{{"js", body}}; }

// The sample library copied to `to`, which must not exist yet.
inline void copy_sample_library(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy(std::filesystem::path(LORVIX_SOURCE_DIR) / "resources/sample-library", to,
                        std::filesystem::copy_options::recursive);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start"; }
  Xvfb x_;
  DesktopUser user_;
};

}  // namespace lorvix::test_support
