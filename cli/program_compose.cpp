// libexec/lorvix/lorvix-compose: `lorvix compose`.
#include <cstdlib>

#include "cli/cmd_compose.hpp"
#include "cli/entry.hpp"

namespace {

using namespace lorvix;

// Serves one subcommand; the row's name must match its route in programs::kRoutes, or entry::run
// answers with the usage.
constexpr entry::Subcommand kRows[] = {
    {"compose", cmd_compose::run, cmd_compose::kUsage},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
