// lorvix-invoke with the application's whole command table.
#include <iostream>

#include "app/commands/all.hpp"
#include "app/index/scan_library.hpp"
#include "app/storage/question_cmds.hpp"
#include "tools/lorvix-invoke/invoke.hpp"

int main(int argc, char** argv) {
  lorvix::commands::Registry registry;
  lorvix::commands::register_all_commands(registry);
  lorvix::commands::StateRegistry states;
  lorvix::scan_library::manage_scan_states(states);
  lorvix::commands::manage_question_states(states);
  return lorvix::invoke::run(registry, states, argc, argv, std::cin, stdout, stderr);
}
