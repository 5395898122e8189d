// Duplicate hints at bank size: import_excel_commit of a sheet of 20,000 rows
// (one in ten the text of a question the bank holds, the rest new) through
// the command table into a generated bank of 50,000 questions, beside the
// same commit into an empty library, the two taking turns in each round.
// Target: at most twice the empty library's. Then the commit into the bank
// asked to stop a moment after it began: the time from the ask to its reply.
// Target: under a second.
//
// bench_bank_staging [work-dir] [rounds=2]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/import_model/store.hpp"
#include "app/storage/library.hpp"
#include "bench/library_gen.hpp"
#include "bench/support/timing.hpp"
#include "bench/support/workbook_host.hpp"
#include "tests/support/xlsx_sheet.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using bench_support::die;
using bench_support::fresh_library;
using bench_support::seconds_of;

namespace {

constexpr int kBank = 50'000;
constexpr int kRows = 20'000;

// The question text of a generated question, without its choices.
std::string stem_of(const std::string& question) {
  const std::string open = "\\begin{question}\n";
  std::size_t from = question.find(open) + open.size();
  std::size_t to = question.find("\\begin{choices}", from);
  if (to == std::string::npos) to = question.find("\\end{question}", from);
  return question.substr(from, to - from);
}

// The sheet writer takes cell texts as they go into the XML.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string workbook(const bench_library::Generator& gen) {
  std::vector<std::vector<std::string>> cells = {{"题干", "答案"}};
  for (int i = 0; i < kRows; ++i) {
    std::string stem = i % 10 == 0 ? stem_of(gen.question((i * 7919) % kBank))
                                   : fmt::format("第 {} 题：已知 x^2 = {}，且 x 为正数，则 x 的值为多少？", i + 1, i);
    cells.push_back({xml_escaped(stem), "略"});
  }
  auto bytes = test_support::one_sheet_xlsx("题库", cells);
  if (!bytes) die("zip");
  return *bytes;
}

struct Host : bench_support::CommandHost {
  // The commit's candidates, and how many carry a duplicate hint.
  std::pair<std::size_t, std::size_t> commit(const fs::path& root, const fs::path& book) {
    const nlohmann::json mapping = {{"sheet", "题库"}, {"roles", {"stem", "answer"}}};
    return call_with("import_excel_commit", {{"libPath", root.string()}, {"path", book.string()}, {"mapping", mapping}},
                     [](const commands::Reply& r) {
                       std::size_t hinted = 0;
                       for (const auto& c : r)
                         if (c.contains("duplicates") && !c["duplicates"].empty()) ++hinted;
                       return std::pair<std::size_t, std::size_t>{r.size(), hinted};
                     });
  }
};

// The staging folder gone, whatever a stopped commit is still removing of it.
void clear_staging(const fs::path& root) {
  for (int tries = 0; tries < 1000; ++tries) {
    std::error_code ec;
    fs::remove_all(root / import::store::kStagingDir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the staging folder stays");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lorvix-bench-bank-staging";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  fs::remove_all(work);
  fs::create_directories(work);
  const bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
  const fs::path bank = LORVIX_BENCH_BANK;
  if (bench_library::keep_or_generate(gen, bank, kBank, bench_library::question_folder_path))
    fmt::print("generated {} questions in {}\n", kBank, bank.string());
  if (!fs::exists(bank / ".lorvixlib") && !library::create_library(bank, "基准库", "数学", "高中"))
    die("create the bank's marker");
  const fs::path book = work / "题库.xlsx";
  if (!os::atomic_write(book, workbook(gen))) die("write workbook");

  Host host;
  double into_bank = 1e300, into_empty = 1e300;
  std::size_t hinted = 0;
  for (int r = 0; r < rounds; ++r) {
    auto bank_round = [&] {
      clear_staging(bank);
      host.load(bank);
      std::pair<std::size_t, std::size_t> out;
      into_bank = std::min(into_bank, seconds_of([&] { out = host.commit(bank, book); }));
      if (out.first != kRows) die(fmt::format("bank: staged {} of {}", out.first, kRows));
      hinted = out.second;
    };
    auto empty_round = [&] {
      const fs::path empty = fresh_library(work / "empty");
      host.load(empty);
      std::pair<std::size_t, std::size_t> out;
      into_empty = std::min(into_empty, seconds_of([&] { out = host.commit(empty, book); }));
      if (out.first != kRows) die(fmt::format("empty: staged {} of {}", out.first, kRows));
      if (out.second != 0) die("hints in an empty library");
    };
    if (r % 2 == 0) {
      bank_round();
      empty_round();
    } else {
      empty_round();
      bank_round();
    }
  }
  const double ratio = into_bank / into_empty;
  fmt::print("{:<52} {:9.1f} ms   {:<40} {:9.1f} ms   {:5.2f}x (target <= 2x){}\n",
             fmt::format("import_excel_commit, 20,000 rows, 50,000-question bank ({} hinted)", hinted), into_bank * 1e3,
             "the same rows into an empty library", into_empty * 1e3, ratio, ratio <= 2.0 ? "" : "  OVER");

  // A stop asked while the commit runs.
  clear_staging(bank);
  host.load(bank);
  bool cancelled = false;
  auto running = std::async(std::launch::async, [&] {
    const nlohmann::json mapping = {{"sheet", "题库"}, {"roles", {"stem", "answer"}}};
    std::promise<std::chrono::steady_clock::time_point> replied;
    auto at = replied.get_future();
    host.registry.dispatch("import_excel_commit",
                           commands::Payload{nlohmann::json{{"libPath", bank.string()}, {"path", book.string()}, {"mapping", mapping}}},
                           host.app, [&](auto r) {
                             cancelled = !r && r.error().payload().value("code", "") == "E-CMD-IMPORT-CANCELLED";
                             replied.set_value(std::chrono::steady_clock::now());
                           });
    return at.get();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(into_bank * 1e3 / 3)));
  const auto asked = std::chrono::steady_clock::now();
  auto stopped = host.registry.invoke("import_excel_cancel", commands::Payload{nlohmann::json{{"libPath", bank.string()}}},
                                      host.app);
  if (!stopped || !stopped->get<bool>()) die("no commit to stop");
  const double stop_s = std::chrono::duration<double>(running.get() - asked).count();
  if (!cancelled) die("the commit ran to its end");
  fmt::print("{:<52} {:9.1f} ms   (target < 1000 ms){}\n", "a stop asked a third of the way, to the commit's reply",
             stop_s * 1e3, stop_s < 1.0 ? "" : "  OVER");
  clear_staging(bank);
  return 0;
}
