// libexec/lorvix/lorvix-import-ocr: `lorvix import-ocr`.
#include <cstdlib>

#include "cli/cmd_import_ocr.hpp"
#include "cli/entry.hpp"
#include "cli/test_hooks.hpp"

namespace {

using namespace lorvix;

// Calls the test hooks' install_from_env, then lets entry::run dispatch to the single row.
constexpr entry::Subcommand kRows[] = {
    {"import-ocr", cmd_import_ocr::run, cmd_import_ocr::kUsage},
};

}  // namespace

int main(int argc, char** argv) {
  // Must come first: the subcommand runs inside entry::run, and std::exit does not return.
  cli_test_hooks::install_from_env();
  std::exit(entry::run(argc, argv, kRows));
}
