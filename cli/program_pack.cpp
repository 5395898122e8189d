// libexec/lorvix/lorvix-pack: `lorvix export` and `lorvix import` (question packs).
#include <cstdlib>

#include "cli/cmd_export.hpp"
#include "cli/cmd_import_pack.hpp"
#include "cli/entry.hpp"

namespace {

using namespace lorvix;

constexpr entry::Subcommand kRows[] = {
    {"export", cmd_export::run, cmd_export::kUsage},
    {"import", cmd_import_pack::run, cmd_import_pack::kUsage},
};

}  // namespace

int main(int argc, char** argv) { std::exit(entry::run(argc, argv, kRows)); }
