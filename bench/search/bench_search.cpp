// Search benchmark on a generated library of 50,000 questions (about 1.5 KB
// each, Chinese text with formulas). Per query kind, without limit: p50 and
// p99 of `Index::browse` beside the statements a request composes to, run
// bare on the same connection in the same run (probes included); both must
// give the same ids. Then the views, the index size, and `lorvix search`
// as a whole process beside `grep -rlF` over the question folder.
//
//   bench_search [library folder] [repetitions]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/index/browse.hpp"
#include "app/index/facets.hpp"
#include "app/index/fetch.hpp"
#include "app/index/index.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/index/read_rows.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/stats.hpp"
#include "bench/library_gen.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using Clock = std::chrono::steady_clock;

namespace {

// The ids asked for by the "get 1200 ids" view below are spaced to fit this count.
constexpr int kQuestions = 50000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The times of one measured thing, in milliseconds. At least one must be there before pct is
// called, since it indexes from the size.
struct Samples {
  std::vector<double> ms;
  double pct(double p) {
    std::sort(ms.begin(), ms.end());
    // Takes a sample as it is, without interpolating. With 80 samples p50 is index 40 and p99 is
    // index 79, the slowest one, so a p99 here is close to a maximum. The min keeps p = 1 within
    // the list.
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
};

// The composed statements of a request, run as they stand: the probes, then
// the main statement.
std::vector<std::string> run_bare(sqlite::Connection& conn, const index::browse::BrowseQuery& q) {
  // browse_sql calls back for each probe, whose first column answers yes when it is not zero. The
  // probes run inside the timed span, because their answers are part of composing the statement.
  auto built = index::browse::browse_sql(q, [&](const index::SqlBuilder& probe) -> Result<bool, index::Error> {
    auto stmt = conn.prepare_uncached(probe.sql);
    if (!stmt || !probe.bind_to(*stmt) || !stmt->step()) return fail(index::Error::text("probe failed"));
    return stmt->column_int64(0) != 0;
  });
  if (!built) std::abort();
  auto stmt = conn.prepare_uncached(built->sql);
  if (!stmt || !built->bind_to(*stmt)) std::abort();
  // The ids are kept in the order the statement gives them, as the caller compares order as well
  // as content.
  std::vector<std::string> ids;
  while (*stmt->step() == sqlite::Step::row) ids.push_back(stmt->column_text(0));
  return ids;
}

// One line of the result table. The samples of all its queries are pooled into the same
// percentiles.
struct Kind {
  std::string name;
  std::vector<index::browse::BrowseQuery> queries;
};

index::browse::BrowseQuery text(std::string q) {
  index::browse::BrowseQuery b;
  b.query = std::move(q);
  return b;
}

// Times a command from start to exit, the shell that std::system starts included. Only a command
// that could not be started or did not exit normally aborts; the exit code is not looked at, so a
// grep without a match still counts as a run.
double run_process(const std::string& cmd) {
  auto t0 = Clock::now();
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  double ms = ms_since(t0);
  if (rc == -1 || !WIFEXITED(rc)) std::abort();
  return ms;
}

// Keeps a path with spaces one argument for the shell.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(LORVIX_BENCH_LIBRARY);
  int reps = argc > 2 ? std::stoi(argv[2]) : 20;

  {
    auto start = Clock::now();
    bench_library::Generator gen{bench_library::load_corpus(LORVIX_SEGMENT_CORPUS)};
    if (bench_library::keep_or_generate(gen, root, kQuestions))
      fmt::print("generated {} questions in {:.0f} ms\n", kQuestions, ms_since(start));
  }
  jieba_seg::warm_up();
  auto scan_start = Clock::now();
  // A failed scan ends the program, as everything below reads this index.
  auto scanned = scan_cmds::build_index(root);
  if (!scanned) {
    fmt::print("scan failed: {}\n", scanned.error());
    return 1;
  }
  fmt::print("scan: {:.0f} ms (a rescan when already indexed)\n", ms_since(scan_start));
  // A reference into scanned, which must therefore outlive every use of idx, the views' lambdas
  // included.
  index::Index& idx = scanned->index;
  fmt::print("questions: {}\n", idx.stats()->first);

  std::vector<Kind> kinds;
  kinds.push_back({"zh 3+ chars (trigram)", {text("加速度"), text("单调递增"), text("氧化反应"), text("匀速行驶")}});
  kinds.push_back({"zh 3+ rare (trigram)", {text("洛必达法则"), text("柯西不等式"), text("楞次定律"), text("基因突变")}});
  kinds.push_back({"zh 2 chars (segmented)", {text("函数"), text("速度"), text("反应"), text("压强")}});
  kinds.push_back({"latin 3+ (trigram)", {text("countryside"), text("Module"), text("the"), text("apples")}});
  kinds.push_back({"latin rare (trigram)", {text("Lagrange"), text("eigenvalue"), text("photosynthesis")}});
  kinds.push_back({"formula (substring)", {text("f(x)"), text("x^2"), text("\\frac"), text("$(0,")}});
  kinds.push_back({"formula rare (substring)", {text("$\\oint_C$"), text("\\binom{n}{k}"), text("\\lim_{x\\to")}});
  {
    // Filters without a search term, then one query that joins two words with a subject, a type
    // and a lowest accuracy. The type is given once as a list and otherwise as a single filter.
    Kind k{"filtered (subject, type)", {}};
    index::browse::BrowseQuery a;
    a.subject = "数学";
    a.types = {"单选题"};
    k.queries.push_back(a);
    index::browse::BrowseQuery b;
    b.subject = "物理";
    b.type_filter = "计算题";
    k.queries.push_back(b);
    index::browse::BrowseQuery c;
    c.tags = {"压轴", "真题"};
    c.tag_mode = "any";
    c.sort = "difficulty";
    k.queries.push_back(c);
    index::browse::BrowseQuery d = text("函数 图像");
    d.subject = "数学";
    d.type_filter = "填空题";
    d.accuracy_min = 40;
    k.queries.push_back(d);
    kinds.push_back(k);
  }
  // A common term narrowed by a filter the index holds its rows by: a rare
  // subject (one question in a hundred), a common one, a chapter, a tag.
  auto narrowed = [](std::string term, std::optional<std::string> subject, std::optional<std::string> chapter = {},
                     std::vector<std::string> tags = {}) {
    // Starts from the plain term query and sets only what is passed; a subject or chapter given as
    // {} stays unset.
    index::browse::BrowseQuery q = text(std::move(term));
    q.subject = std::move(subject);
    q.chapter = std::move(chapter);
    q.tags = std::move(tags);
    return q;
  };
  kinds.push_back({"term, rare subject", {narrowed("函数", "生物"), narrowed("速度", "生物"), narrowed("反应", "生物"),
                                          narrowed("单调递增", "生物")}});
  kinds.push_back({"term, common subject", {narrowed("函数", "数学"), narrowed("速度", "物理"),
                                            narrowed("反应", "化学"), narrowed("单调递增", "数学")}});
  kinds.push_back({"term, chapter or tag", {narrowed("函数", {}, "代数/函数"), narrowed("速度", "物理", "力学/运动学"),
                                            narrowed("反应", {}, {}, {"压轴"}), narrowed("函数", "数学", {}, {"真题"})}});
  {
    Kind k{"random order, limit 50", {}};
    // Fixed seeds, so that both ways of running a query, and every repetition, are asked for the
    // same shuffle.
    for (int seed : {1, 77, 4242, 999999}) {
      index::browse::BrowseQuery q;
      q.sel_kind = "random";
      q.seed = seed;
      q.limit = 50;
      k.queries.push_back(q);
    }
    kinds.push_back(k);
  }

  fmt::print("\n{:<28} {:>7} {:>8} {:>8} {:>9} {:>9}\n", "kind (rows per query)", "rows", "p50 ms", "p99 ms",
             "bare p50", "bare p99");
  for (auto& kind : kinds) {
    // Two sample sets for the same queries, filled in turn: each browse is followed at once by its
    // bare statements, so that both meet the machine in a similar state.
    Samples full, bare;
    std::size_t max_rows = 0;
    // One slot for each query, printed in the order the kind lists them, which shows the query
    // behind a high p99.
    std::vector<double> worst(kind.queries.size(), 0);
    for (std::size_t qi = 0; qi < kind.queries.size(); ++qi) {
      const auto& q = kind.queries[qi];
      for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        auto ids = idx.browse(q);
        full.ms.push_back(ms_since(t0));
        worst[qi] = std::max(worst[qi], full.ms.back());
        if (!ids) {
          fmt::print("browse failed: {}\n", ids.error());
          return 1;
        }
        auto t1 = Clock::now();
        auto bare_ids = run_bare(idx.conn(), q);
        bare.ms.push_back(ms_since(t1));
        // Compares the lists element by element, so the same ids in another order also end the
        // run. This stands outside both timed spans.
        if (bare_ids != *ids) {
          fmt::print("different answer for {}: {} ids, bare {}\n", q.query.value_or("(filters)"), ids->size(),
                     bare_ids.size());
          return 1;
        }
        // The queries of a kind may differ in their row counts; the table shows the largest.
        max_rows = std::max(max_rows, ids->size());
      }
    }
    fmt::print("{:<28} {:>7} {:>8.2f} {:>8.2f} {:>9.2f} {:>9.2f}   slowest per query: {:.0f}\n", kind.name, max_rows,
               full.pct(0.5), full.pct(0.99), bare.pct(0.5), bare.pct(0.99), fmt::join(worst, " / "));
  }

  // Each view reports only whether it succeeded, and a failure ends the program instead of leaving
  // a time for work that was not done.
  std::vector<std::pair<std::string, std::function<bool()>>> views = {
      {"subjects", [&] { return idx.subjects().has_value(); }},
      {"stats", [&] { return idx.stats().has_value(); }},
      {"facets (all)", [&] { return idx.facets(std::nullopt, {}).has_value(); }},
      {"get 1200 ids", [&] {
         std::vector<std::string> ids;
         // Every 41st question, from q00000 to q49159, so the ids are spread over nearly the whole
         // library and stay below its 50,000. Building the list is timed with the fetch.
         for (int i = 0; i < 1200; ++i) ids.push_back(fmt::format("q{:05}", i * 41));
         return idx.get(ids).has_value();
       }},
  };
  fmt::print("\n{:<28} {:>8} {:>8}\n", "view", "p50 ms", "p99 ms");
  for (auto& [name, fn] : views) {
    Samples s;
    // Half the repetitions but at least five: 20 gives 10, and 6 still gives 5.
    for (int r = 0; r < std::max(5, reps / 2); ++r) {
      auto t0 = Clock::now();
      if (!fn()) {
        fmt::print("{} failed\n", name);
        return 1;
      }
      s.ms.push_back(ms_since(t0));
    }
    fmt::print("{:<28} {:>8.2f} {:>8.2f}\n", name, s.pct(0.5), s.pct(0.99));
  }

  // Size of the index, and what the lookup structures take of it.
  {
    sqlite::Connection& conn = idx.conn();
    // The first column of the first row, or -1 when the statement cannot be prepared or gives no
    // row. The dbstat table exists only in an SQLite built with it, so without it the sizes print
    // as about zero and the benchmark goes on.
    auto size_of = [&](std::string_view sql) -> std::int64_t {
      auto stmt = conn.prepare_uncached(sql);
      if (!stmt) return -1;
      auto step = stmt->step();
      if (!step || *step != sqlite::Step::row) return -1;
      return stmt->column_int64(0);
    };
    std::int64_t page = size_of("PRAGMA page_size");
    std::int64_t total = size_of("PRAGMA page_count") * page;
    // Sums the pages of the named tables and indexes, each listed in dbstat under its own name.
    // The character pairs match one of the patterns, so the figure taken next is a part of this
    // one and not an addition to it.
    std::int64_t lookup = size_of(
        "SELECT sum(pgsize) FROM dbstat WHERE name IN ('questions_content_keys', 'questions_content_file', "
        "'questions_content_qid', 'questions_content_by_subject', 'questions_content_by_chapter', "
        "'questions_jieba_content_keys', "
        "'questions_jieba_content_file', 'questions_jieba_content_qid', 'files_tombstoned', 'files_dirty', "
        "'scan_folders', 'question_subjects') OR name LIKE "
        "'question_grams%' OR name LIKE 'question_links%'");
    std::int64_t grams = size_of("SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'question_grams%'");
    fmt::print("\nindex: {:.1f} MB; lookup structures {:.1f} MB of it (character pairs {:.1f} MB)\n", total / 1e6,
               lookup / 1e6, grams / 1e6);
  }

  // A whole `lorvix search` process beside grep over the question files.
  {
    Samples ours, grep;
    const std::string lorvix = fmt::format("'{}' search 函数 --lib {}", LORVIX_PROGRAM, quoted(root));
    // With -F the term is plain text, and with -l grep leaves a file at its first match. Searching
    // items keeps the index itself out of grep's work.
    const std::string grep_cmd = fmt::format("grep -rlF 函数 {}", quoted(root / "items"));
    // The two commands alternate, so that a slow spell of the machine touches both. Of five
    // samples pct(0.5) takes index 2, the true median.
    for (int r = 0; r < 5; ++r) {
      ours.ms.push_back(run_process(lorvix));
      grep.ms.push_back(run_process(grep_cmd));
    }
    double a = ours.pct(0.5), b = grep.pct(0.5);
    fmt::print("\nlorvix search 函数 --lib L: {:.0f} ms; grep -rlF 函数 L/items: {:.0f} ms; ratio {:.2f} (medians)\n",
               a, b, a / b);
  }
  return 0;
}
