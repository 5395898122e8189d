// Test fixture of the command tests: a real library in a scratch folder, its
// index loaded into SearchState, and the command registry with the managed
// states the commands take, invoked with JSON arguments.
#pragma once

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/all.hpp"
#include "app/commands/registry.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/plugin/hooks.hpp"
#include "app/storage/library.hpp"
#include "app/storage/question_cmds.hpp"
#include "app/storage/test_support.hpp"

namespace lorvix::storage_test {

using nlohmann::json;

// A question source that passes the lint.
inline std::string question(std::string_view id, std::string_view body = "求 1+1 的值。",
                            std::string_view subject = "数学") {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: {}\n%% chapter: 代数\n%% difficulty: 50\n"
      "%%END-META\n\n\\begin{{question}}\n{}\n\\end{{question}}\n",
      id, subject, body);
}

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "lib";
    fs::create_directories(root);
    ASSERT_TRUE(library::create_library(root, "测试库", "数学", "高中"));
    commands::register_all_commands(registry);
    commands::manage_question_states(states);
  }

  fs::path item(std::string_view id) const { return root / "items" / (std::string(id) + ".q") / "source.lrq"; }
  void add_question(std::string_view id, std::string_view body = "求 1+1 的值。") {
    write_bytes(item(id), question(id, body));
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

  TempDir dir;
  fs::path root;
  commands::StateRegistry states;
  commands::Registry registry;
};

}  // namespace lorvix::storage_test
