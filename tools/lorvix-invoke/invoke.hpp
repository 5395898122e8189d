// lorvix-invoke: binds and calls registered commands from the command line,
// exactly as the window's dispatcher does, for scripts and process tests.
#pragma once

#include <cstdio>

#include "app/commands/registry.hpp"

namespace lorvix::invoke {

// `NAME [JSON]`: prints the result on stdout (exit 0) or the rejection on
// stderr (exit 1); events go to stderr as {"event":…,"payload":…} lines.
// No arguments: reads `NAME [JSON]` lines from the descriptor `in` and
// answers each with one {"ok":…} or {"err":…} line on stdout, events as
// {"event":…} lines, all in one process so managed state lives across lines.
int run(const commands::Registry& registry, commands::StateRegistry& states, int argc, char** argv, int in,
        std::FILE* out, std::FILE* err);

}  // namespace lorvix::invoke
