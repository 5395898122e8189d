// The long import runs of this process that the teacher can stop (a
// workbook's commit, a batch approval), by kind and library: a run holds its
// entry while it goes on and asks it between its steps; a stop command asks
// the runs of its kind into the library to stop.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/commands/state.hpp"

namespace lorvix::import {

namespace fs = std::filesystem;

struct StoppableRuns;

class StoppableRun {
 public:
  StoppableRun(lorvix::commands::StateRegistry& states, std::string_view kind, const fs::path& root);
  StoppableRun(const StoppableRun&) = delete;
  StoppableRun& operator=(const StoppableRun&) = delete;
  ~StoppableRun();

  bool stop_asked() const { return stop_->load(); }

  // Asks the runs of `kind` into the library at `root` (any path inside it)
  // to stop at their next step; whether one was running.
  static bool ask_to_stop(lorvix::commands::StateRegistry& states, std::string_view kind, const fs::path& root);

 private:
  StoppableRuns& runs_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace lorvix::import
