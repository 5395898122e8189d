// libexec/lorvix/lorvix-search: `lorvix search` and `lorvix get`.
#include <cstdlib>

#include "cli/cmd_get.hpp"
#include "cli/cmd_search.hpp"
#include "cli/entry.hpp"

namespace {

using namespace lorvix;

// Holds two subcommands behind one program; entry::run tells them apart by the first argument, so
// both names must equal those in programs::kRoutes.
constexpr entry::Subcommand kRows[] = {
    {"search", cmd_search::run, cmd_search::kUsage},
    {"get", cmd_get::run, cmd_get::kUsage},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
