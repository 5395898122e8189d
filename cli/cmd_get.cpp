// The get subcommand.
#include "cli/cmd_get.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/index/fetch.hpp"
#include "app/index/index.hpp"
#include "cli/console.hpp"
#include "cli/lib_arg.hpp"
#include "cli/run_lint.hpp"

namespace lorvix::cmd_get {

int run(std::span<const std::string> args) {
  bool json = false;
  std::optional<std::string> lib;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--lib") {
      auto value = lib_arg::require_value(args, i, "--lib");
      if (!value) {
        console::err_line(value.error());
        return 1;
      }
      lib = std::move(*value);
    } else if (arg.starts_with("--")) {
      console::err_line(fmt::format("未知参数：{}", arg));
      return 1;
    } else if (seen.insert(arg).second) {
      ids.push_back(arg);  // a repeated id prints once
    }
  }
  if (ids.empty()) {
    console::err_line("用法：lorvix get <id...> --lib <路径> [--json]");
    return 1;
  }
  auto root = lib_arg::resolve(lib);
  if (!root) {
    console::err_line(root.error());
    return 1;
  }
  auto idx = index::Index::open(*root);
  if (!idx) {
    console::err_line(fmt::format("打开索引失败：{}", idx.error()));
    return 1;
  }
  auto rows = idx->get(ids);
  if (!rows) {
    console::err_line(fmt::format("get 失败：{}", rows.error()));
    return 1;
  }
  if (json) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const auto& q = (*rows)[i];
      out += fmt::format(R"({}{{"qid":{},"raw":{}}})", i == 0 ? "" : ",", cli::json_str(q.qid), cli::json_str(q.raw));
    }
    console::out_line(out + "]");
  } else {
    for (const auto& q : *rows) console::out(fmt::format("--- {} ---\n{}\n\n", q.qid, q.raw));
  }
  return 0;
}

}  // namespace lorvix::cmd_get
