// lorvix-invoke with the application's whole command table.
#include <unistd.h>

#include <cstdlib>

#include "app/ai/consent.hpp"
#include "app/base/os/xdg.hpp"
#include "app/command_table/all.hpp"
#include "app/plugin/state.hpp"
#include "app/storage/app_config.hpp"
#include "tools/lorvix-invoke/invoke.hpp"

int main(int argc, char** argv) {
  // Commands that keep settings in the configuration folder find it here.
  if (const char* dir = std::getenv("LORVIX_APP_CONFIG_DIR"); dir && *dir) {
    lorvix::app_config::set_dir(dir);
    lorvix::ai::consent::set_dir(dir);
  }
  lorvix::commands::Registry registry;
  lorvix::commands::register_all_commands(registry);
  lorvix::commands::StateRegistry states;
  lorvix::commands::manage_all_states(states);
  // The installed plugins of the application's data folder (developer mode off).
  auto data = lorvix::os::xdg::data_home();
  states.manage(lorvix::plugin::load_plugin_state(
      data ? lorvix::Result<std::filesystem::path>(*data / lorvix::app_config::kIdentifier)
           : lorvix::Result<std::filesystem::path>(std::unexpected<std::string>("no XDG data folder"))));
  return lorvix::invoke::run(registry, states, argc, argv, STDIN_FILENO, stdout, stderr);
}
