// libexec/lorvix/lorvix-serve: `lorvix serve`.
#include <cstdlib>

#include "cli/cmd_serve.hpp"
#include "cli/entry.hpp"

namespace {

using namespace lorvix;

// Leaves start-up, argument checks and dispatch to entry::run, whose status for the single row
// becomes the exit status.
constexpr entry::Subcommand kRows[] = {
    {"serve", cmd_serve::run, cmd_serve::kUsage},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
