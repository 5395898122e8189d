// libexec/lorvix/lorvix-config: `lorvix config`.
#include <cstdlib>

#include "cli/cmd_config.hpp"
#include "cli/entry.hpp"

namespace {

using namespace lorvix;

// Passes entry::run a single row, named as in programs::kRoutes, and ends the process with the
// status it returns.
constexpr entry::Subcommand kRows[] = {
    {"config", cmd_config::run, cmd_config::kUsage},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
