// libexec/lorvix/lorvix-scan: `lorvix scan` and `lorvix migrate-library`.
#include <cstdlib>

#include "cli/cmd_migrate_library.hpp"
#include "cli/cmd_scan.hpp"
#include "cli/entry.hpp"

namespace {

using namespace lorvix;

// Serves two subcommands from one program: the front passes its arguments on unchanged, so
// entry::run still finds the name in the first one and picks the row by it.
constexpr entry::Subcommand kRows[] = {
    {"scan", cmd_scan::run, cmd_scan::kUsage},
    {"migrate-library", cmd_migrate_library::run, cmd_migrate_library::kUsage},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
