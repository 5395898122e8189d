// A large workbook and a large inbox, as the window's commands meet them:
//  - import_excel_commit of a sheet of 30,000 rows and six columns (stem,
//    four options, answer) through the command table, beside the bare parse
//    of the same workbook (opened, the sheet read and laid out in rows);
//  - inbox_list through the command table, its reply written out as the
//    bridge sends it, at 5,000 and at 30,000 of those candidates and at 148
//    candidates of 100 KB each, beside every candidate.json read and parsed
//    with nlohmann. Targets: 200 ms at 5,000 and 1 s at 30,000.
//
// bench_workbook_inbox [work-dir] [rounds=3]
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/command_table/all.hpp"
#include "app/import/excel.hpp"
#include "app/import_model/store.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/storage/library.hpp"
#include "bench/support/timing.hpp"
#include "bench/support/workbook_host.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::best_of_both;
using bench_support::die;
using bench_support::fresh_library;
using bench_support::seconds_of;

namespace {

constexpr int kRows = 30'000;

struct Host : bench_support::CommandHost {
  nlohmann::json call(std::string_view name, nlohmann::json args) {
    auto r = registry.invoke(name, commands::Payload{std::move(args)}, app);
    if (!r) die(fmt::format("{}: {}", name, r.error().payload().dump()));
    return r->is_binary() ? nlohmann::json() : nlohmann::json(*r);
  }
  // The reply text the bridge hands to the page.
  std::size_t call_text(std::string_view name, nlohmann::json args) {
    auto r = registry.invoke(name, commands::Payload{std::move(args)}, app);
    if (!r) die(fmt::format("{}: {}", name, r.error().payload().dump()));
    return ("{\"ok\":" + r->dump() + "}").size();
  }
};

// Every candidate.json read and parsed, the least a listing of them does.
std::size_t bare_reads(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(root / import::store::kStagingDir)) {
    auto bytes = os::read_regular_file(e.path() / "candidate.json");
    if (!bytes) continue;
    n += nlohmann::json::parse(*bytes).size();
  }
  if (n == 0) die("bare reads found nothing");
  return n;
}

void report(const std::string& what, double measured, const char* baseline_name, double baseline,
            double target_s = 0) {
  fmt::print("{:<44} {:9.1f} ms   {:<36} {:9.1f} ms   {:5.2f}x{}\n", what, measured * 1e3, baseline_name,
             baseline * 1e3, measured / baseline,
             target_s > 0 ? fmt::format("   (target <= {:.0f} ms){}", target_s * 1e3, measured <= target_s ? "" : "  OVER")
                          : "");
}

void bench_listing(Host& host, const fs::path& root, std::size_t expected, const std::string& what, int rounds,
                   double target_s) {
  host.load(root);
  std::size_t bytes = 0;
  auto measured = [&] { bytes = host.call_text("inbox_list", {{"libPath", root.string()}}); };
  measured();  // warm
  auto listed = host.call("inbox_list", {{"libPath", root.string()}});
  if (listed.size() != expected) die(fmt::format("{}: listed {} of {}", what, listed.size(), expected));
  auto [m, b] = best_of_both(rounds, measured, [&] { bare_reads(root); });
  report(fmt::format("{} (reply {:.1f} MB)", what, static_cast<double>(bytes) / 1e6), m, "bare reads and parses", b,
         target_s);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [work, rounds, book, mapping] = bench_support::workbook_run(argc, argv, "lorvix-bench-workbook-inbox", kRows);
  Host host;

  // The commit of the whole sheet, each round into a library of its own.
  double commit = 1e300, parse = 1e300;
  fs::path root;
  for (int r = 0; r < std::max(1, rounds - 1); ++r) {
    root = fresh_library(work / "lib");
    host.load(root);
    std::size_t staged = 0;
    commit = std::min(commit, seconds_of([&] {
      staged = host.call("import_excel_commit", {{"libPath", root.string()}, {"path", book.string()}, {"mapping", mapping}})
                   .size();
    }));
    if (staged != kRows) die(fmt::format("commit staged {} of {}", staged, kRows));
    parse = std::min(parse, seconds_of([&] {
      auto opened = import::excel::open_xlsx(book);
      if (!opened) die("open workbook");
      auto range = opened->read_sheet("题库");
      if (!range) die("read sheet");
      if (import::excel::split_header_rows(*range).rows.size() != kRows) die("rows");
    }));
  }
  report("import_excel_commit, 30,000 rows", commit, "bare parse of the workbook", parse);

  // The inbox of that commit, and of its first 5,000.
  bench_listing(host, root, kRows, "inbox_list, 30,000 candidates", rounds, 1.0);
  const fs::path small = fresh_library(work / "lib5k");
  {
    std::vector<fs::path> all;
    for (const auto& e : fs::directory_iterator(root / import::store::kStagingDir))
      if (e.path().filename() != import::store::kSnapshotsDir) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    fs::create_directories(small / import::store::kStagingDir);
    for (std::size_t i = 0; i < 5000; ++i)
      fs::copy(all[i], small / import::store::kStagingDir / all[i].filename(), fs::copy_options::recursive);
  }
  bench_listing(host, small, 5000, "inbox_list, 5,000 candidates", rounds, 0.2);

  // 148 candidates of 100 KB each.
  const fs::path large = fresh_library(work / "lib-large");
  {
    auto first = import::store::list_inbox_candidates(small);
    if (!first || first->empty()) die("no candidate to copy");
    for (int i = 0; i < 148; ++i) {
      import::CandidateQuestion c = (*first)[0];
      c.item_id = fmt::format("large-{:03}", i);
      std::string body;
      while (body.size() < 100 * 1024) body += "已知函数 $f(x)=\\frac{1}{2}x^2-a\\ln x$ 在区间 $(1,+\\infty)$ 上单调递增，求 $a$ 的取值范围。\n";
      c.tex.insert(c.tex.find("\\begin{choices}"), body);
      if (!import::store::save_candidate(large, c)) die("save large candidate");
    }
  }
  bench_listing(host, large, 148, "inbox_list, 148 candidates of 100 KB", rounds, 0);
  fs::remove_all(work);
  return 0;
}
