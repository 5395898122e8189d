// lorvix-invoke with the application's whole command table.
#include <cstdlib>
#include <iostream>

#include "app/ai/consent.hpp"
#include "app/command_table/all.hpp"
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
  return lorvix::invoke::run(registry, states, argc, argv, std::cin, stdout, stderr);
}
