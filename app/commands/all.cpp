// Every area registers its commands from its own folder through one
// register_<area>_commands(Registry&) function, called from here in one place.
#include "app/commands/all.hpp"

namespace lorvix::commands {

void register_all_commands(Registry& registry) {
  (void)registry;  // no area has commands yet; each adds `register_<area>_commands(registry);` here
}

}  // namespace lorvix::commands
