// Every area registers its commands from its own folder through one
// register_<area>_commands(Registry&) function, called from here in one place.
#include "app/commands/all.hpp"

#include "app/storage/library_cmds.hpp"
#include "app/storage/media_cmds.hpp"

namespace lorvix::commands {

void register_all_commands(Registry& registry) {
  register_storage_commands(registry);
  register_media_commands(registry);
}

}  // namespace lorvix::commands
