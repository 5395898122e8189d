// The set-once directories: unset reads fail with their own texts, the first
// set wins, files are joined onto the directory.
#include "app/storage/app_config.hpp"

#include <gtest/gtest.h>

#include "app/ai/consent.hpp"

namespace lorvix {
namespace {

// One test per cell: the cells are process-wide and can be set only once.
TEST(AppConfig, UnsetThenFirstSetWins) {
  auto before = app_config::file("mcp-settings.json");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "app config 目录未初始化");
  EXPECT_EQ(app_config::dir().error(), "app config 目录未初始化");

  app_config::set_dir("/tmp/first");
  app_config::set_dir("/tmp/second");
  EXPECT_EQ(app_config::dir().value(), "/tmp/first");
  EXPECT_EQ(app_config::file("mcp-settings.json").value(), "/tmp/first/mcp-settings.json");
}

TEST(AiConsentDir, UnsetThenFirstSetWins) {
  EXPECT_EQ(ai::consent::dir().error(), "AI 同意目录未初始化");
  ai::consent::set_dir("cfg");
  ai::consent::set_dir("/elsewhere");
  EXPECT_EQ(ai::consent::dir().value(), "cfg");
}

}  // namespace
}  // namespace lorvix
