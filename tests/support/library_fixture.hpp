// Test fixture of the command tests: a real library in a scratch folder, its
// index loaded into SearchState, and the command registry with the managed
// states the commands take, invoked with JSON arguments.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table/all.hpp"
#include "app/commands/registry.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/question_cmds.hpp"
#include "app/plugin/hooks.hpp"
#include "app/storage/library_folder.hpp"
#include "app/storage/save.hpp"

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

// Runs `write` in a child process that is killed the moment a safe write
// has moved its new file into place (the target `target_name` beside the
// temporary), before anything after it: what a kill -9 then leaves.
inline void killed_after_replace(const std::function<void()>& write, const std::string& target_name) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    save::test_hooks::set_before_rename([target_name](const fs::path& tmp) {
      ::rename(tmp.c_str(), (tmp.parent_path() / target_name).c_str());
      ::kill(::getpid(), SIGKILL);
    });
    write();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write never reached its rename";
}

}  // namespace lorvix::storage_test
