// The interface's declaration of every command (app/web/src/frame/
// commandMap.ts) against the table the desktop registers: the same names,
// the same argument keys, optional on both sides or on neither, and replies
// of the shape the commands write: the keys of each record, down through its
// lists and members. The interface side is read by the pinned TypeScript
// compiler's checker; the table's replies come from each body's return type
// and its record's to_json.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <fstream>
#include <set>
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

// { command: reply shape } of the registered table (commands::Command::
// reply_shape); commands whose area has not landed are left out, and so are
// those written as untyped JSON, which go to `untyped`.
json table_replies(std::set<std::string>* untyped = nullptr) {
  commands::Registry landed;
  commands::register_area_commands(landed);
  app_setup::register_desktop_commands(landed);
  json out = json::object();
  for (const auto& name : landed.names()) {
    json shape = landed.find(name)->reply_shape();
    if (shape != "json") out[name] = std::move(shape);
    else if (untyped) untyped->insert(name);
  }
  return out;
}

json run_listing(const fs::path& map, bool replies) {
  const auto node = resource_dirs::node_binary();
  EXPECT_TRUE(fs::exists(kWeb / "node_modules/typescript")) << "the interface's packages are missing (scripts/setup)";
  std::vector<std::string> args = {(kWeb / "scripts/command-keys.mjs").string(), map.string()};
  if (replies) args.emplace_back("--replies");
  auto run = testing::run_process(node, args, testing::inherited_env(), kWeb);
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(run.status == 0 ? run.out : "{}");
}

// The same listings of the declaration in `map` (a commandMap.ts).
json interface_listing(const fs::path& map) { return run_listing(map, false); }
json interface_replies(const fs::path& map) { return run_listing(map, true); }

// ---- replies ----

const json& unwrap_nullable(const json& s) {
  return s.is_object() && s.contains("nullable") ? unwrap_nullable(s["nullable"]) : s;
}

std::string kind_of(const json& s) {
  if (s.is_string()) return s.get<std::string>();
  return s.begin().key();
}

void compare_reply(const json& written, const json& declared, const std::string& at, std::vector<std::string>& out);

// The keys a written and a declared object share; 0 unless both are objects.
std::size_t common_keys(const json& written, const json& declared) {
  if (kind_of(written) != "object" || kind_of(declared) != "object") return 0;
  std::size_t n = 0;
  for (const auto& [key, _] : written["object"].items()) n += declared["object"].contains(key) ? 1 : 0;
  return n;
}

// One line per key written and not declared, declared as always there and
// not written, and per member of another kind; `at` names the place.
void compare_reply(const json& written_in, const json& declared_in, const std::string& at, std::vector<std::string>& out) {
  const json& w = unwrap_nullable(written_in);
  const json& d = unwrap_nullable(declared_in);
  const std::string wk = kind_of(w), dk = kind_of(d);
  if (dk == "unknown") {
    if (at.find_first_of(".[") == std::string::npos) out.push_back(at + ": reply declared unknown");
    return;
  }
  if (wk == "any" || dk == "recursive") return;  // a member the probe left empty, or a type met again
  if (wk == "json") {
    out.push_back(at + ": written as untyped JSON, so its keys are not known to the table");
    return;
  }
  if (wk == "oneOf") {
    for (const auto& alt : w["oneOf"]) compare_reply(alt, d, at, out);
    return;
  }
  if (dk == "oneOf") {
    // None fits: the differences from the nearest (fewest, then most keys
    // in common), which name the keys.
    std::optional<std::pair<std::vector<std::string>, std::size_t>> nearest;
    for (const auto& alt : d["oneOf"]) {
      std::vector<std::string> diff;
      compare_reply(w, alt, at, diff);
      if (diff.empty()) return;
      const std::size_t shared = common_keys(w, unwrap_nullable(alt));
      if (!nearest || diff.size() < nearest->first.size() ||
          (diff.size() == nearest->first.size() && shared > nearest->second))
        nearest.emplace(std::move(diff), shared);
    }
    out.insert(out.end(), nearest->first.begin(), nearest->first.end());
    return;
  }
  if (wk == "null") {
    if (dk != "null") out.push_back(at + ": written as null, declared " + dk);
    return;
  }
  if (wk == "object" && dk == "object") {
    const json& keys = w["object"];
    const json& decl = d["object"];
    for (const auto& [key, shape] : keys.items()) {
      if (decl.contains(key)) compare_reply(shape, decl[key]["shape"], at + "." + key, out);
      else if (!d["open"].get<bool>()) out.push_back(at + "." + key + ": written by the command, not declared");
    }
    for (const auto& [key, member] : decl.items())
      if (!keys.contains(key) && !member["optional"].get<bool>())
        out.push_back(at + "." + key + ": declared, not written by the command");
    return;
  }
  if (wk == "map" && dk == "map") return compare_reply(w["map"], d["map"], at + "[]", out);
  if ((wk == "object" || wk == "map") && (dk == "object" || dk == "map")) return;  // keys known on one side only
  if (wk == "array" && dk == "array") return compare_reply(w["array"], d["array"], at + "[]", out);
  if (wk == "tuple" && dk == "tuple") {
    if (w["tuple"].size() != d["tuple"].size()) out.push_back(at + ": a tuple of another length");
    else
      for (std::size_t i = 0; i < w["tuple"].size(); ++i)
        compare_reply(w["tuple"][i], d["tuple"][i], at + "[" + std::to_string(i) + "]", out);
    return;
  }
  if ((wk == "array" && dk == "tuple") || (wk == "tuple" && dk == "array")) return;
  if (wk != dk) out.push_back(at + ": written as " + wk + ", declared " + dk);
}

std::vector<std::string> reply_differences(const json& table, const json& declared) {
  std::vector<std::string> out;
  for (const auto& [name, shape] : table.items())
    if (declared.contains(name)) compare_reply(shape, declared[name], name, out);
  return out;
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

// A copy of the interface's sources that a test plants a fault in, with what
// the listing and the type check need beside them.
std::unique_ptr<test_support::TempDir> interface_copy() {
  auto copy = std::make_unique<test_support::TempDir>();
  fs::copy(kWeb / "src", *copy / "src", fs::copy_options::recursive);
  fs::copy_file(kWeb / "tsconfig.json", *copy / "tsconfig.json");
  fs::create_directory_symlink(kWeb / "node_modules", *copy / "node_modules");
  std::ofstream(*copy / "vite.config.ts") << "export default {};\n";
  return copy;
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

  const auto planted = interface_copy();
  const test_support::TempDir& copy = *planted;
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

// The commands whose reply is untyped JSON, so the table knows no keys of it:
// a plugin panel's answer is whatever the plugin's method returned. A body
// that comes to return its record leaves this list, and none joins it.
const std::set<std::string> kUntypedReplies = {
    "plugin_panel_invoke",
};

TEST(CommandMap, DeclaresEveryReplyWithTheKeysTheCommandWrites) {
  std::set<std::string> untyped;
  const json table = table_replies(&untyped);
  ASSERT_GT(table.size() + untyped.size(), 200u);
  std::vector<std::string> new_untyped, now_typed;
  std::ranges::set_difference(untyped, kUntypedReplies, std::back_inserter(new_untyped));
  std::ranges::set_difference(kUntypedReplies, untyped, std::back_inserter(now_typed));
  EXPECT_TRUE(new_untyped.empty()) << "these commands answer untyped JSON, return their records instead: "
                                   << joined(new_untyped);
  EXPECT_TRUE(now_typed.empty()) << "these commands return records now, take them off the list: " << joined(now_typed);
  const json declared = interface_replies(kWeb / "src/frame/commandMap.ts");
  for (const auto& [name, shape] : declared.items())
    EXPECT_NE(shape, "unknown") << name << ": declare the reply's shape";
  const auto diff = reply_differences(table, declared);
  EXPECT_TRUE(diff.empty()) << "declare each reply as the command writes it in app/web/src/frame/commandMap.ts (records in wire.ts):\n"
                            << joined(diff);
}

// A reply key renamed in a record's to_json, or in the page's record only:
// the check names both ends, and on the page the type check fails where a
// screen still reads the old key.
TEST(CommandMap, AReplyKeyRenamedOnOneSideIsCaught) {
  const json table = table_replies();
  ASSERT_TRUE(table["http_api_get_settings"]["object"].contains("bind")) << table["http_api_get_settings"].dump();

  json renamed = table;
  auto& written = renamed["http_api_get_settings"]["object"];
  written["bindAddress"] = written["bind"];
  written.erase("bind");
  EXPECT_EQ(reply_differences(renamed, interface_replies(kWeb / "src/frame/commandMap.ts")),
            (std::vector<std::string>{"http_api_get_settings.bindAddress: written by the command, not declared",
                                      "http_api_get_settings.bind: declared, not written by the command"}));

  const auto planted = interface_copy();
  const test_support::TempDir& copy = *planted;
  replace_once(copy / "src/frame/wire.ts", "  bind: string;\n  port: number | null;", "  bindAddress: string;\n  port: number | null;");

  const auto diff = reply_differences(table, interface_replies(copy / "src/frame/commandMap.ts"));
  for (const std::string command : {"http_api_get_settings", "http_api_set_bind", "http_api_set_enabled"}) {
    EXPECT_NE(std::find(diff.begin(), diff.end(), command + ".bind: written by the command, not declared"), diff.end()) << joined(diff);
    EXPECT_NE(std::find(diff.begin(), diff.end(), command + ".bindAddress: declared, not written by the command"), diff.end())
        << joined(diff);
  }
  EXPECT_EQ(diff.size(), 6u) << joined(diff);

  auto tsc = testing::run_process(resource_dirs::node_binary(),
                                  {(kWeb / "node_modules/typescript/bin/tsc").string(), "--noEmit", "-p", "tsconfig.json"},
                                  testing::inherited_env(), copy.path());
  EXPECT_NE(tsc.status, 0);
  EXPECT_NE(tsc.out.find("src/screens/agents/"), std::string::npos) << tsc.out;
  EXPECT_NE(tsc.out.find("'bind' does not exist"), std::string::npos) << tsc.out;
}

// A member renamed inside a list, in the table or on the page only: the
// table's reply comes from a sample record whose lists hold an element, so
// the members of a folder in the tree and of a chapter row in the facets are
// compared too.
TEST(CommandMap, AMemberRenamedInsideAListIsCaught) {
  struct Plant {
    std::string command;
    json::json_pointer record;  // in the command's reply shape
    std::string place;          // of the record in the reply, as the check names it
    std::string key, renamed;
    std::string declared, declared_renamed;  // in wire.ts
    std::set<std::string> replying;          // the commands whose reply holds the record
  };
  const std::set<std::string> folder_commands = {"folder_tree",          "folder_create",       "folder_rename",
                                                 "folder_move",          "folder_delete",       "folder_add_question",
                                                 "folder_remove_question", "folder_set_question_folders"};
  const std::vector<Plant> plants = {
      {"folder_tree", json::json_pointer("/object/folders/array/object"), ".folders[].", "name", "title",
       "export interface FolderNode {\n  id: string;\n  name: string;", "export interface FolderNode {\n  id: string;\n  title: string;",
       folder_commands},
      {"facets", json::json_pointer("/object/chapters/array/object"), ".chapters[].", "path", "chapter",
       "chapters: { path: string; count: number }[];", "chapters: { chapter: string; count: number }[];", {"facets"}},
  };
  const json table = table_replies();
  const json declared = interface_replies(kWeb / "src/frame/commandMap.ts");
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.command + " " + plant.key);
    const std::string at = plant.command + plant.place;
    ASSERT_TRUE(table[plant.command].contains(plant.record) && table[plant.command][plant.record].contains(plant.key))
        << table[plant.command].dump();

    json renamed = table;
    auto& written = renamed[plant.command][plant.record];
    written[plant.renamed] = written[plant.key];
    written.erase(plant.key);
    EXPECT_EQ(reply_differences(renamed, declared),
              (std::vector<std::string>{at + plant.renamed + ": written by the command, not declared",
                                        at + plant.key + ": declared, not written by the command"}));

    const auto copy = interface_copy();
    replace_once(*copy / "src/frame/wire.ts", plant.declared, plant.declared_renamed);
    std::set<std::string> expected;
    for (const auto& command : plant.replying) {
      expected.insert(command + plant.place + plant.key + ": written by the command, not declared");
      expected.insert(command + plant.place + plant.renamed + ": declared, not written by the command");
    }
    const auto diff = reply_differences(table, interface_replies(*copy / "src/frame/commandMap.ts"));
    EXPECT_EQ(std::set<std::string>(diff.begin(), diff.end()), expected) << joined(diff);
  }
}

// A member renamed inside one alternative of a variant, in the table or on
// the page only: the sample records hold each alternative in turn, so the
// example block of a stored handout is compared as well as its cover.
TEST(CommandMap, AMemberRenamedInAVariantAlternativeIsCaught) {
  const json table = table_replies();
  const json::json_pointer blocks("/load_handout/object/blocks/array/oneOf");
  ASSERT_TRUE(table.contains(blocks)) << table["load_handout"].dump();
  const auto is_example = [](const json& alt) { return alt.contains("object") && alt["object"].contains("variationQids"); };
  const auto example = std::find_if(table[blocks].begin(), table[blocks].end(), is_example);
  ASSERT_NE(example, table[blocks].end()) << table["load_handout"].dump();
  ASSERT_TRUE((*example)["object"].contains("qid")) << example->dump();
  EXPECT_EQ(table[blocks].size(), 6u) << table["load_handout"].dump();

  json renamed = table;
  json& written = (*std::find_if(renamed[blocks].begin(), renamed[blocks].end(), is_example))["object"];
  written["exampleQid"] = written["qid"];
  written.erase("qid");
  const json declared = interface_replies(kWeb / "src/frame/commandMap.ts");
  EXPECT_EQ(reply_differences(renamed, declared),
            (std::vector<std::string>{"load_handout.blocks[].exampleQid: written by the command, not declared",
                                      "load_handout.blocks[].qid: declared, not written by the command"}));

  const auto copy = interface_copy();
  replace_once(*copy / "src/frame/wire.ts", "| { kind: \"example\"; qid: string; variationQids: string[] }",
               "| { kind: \"example\"; exampleQid: string; variationQids: string[] }");
  EXPECT_EQ(reply_differences(table, interface_replies(*copy / "src/frame/commandMap.ts")),
            (std::vector<std::string>{"load_handout.blocks[].qid: written by the command, not declared",
                                      "load_handout.blocks[].exampleQid: declared, not written by the command"}));
}

}  // namespace
}  // namespace lorvix
