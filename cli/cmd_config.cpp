// The `config` subcommand.
#include "cli/cmd_config.hpp"

#include <fmt/format.h>

#include "cli/cli_config.hpp"
#include "cli/console.hpp"

namespace lorvix::cmd_config {
namespace {

// The only key the tool sets; others in the file are kept and can be read.
constexpr std::string_view kDefaultLib = "default_lib";

// args[0] is the word "get" itself, so the key is args[1] and two entries are needed. Operands
// after the key are ignored.
int get(std::span<const std::string> args) {
  if (args.size() < 2) {
    console::err_line("用法：lorvix config get <key>");
    return 1;
  }
  const std::string& key = args[1];
  auto config = cli_config::load();
  auto it = config.find(key);
  if (it == config.end()) {
    console::err_line(fmt::format("未设置：{}", key));
    return 1;
  }
  console::out_line(it->second);
  return 0;
}

int set(std::span<const std::string> args) {
  if (args.size() < 3) {
    console::err_line("用法：lorvix config set <key> <value>");
    return 1;
  }
  const std::string& key = args[1];
  // Tested before the file is loaded, so a refused key leaves it untouched.
  if (key != kDefaultLib) {
    console::err_line(fmt::format("不支持的 key：{}（目前只支持 default_lib）", key));
    return 1;
  }
  // The whole map is loaded, changed and saved again, which is what keeps the file's other keys. A
  // file that loads as empty therefore loses its old keys here.
  auto config = cli_config::load();
  config.insert_or_assign(key, args[2]);
  if (auto saved = cli_config::save(config); !saved) {
    console::err_line(fmt::format("保存失败：{}", saved.error()));
    return 1;
  }
  return 0;
}

int list() {
  for (const auto& [key, value] : cli_config::load()) console::out_line(fmt::format("{}={}", key, value));
  return 0;
}

}  // namespace

// No operand and an unknown one both fall through to the usage text and status 1.
int run(std::span<const std::string> args) {
  if (!args.empty()) {
    if (args[0] == "get") return get(args);
    if (args[0] == "set") return set(args);
    if (args[0] == "list") return list();
  }
  console::err_line(kUsage);
  return 1;
}

}  // namespace lorvix::cmd_config
