// The one table of every area's commands.
#pragma once

#include "app/commands/registry.hpp"

namespace lorvix::commands {

// Registers the commands of every area; each area adds its line in all.cpp.
void register_all_commands(Registry& registry);

// Puts every area's managed state (empty) into `states`; each area adds its line in all.cpp.
void manage_all_states(StateRegistry& states);

}  // namespace lorvix::commands
