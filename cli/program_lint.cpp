// libexec/lorvix/lorvix-lint: `lorvix lint` and `lorvix migrate`.
#include <cstdlib>

#include "cli/entry.hpp"
#include "cli/run_lint.hpp"

namespace {

using namespace lorvix;

// The lint runner answers -h and --help with its own usage.
constexpr entry::Subcommand kRows[] = {
    {"lint", cli::run_lint},
    {"migrate", cli::run_migrate},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
