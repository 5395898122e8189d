// The search subcommand.
#include "cli/cmd_search.hpp"

#include <fmt/format.h>

#include "app/index/browse.hpp"
#include "app/index/fetch.hpp"
#include "cli/console.hpp"
#include "cli/index_args.hpp"
#include "cli/run_lint.hpp"

namespace lorvix::cmd_search {

// The names list sets both the scope and the order of the result. A given subject is used as it
// stands, with no check that the index has it; otherwise the names keep the order in which
// subjects() returns them.
Result<std::vector<std::string>, index::Error> collect_qids(index::Index& idx, const std::string& query,
                                                            const std::optional<std::string>& type,
                                                            const std::optional<std::string>& subject) {
  std::vector<std::string> names;
  if (subject) {
    names.push_back(*subject);
  } else {
    auto subjects = idx.subjects();
    if (!subjects) return fail(std::move(subjects).error().context("列出 subject 失败："));
    for (auto& s : *subjects) names.push_back(std::move(s.name));
  }
  index::browse::BrowseQuery q;
  q.query = query;
  q.type_filter = type;
  q.sel_kind = "all";
  auto per_subject = index::browse::browse_per_subject(idx, q, names);
  if (!per_subject) return fail(std::move(per_subject).error().context("search 失败："));
  std::vector<std::string> out;
  // Joining the lists subject by subject gives no ranking across subjects: with m1 and m2 under 数学
  // and p1 under 物理, the result is m1, m2, p1.
  for (auto& ids : *per_subject) out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

int run(std::span<const std::string> args) {
  index_args::Common common;
  std::optional<std::string> type;
  std::optional<std::string> subject;
  std::optional<std::string> query;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--type" || arg == "--subject") {
      // Without a value the option is cleared, and only the option is consumed.
      auto& target = arg == "--type" ? type : subject;
      // In `--type --json` the next word starts with "--", so it is left for the next turn of the
      // loop and still switches on JSON. `--type A --type` ends with no filter.
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) target = args[++i];
      else target.reset();
      continue;
    }
    auto taken = index_args::take(args, i, common);
    if (!taken) {
      console::err_line(taken.error().text());
      return 1;
    }
    if (*taken == index_args::Taken::no) query = arg;  // the last one wins
  }
  if (!query) {
    console::err_line(kUsage);
    return 1;
  }
  // The index is opened only once the arguments are complete, so a missing query prints the usage
  // line even when no library is named.
  auto idx = index_args::open_index(common.lib);
  if (!idx) {
    console::err_line(idx.error().text());
    return 1;
  }
  auto ids = collect_qids(*idx, *query, type, subject);
  if (!ids) {
    console::err_line(ids.error().message);
    return 1;
  }
  if (common.json) {
    std::string out = "[";
    // The comma goes before every id but the first, so no matches give [] and two give
    // ["m1","m2"].
    for (std::size_t i = 0; i < ids->size(); ++i) out += (i == 0 ? "" : ",") + cli::json_str((*ids)[i]);
    console::out_line(out + "]");
  } else {
    for (const auto& id : *ids) console::out_line(id);
  }
  return 0;
}

}  // namespace lorvix::cmd_search
