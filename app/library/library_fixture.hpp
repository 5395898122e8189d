// Test fixture of the command tests: a real library in a scratch folder, its
// index loaded into SearchState, and the command registry with the managed
// states the commands take, invoked with JSON arguments.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/all.hpp"
#include "app/commands/registry.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/question_cmds.hpp"
#include "app/plugin/hooks.hpp"
#include "app/storage/library_folder.hpp"

namespace lorvix::storage_test {

using nlohmann::json;

class LibraryFixture : public LibraryFolder {
 protected:
  void SetUp() override {
    LibraryFolder::SetUp();
    commands::register_all_commands(registry);
    commands::manage_question_states(states);
  }

  // Scans the library and loads its index, as the scan command does.
  void load() {
    auto scanned = scan_cmds::build_index(root);
    ASSERT_TRUE(scanned) << scanned.error();
    auto guard = search().index.lock();
    ASSERT_TRUE(guard);
    **guard = std::move(scanned->index);
  }
  SearchState& search() { return *states.find<SearchState>(); }

  Result<json, commands::Failure> call(std::string_view name, json args) {
    commands::AppHandle app{states, nullptr};
    return registry.invoke(name, commands::Payload{std::move(args)}, app);
  }
  // The reply of a call that must succeed.
  json ok(std::string_view name, json args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().payload().dump());
    return r ? *r : json();
  }
  // The AppError JSON of a call that must fail in its body.
  json err(std::string_view name, json args) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " succeeded: " << (r ? r->dump() : "");
    if (r) return json();
    return r.error().payload();
  }

  commands::StateRegistry states;
  commands::Registry registry;
};

}  // namespace lorvix::storage_test
