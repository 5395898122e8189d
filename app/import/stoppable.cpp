/*
 * Keeps a mutex-guarded list of running imports in the state registry. Constructing a run adds its
 * entry and destroying it removes the entry. A stop request only sets the flag that the entry
 * shares with its run, so the run ends when it next checks.
 */
#include "app/import/stoppable.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/import_model/events.hpp"

namespace lorvix::import {

// Managed state: the runs going on, each with the word that stops it.
struct StoppableRuns {
  struct Entry {
    std::string kind;
    // Compared as a normalized path. Only the stop side maps its path through lib_root_of, so a
    // run must be given the library root itself.
    fs::path root;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  std::mutex mutex;
  std::vector<Entry> running;  // guarded by mutex
};

namespace {

StoppableRuns& runs_of(lorvix::commands::StateRegistry& states) {
  states.emplace<StoppableRuns>();
  return *states.find<StoppableRuns>();
}

}  // namespace

StoppableRun::StoppableRun(lorvix::commands::StateRegistry& states, std::string_view kind, const fs::path& root)
    : runs_(runs_of(states)), stop_(std::make_shared<std::atomic<bool>>(false)) {
  std::lock_guard lock(runs_.mutex);
  runs_.running.push_back({std::string(kind), root.lexically_normal(), stop_});
}

StoppableRun::~StoppableRun() {
  std::lock_guard lock(runs_.mutex);
  // Matches the flag's pointer, so another run of the same kind and library keeps its entry.
  std::erase_if(runs_.running, [&](const StoppableRuns::Entry& e) { return e.stop == stop_; });
}

bool StoppableRun::ask_to_stop(lorvix::commands::StateRegistry& states, std::string_view kind, const fs::path& root) {
  const fs::path library = lib_root_of(root).lexically_normal();
  StoppableRuns& runs = runs_of(states);
  std::lock_guard lock(runs.mutex);
  bool any = false;
  for (StoppableRuns::Entry& e : runs.running)
    if (e.kind == kind && e.root == library) {
      e.stop->store(true);
      any = true;
    }
  return any;
}

}  // namespace lorvix::import
