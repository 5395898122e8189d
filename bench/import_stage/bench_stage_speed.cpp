// Staging speed of large texts through import_stage_text, beside the bare
// file work of the same call (its snapshot and its candidate files written
// as the store writes them), best of the rounds with the two taking turns.
// The library holds 2,000 questions of the same kind, indexed and loaded in
// the search state as a scan leaves it, so that the duplicate hints search
// and compare real rows:
//   - a pasted plain text of 480 KB, near the most one import takes without
//     a model (40 windows; no question markers: one candidate that keeps the
//     whole text);
//   - a structured text of 8 MB (questions of about 1 KB each).
// Target: at least 20 MB of text a second.
//
//   bench_stage_speed [rounds=5]
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command_table/all.hpp"
#include "app/import_model/store.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/question_cmds.hpp"
#include "app/storage/library.hpp"
#include "bench/support/timing.hpp"
#include "core/ulid.hpp"
#include "tests/support/scratch.hpp"

using namespace lorvix;
namespace fs = std::filesystem;
using bench_support::die;

namespace {

constexpr std::size_t kTextBytes = 8u << 20;
constexpr int kLibraryQuestions = 2000;
constexpr double kTargetMbPerSecond = 20;

// Paragraphs of a pasted exam: sentences, formulas, numbered items.
std::string plain_text() {
  std::string out;
  for (int i = 1; out.size() < 480u * 1024; ++i)
    out += fmt::format("{}. 已知函数 f(x)=x^2+{}x+1，求 f(x) 在区间 [0,2] 上的最大值与最小值，并说明理由。"
                       "A. 1  B. 2  C. 3  D. 4\n解析：配方得 f(x)=(x+{})^2+1-{}，故最小值在端点处取得。\n\n",
                       i, i % 9, i % 9, (i % 9) * (i % 9));
  return out;
}

std::string structured_text() {
  std::string out;
  for (int i = 1; out.size() < kTextBytes; ++i) {
    out += fmt::format("%%LORVIX-META v=0.1\n%% id: speed-{}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                       "\\begin{{question}}\n",
                       i);
    for (int line = 0; line < 6; ++line)
      out += fmt::format("已知函数 $f(x)=x^2+{}x+{}$，求 $f(x)$ 在区间 $[0,{}]$ 上的最大值与最小值。\n", i % 7, line, line + 1);
    out += "\\end{question}\n\n";
  }
  return out;
}

// Questions like the staged ones, each in its own folder as the library keeps them.
void fill_library(const fs::path& root) {
  for (int i = 1; i <= kLibraryQuestions; ++i) {
    const fs::path dir = root / "items" / fmt::format("lib-{}.q", i);
    fs::create_directories(dir);
    std::ofstream(dir / "source.lrq", std::ios::binary)
        << fmt::format("%%LORVIX-META v=0.1\n%% id: lib-{}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                       "\\begin{{question}}\n已知函数 $f(x)=x^2+{}x+{}$，求 $f(x)$ 在区间 $[0,{}]$ 上的最大值与最小值。\n"
                       "\\end{{question}}\n",
                       i, i % 7, i % 5, i % 3 + 1);
  }
}

void bench(const char* what, const std::string& text, int rounds) {
  test_support::TempDir lib;
  if (!library::create_library(lib.path(), "基准", "数学", "高中")) die("create library");
  fill_library(lib.path());
  commands::StateRegistry states;
  commands::Registry registry;
  commands::register_all_commands(registry);
  commands::manage_question_states(states);
  commands::AppHandle app{states, nullptr};
  {
    auto scanned = scan_cmds::build_index(lib.path());
    if (!scanned) die("scan: " + scanned.error().message);
    auto* search = states.find<SearchState>();
    if (!search) die("no search state");
    auto guard = search->index.lock();
    if (!guard) die("search state lock");
    **guard = std::move(scanned->index);
    search_state::publish(*search, *guard);
  }

  std::vector<import::CandidateQuestion> records;
  auto staged = [&] {
    auto r = registry.invoke("import_stage_text",
                             commands::Payload{nlohmann::json{
                                 {"libPath", lib.path().string()}, {"fileName", "paste.txt"}, {"content", text}}},
                             app);
    if (!r) die(fmt::format("import_stage_text: {}", r.error().payload().dump()));
    if (records.empty())
      for (const auto& c : *r) {
        auto loaded = import::store::load_candidate(lib.path(), c["item_id"].get<std::string>());
        if (!loaded) die("load");
        records.push_back(std::move(*loaded));
      }
  };
  staged();  // warm, and the records for the bare work
  auto bare = [&] {
    if (!import::store::save_snapshot(lib.path(), ulid::issue(false), "paste.txt", text)) die("snapshot");
    for (import::CandidateQuestion c : records) {
      c.item_id = ulid::issue(false);
      if (!import::store::save_candidate(lib.path(), c)) die("save");
    }
  };
  const auto [ours, base] = bench_support::best_of_both(rounds, staged, bare);
  const double mb = static_cast<double>(text.size()) / 1e6;
  fmt::print("{:<34} {:5.1f} MB, {:5} candidates: {:8.1f} ms = {:6.1f} MB/s   bare file work {:8.1f} ms = {:6.1f} MB/s   "
             "(target >= {:.0f} MB/s){}\n",
             what, mb, records.size(), ours * 1e3, mb / ours, base * 1e3, mb / base, kTargetMbPerSecond,
             mb / ours >= kTargetMbPerSecond ? "" : "  UNDER");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  bench("import_stage_text, pasted text", plain_text(), rounds);
  bench("import_stage_text, structured", structured_text(), rounds);
  return 0;
}
