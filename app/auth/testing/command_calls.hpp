// Test support: the account commands called as the interface calls them,
// through a registry of their own, with the answer as JSON text or the
// rejection's code and detail. For test files only (it reports through gtest).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/auth/auth_cmds.hpp"
#include "app/commands/registry.hpp"

namespace lorvix::auth::testing {

class CommandCalls {
 public:
  using Coded = std::pair<std::string, std::string>;

  // `message_key`: what every rejection of these commands must carry (empty: any).
  explicit CommandCalls(std::string message_key = {}) : message_key_(std::move(message_key)) {
    commands::auth_cmds::register_auth_commands(registry_);
  }

  Result<commands::Reply, commands::Failure> invoke(std::string_view name,
                                                    nlohmann::json args = nlohmann::json::object()) {
    return registry_.invoke(name, commands::Payload{std::move(args)}, app_);
  }
  // The answer as JSON text ("failed" after a reported failure).
  std::string ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto r = invoke(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().payload().dump());
    return r ? r->dump() : "failed";
  }
  // The rejection as the interface gets it (null after an answer).
  nlohmann::json rejection(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto r = invoke(name, std::move(args));
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    return r ? nlohmann::json(nullptr) : checked(r.error().payload());
  }
  // {code, detail} of the rejection ({"answered", the answer} after an answer).
  Coded err(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto r = invoke(name, std::move(args));
    if (r) return {"answered", r->dump()};
    const nlohmann::json e = checked(r.error().payload());
    return {e.value("code", ""), e.value("detail", "")};
  }

 private:
  nlohmann::json checked(nlohmann::json e) const {
    if (!message_key_.empty()) {
      EXPECT_EQ(e.value("messageKey", ""), message_key_) << e.dump();
    }
    return e;
  }

  std::string message_key_;
  commands::StateRegistry states_;
  commands::AppHandle app_{states_, nullptr};
  commands::Registry registry_;
};

}  // namespace lorvix::auth::testing
