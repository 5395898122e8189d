// The one table of every command the interface can call: each name with the
// area that owns it (its folder under app/) and its mode. Every area
// registers its own commands from its folder (one registry.add line per
// command, in the area's register_<area>_commands); register_all_commands
// calls those and then gives every name that no area has registered yet a
// stand-in that answers "E-CMD-UNIMPLEMENTED" with the name in the detail.
// An area that lands therefore only adds its registration line here: its
// stand-ins disappear by themselves, and the rows below stay as they are. A
// registration whose name is not a row, or whose mode or area differs from
// its row's, stops the program at start-up.
#pragma once

#include <span>
#include <string_view>

#include "app/commands/registry.hpp"

namespace lorvix::commands {

struct TableRow {
  std::string_view name;
  std::string_view owner;  // the owning area's folder under app/: "storage", "import_stage", …
  Mode mode;
};

// All rows.
std::span<const TableRow> command_table();

// Registers the commands of every area and those of the hosting program
// (`host`: the desktop's own), checks them against the rows, then adds the
// stand-ins.
void register_all_commands(Registry& registry, void (*host)(Registry&) = nullptr);
// The two halves: the areas' own registrations, and a stand-in for every row
// still missing.
void register_area_commands(Registry& registry);
void register_stand_ins(Registry& registry);

// Puts every area's managed state (empty) into `states`; each area adds its line in all.cpp.
void manage_all_states(StateRegistry& states);

// The stand-in's answer for a command whose area has not landed.
AppError unimplemented(std::string_view name);

}  // namespace lorvix::commands
