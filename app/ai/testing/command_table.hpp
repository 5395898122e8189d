// A command table holding some AI commands, for tests that call them as the
// interface does: JSON arguments in, the reply or the rejection out.
//
//   ai_testing::CommandTable table(lorvix::commands::register_consent_commands);
//   auto r = table.invoke("ai_set_consent", {{"libPath", lib}, {"consented", true}});
//   EXPECT_EQ(table.refusal("ai_set_consent", {...}), "AI 同意目录未初始化");
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/commands/registry.hpp"

namespace lorvix::ai_testing {

class CommandTable {
 public:
  // With a runtime, asynchronous commands run on its pool as in the programs.
  explicit CommandTable(void (*register_commands)(commands::Registry&), bool with_runtime = false) {
    register_commands(registry);
    if (with_runtime) commands::ensure_runtime(states);
  }

  Result<commands::Reply, commands::Failure> invoke(std::string_view name, nlohmann::json args) {
    return registry.invoke(name, args, app);
  }

  // The detail of the E-CMD-IO error the call fails with, or the text of an
  // argument rejection; a success fails the test.
  std::string refusal(std::string_view name, nlohmann::json args) {
    auto r = invoke(name, std::move(args));
    EXPECT_FALSE(r) << name << " succeeded";
    if (r) return {};
    if (const auto* text = r.error().text()) return *text;
    const auto* c = r.error().app_error()->as<error::Command>();
    EXPECT_TRUE(c) << r.error().payload().dump();
    if (!c) return {};
    EXPECT_EQ(c->code, "E-CMD-IO");
    EXPECT_EQ(c->message_key, "errors.cmd.io");
    return c->detail;
  }

  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  commands::Registry registry;
};

}  // namespace lorvix::ai_testing
