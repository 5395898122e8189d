// lorvix-invoke with the application's whole command table.
#include <iostream>

#include "app/commands/all.hpp"
#include "tools/lorvix-invoke/invoke.hpp"

int main(int argc, char** argv) {
  lorvix::commands::Registry registry;
  lorvix::commands::register_all_commands(registry);
  lorvix::commands::StateRegistry states;
  lorvix::commands::manage_all_states(states);
  return lorvix::invoke::run(registry, states, argc, argv, std::cin, stdout, stderr);
}
