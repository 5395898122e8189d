// libexec/lorvix/lorvix-install: `lorvix install`.
#include <cstdlib>

#include "cli/cmd_install.hpp"
#include "cli/entry.hpp"

namespace {

using namespace lorvix;

// Gives entry::run one row to dispatch to; its name has to equal the one programs::kRoutes sends
// here.
constexpr entry::Subcommand kRows[] = {
    {"install", cmd_install::run, cmd_install::kUsage},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
