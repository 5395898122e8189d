// The interface's declaration of every command (app/web/src/frame/
// commandMap.ts) against the table the desktop registers: the same names,
// the same argument keys, optional on both sides or on neither. The
// interface side is read by the pinned TypeScript compiler's checker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_setup/app_setup.hpp"
#include "app/base/resource_dirs.hpp"
#include "app/command_table/all.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/test_dirs.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kWeb = fs::path(LORVIX_SOURCE_DIR) / "app/web";

// { command: { key: optional } } of the registered table; null for a
// command whose area has not landed: its stand-in takes any arguments, so
// only its name is compared.
json table_listing() {
  commands::Registry landed;
  commands::register_area_commands(landed);
  app_setup::register_desktop_commands(landed);
  commands::Registry registry;
  commands::register_all_commands(registry, app_setup::register_desktop_commands);
  json out = json::object();
  for (const auto& name : registry.names()) {
    if (!landed.find(name)) {
      out[name] = nullptr;
      continue;
    }
    json keys = json::object();
    for (const auto& arg : registry.find(name)->args) keys[arg.key] = arg.optional;
    out[name] = std::move(keys);
  }
  return out;
}

// The same listing of the declaration in `map` (a commandMap.ts).
json interface_listing(const fs::path& map) {
  const auto node = resource_dirs::node_binary();
  EXPECT_TRUE(fs::exists(kWeb / "node_modules/typescript")) << "the interface's packages are missing (scripts/setup)";
  auto run = testing::run_process(node, {(kWeb / "scripts/command-keys.mjs").string(), map.string()},
                                  testing::inherited_env(), kWeb);
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(run.status == 0 ? run.out : "{}");
}

// Every difference, one line each; none when the two agree.
std::vector<std::string> differences(const json& table, const json& declared) {
  std::vector<std::string> out;
  for (const auto& [name, keys] : table.items()) {
    if (!declared.contains(name)) {
      out.push_back(name + ": registered, not declared");
      continue;
    }
    if (keys.is_null()) continue;
    const json& theirs = declared[name];
    for (const auto& [key, optional] : keys.items()) {
      if (!theirs.contains(key)) out.push_back(name + "." + key + ": taken by the command, not declared");
      else if (theirs[key] != optional)
        out.push_back(name + "." + key + (optional.get<bool>() ? ": optional in the command, required in the declaration"
                                                                : ": required by the command, optional in the declaration"));
    }
    for (const auto& [key, _] : theirs.items())
      if (!keys.contains(key)) out.push_back(name + "." + key + ": declared, not taken by the command");
  }
  for (const auto& [name, _] : declared.items())
    if (!table.contains(name)) out.push_back(name + ": declared, not registered");
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void replace_once(const fs::path& file, const std::string& from, const std::string& to) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << file;
  ASSERT_EQ(s.find(from, at + 1), std::string::npos) << from << " twice in " << file;
  s.replace(at, from.size(), to);
  std::ofstream(file, std::ios::trunc) << s;
}

TEST(CommandMap, DeclaresEveryRegisteredCommandWithItsArguments) {
  const json table = table_listing();
  ASSERT_GT(table.size(), 200u);
  const auto diff = differences(table, interface_listing(kWeb / "src/frame/commandMap.ts"));
  EXPECT_TRUE(diff.empty()) << "declare each command with its arguments in app/web/src/frame/commandMap.ts (records in wire.ts):\n"
                            << joined(diff);
}

// A key renamed on one side only: the listing check names it, and on the
// interface side the type check fails at the call site that still sends the
// old key.
TEST(CommandMap, ARenameOnOneSideIsCaught) {
  const json table = table_listing();
  ASSERT_TRUE(table.contains("read_library") && table["read_library"].contains("path"));

  json renamed = table;
  renamed["read_library"].erase("path");
  renamed["read_library"]["libraryPath"] = false;
  EXPECT_EQ(differences(renamed, interface_listing(kWeb / "src/frame/commandMap.ts")),
            (std::vector<std::string>{"read_library.libraryPath: taken by the command, not declared",
                                      "read_library.path: declared, not taken by the command"}));

  test_support::TempDir copy;
  fs::copy(kWeb / "src", copy / "src", fs::copy_options::recursive);
  fs::copy_file(kWeb / "tsconfig.json", copy / "tsconfig.json");
  fs::create_directory_symlink(kWeb / "node_modules", copy / "node_modules");
  std::ofstream(copy / "vite.config.ts") << "export default {};\n";
  replace_once(copy / "src/frame/commandMap.ts", "read_library: { args: { path: string }",
               "read_library: { args: { libraryPath: string }");

  EXPECT_EQ(differences(table, interface_listing(copy / "src/frame/commandMap.ts")),
            (std::vector<std::string>{"read_library.path: taken by the command, not declared",
                                      "read_library.libraryPath: declared, not taken by the command"}));

  auto tsc = testing::run_process(resource_dirs::node_binary(),
                                  {(kWeb / "node_modules/typescript/bin/tsc").string(), "--noEmit", "-p", "tsconfig.json"},
                                  testing::inherited_env(), copy.path());
  EXPECT_NE(tsc.status, 0);
  EXPECT_NE(tsc.out.find("src/frame/library.tsx"), std::string::npos) << tsc.out;
  EXPECT_NE(tsc.out.find("'path' does not exist"), std::string::npos) << tsc.out;
}

}  // namespace
}  // namespace lorvix
