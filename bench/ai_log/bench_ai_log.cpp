// Price lookups: ai::pricing::lookup_pricing (hit, "*" row, miss) beside a
// std::map keyed by std::string that builds its keys per lookup, with the
// heap allocations per lookup counted (target: none). The CSV export of
// 20000 usage-log rows beside a bare loop that reads the same columns with
// SQLite and writes them unescaped to a file (target: at most 2 times).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "app/ai/log.hpp"
#include "app/ai/pricing.hpp"

namespace {

// Goes up on each call of the operator new below and is not reset, so only the difference between
// two readings means anything.
std::size_t g_allocations = 0;  // the benchmarks run on one thread

}  // namespace

// Replaces the allocation function for the whole program, so allocations made inside the library
// and the standard containers are counted too, not only those written here. A request for 0 bytes
// asks malloc for 1, because malloc(0) may return null, which this code would take for exhausted
// memory.
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete, with and
// without a size, have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace lorvix;
namespace fs = std::filesystem;

namespace {

// Holds bare pointers to literals, so passing a probe around allocates nothing that would blur the
// count.
struct Probe {
  const char* provider;
  const char* model;
};
// The benchmark argument is an index into this array, so both DenseRange(0, 3) registrations must
// follow its length.
constexpr Probe kProbes[] = {{"openai", "gpt-4o"}, {"ollama", "llama3.1:8b"}, {"openai", "gpt-4o-2024-08-06"},
                             {"custom:my-llm", "m"}};

void BM_LookupPricing(benchmark::State& state) {
  (void)ai::pricing::table();
  // Copied before the counter is read. The call to table() above also comes first, so whatever its
  // first use allocates stays out of the result.
  const Probe probe = kProbes[state.range(0)];
  const std::size_t before = g_allocations;
  for (auto _ : state) benchmark::DoNotOptimize(ai::pricing::lookup_pricing(probe.provider, probe.model));
  // An average over the run: 3000 allocations in 1000 iterations would show as 3.
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LookupPricing)->DenseRange(0, 3)->ArgName("probe");

void BM_BaselineStringMap(benchmark::State& state) {
  // The copy keyed by strings is filled before the counter is read, so only the lookups are
  // charged with allocations.
  std::map<std::string, std::map<std::string, ai::pricing::ModelPricing>> table;
  for (const auto& [provider, models] : ai::pricing::table().providers)
    for (const auto& [model, price] : models) table[provider][model] = price;
  const Probe probe = kProbes[state.range(0)];
  const std::size_t before = g_allocations;
  for (auto _ : state) {
    const ai::pricing::ModelPricing* found = nullptr;
    // The temporary key is the cost being measured. Whether it allocates depends on its length:
    // libstdc++ keeps up to 15 characters inside the string, so "openai" needs no heap while the
    // 17 characters of "gpt-4o-2024-08-06" do.
    if (auto p = table.find(std::string(probe.provider)); p != table.end()) {
      // An exact model wins over the provider's "*" row; a provider that is not in the map leaves
      // found null.
      if (auto m = p->second.find(std::string(probe.model)); m != p->second.end()) found = &m->second;
      else if (auto any = p->second.find(std::string("*")); any != p->second.end()) found = &any->second;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BaselineStringMap)->DenseRange(0, 3)->ArgName("probe");

constexpr int kRows = 20000;

// Owns a temporary directory with the filled usage log; its destructor removes the directory and
// the files exported into it.
struct Library {
  fs::path root;
  Library() {
    char tmpl[] = "/tmp/lorvix-bench-ai-log-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    root = ::mkdtemp(tmpl);
    auto db = ai::log::AiLogDb::open(root);
    // One transaction spans all the appends, so filling the log does not pay for a commit per row.
    auto tx = db->connection().transaction(true);
    for (int i = 0; i < kRows; ++i) {
      (void)db->append({.ts = 1'700'000'000 + i, .provider = "openai", .model = "gpt-4o", .purpose = "explain",
                        .qid_hash = "h" + std::to_string(i), .input = "请解释：x=" + std::to_string(i) + ", y=-1",
                        .output = std::string(200, 'a'), .input_tokens = 100, .output_tokens = 200,
                        .cost_cny = 0.0145 * i, .pricing_known = true, .status = "success",
                        .candidate_qid_hashes = {"a", "b"}});
    }
    (void)tx->commit();
  }
  ~Library() { fs::remove_all(root); }
};

// Built on the first call and shared by both export benchmarks, so the rows are written once,
// outside the timed loops, and removed at program exit.
Library& library() {
  static Library lib;
  return lib;
}

void BM_ExportCsv(benchmark::State& state) {
  const fs::path dest = library().root / "out.csv";
  for (auto _ : state) {
    // The row count is compared as well, so an export that drops rows is reported as an error and
    // not as a fast result.
    auto n = ai::log::export_csv(library().root, {}, dest);
    if (!n || *n != kRows) state.SkipWithError("export failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ExportCsv)->Unit(benchmark::kMillisecond);

void BM_BaselineSqliteToFile(benchmark::State& state) {
  const fs::path dest = library().root / "raw.csv";
  for (auto _ : state) {
    // Opened and prepared in every iteration, because export_csv is also given only the library's
    // path each time.
    auto conn = sqlite::Connection::open(ai::log::db_path(library().root).string());
    auto stmt = conn->prepare_uncached(
        "SELECT ts, provider, model, purpose, qid_hash, input_tokens, output_tokens, cost_cny, status, error_code, "
        "input, output, candidate_qid_hashes, pricing_known FROM ai_log ORDER BY ts DESC");
    // Mode "w" empties the file left by the previous iteration, so each one writes the full set of
    // rows.
    std::FILE* out = std::fopen(dest.c_str(), "w");
    while (*stmt->step() == sqlite::Step::row) {
      std::fprintf(out, "%lld,%s,%s,%s,%s,%lld,%lld,%g,%s,%s,%s,%s,%s,%lld\n",
                   static_cast<long long>(stmt->column_int64(0)), stmt->column_text(1).c_str(),
                   stmt->column_text(2).c_str(), stmt->column_text(3).c_str(), stmt->column_text(4).c_str(),
                   static_cast<long long>(stmt->column_int64(5)), static_cast<long long>(stmt->column_int64(6)),
                   stmt->column_double(7), stmt->column_text(8).c_str(), stmt->column_text(9).c_str(),
                   stmt->column_text(10).c_str(), stmt->column_text(11).c_str(), stmt->column_text(12).c_str(),
                   static_cast<long long>(stmt->column_int64(13)));
    }
    std::fclose(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BaselineSqliteToFile)->Unit(benchmark::kMillisecond);

}  // namespace
