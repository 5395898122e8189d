// The get subcommand.
#include "cli/cmd_get.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/index/fetch.hpp"
#include "cli/console.hpp"
#include "cli/index_args.hpp"
#include "cli/run_lint.hpp"

namespace lorvix::cmd_get {

// Shared options go into common, and what take leaves over is an id, so ids and options may be
// mixed in any order. The index is opened after at least one id is known.
int run(std::span<const std::string> args) {
  index_args::Common common;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto taken = index_args::take(args, i, common);
    if (!taken) {
      console::err_line(taken.error().text());
      return 1;
    }
    // The set filters repeats while the vector keeps the order typed: "b a b" asks for b, then a.
    if (*taken == index_args::Taken::no && seen.insert(args[i]).second) ids.push_back(args[i]);  // once each
  }
  if (ids.empty()) {
    console::err_line(kUsage);
    return 1;
  }
  auto idx = index_args::open_index(common.lib);
  if (!idx) {
    console::err_line(idx.error().text());
    return 1;
  }
  auto rows = idx->get(ids);
  if (!rows) {
    console::err_line(fmt::format("get 失败：{}", rows.error()));
    return 1;
  }
  if (common.json) {
    // The array is put together by hand. The format adds no quotes around the values, so json_str
    // has to supply them with the escapes. No rows give "[]".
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
