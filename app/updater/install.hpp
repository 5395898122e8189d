// Installing a verified artefact over the program's prefix: a ZIP of `bin/`,
// `libexec/lorvix/` and `share/lorvix/` unpacked into a staging folder inside
// the prefix (the same file system), synced, then swapped in with atomic
// exchanges. A failure swaps back what was swapped and leaves the prefix as
// it was, without a staging folder.
#pragma once

#include <filesystem>
#include <functional>

#include "app/updater/updater.hpp"
#include "core/base/result.hpp"

namespace lorvix::updater {

// The program every artefact must carry.
inline constexpr std::string_view kProgram = "bin/lorvix-local";
inline constexpr std::uint64_t kMaxEntries = 20'000;
inline constexpr std::uint64_t kMaxInflatedBytes = std::uint64_t{4} << 30;

struct InstallOptions {
  // Called before each swap with the path being replaced; a failure stops
  // the install there (tests put faults in here).
  std::function<Result<void>(const fs::path& target)> before_swap;
};

UpdateResult<> install(const Downloaded& artefact, const fs::path& prefix, const InstallOptions& options = {});
// The same for an artefact file opened by the caller (benchmarks, tests).
UpdateResult<> install_from_fd(int fd, const fs::path& prefix, const InstallOptions& options = {});

}  // namespace lorvix::updater
