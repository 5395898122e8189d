// libexec/lorvix/lorvix-help: no arguments, help and version, and the answer to a name no program holds.
#include <cstdlib>

#include "cli/entry.hpp"
#include "cli/usage.hpp"

namespace {

using namespace lorvix;

constexpr entry::Subcommand kRows[] = {
    {"-h", usage::print_usage},
    {"--help", usage::print_usage},
    {"help", usage::print_usage},  // no help per subcommand: further arguments are ignored
    {"version", usage::print_version},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
