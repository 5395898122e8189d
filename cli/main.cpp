// Entry of the command-line tool: one subcommand per process, whose status
// ends the process.
#include <cstdlib>

#include "cli/entry.hpp"

int main(int argc, char** argv) { std::exit(lorvix::entry::run(argc, argv)); }
