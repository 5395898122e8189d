// The strict JSON reader against plain nlohmann parsing, on a ~50 KB array of
// question-like records: parse only, parse with positions, and typed reading.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/base/json_strict.hpp"

namespace {

using lorvix::Result;
namespace js = lorvix::json_strict;

// Builds one JSON text once and times four ways of consuming it, two that stop at a parsed tree
// and two that go on to typed records. The typed ones go through the read_value overloads, where a
// Record hands its lint list on to the LintItem overload. Each benchmark fetches the text from
// sample() ahead of its loop, so building it stays outside the measured time.
struct LintItem {
  std::string code;
  std::string severity;
  std::string message;
  std::optional<uint32_t> line;
};

struct Record {
  std::string item_id;
  std::string tex;
  double confidence = 0;
  std::string source_type;
  std::vector<std::string> tags;
  uint32_t score = 0;
  std::string status;
  int64_t created_at = 0;
  // The sample writes null here whenever i is divisible by 3, so the typed reading meets both a
  // null and a string.
  std::optional<std::string> answer;
  std::vector<LintItem> lint;
};

// The results of the single field calls are not looked at; the outcome comes from finish(), which
// therefore has to come last.
js::ReadResult<> read_value(const js::Value& v, LintItem& out) {
  js::ObjectReader r(v, "struct LintItem");
  r.required("code", out.code);
  r.required("severity", out.severity);
  r.required("message", out.message);
  r.optional("line", out.line);
  return r.finish();
}

js::ReadResult<> read_value(const js::Value& v, Record& out) {
  js::ObjectReader r(v, "struct CandidateQuestion");
  r.required("item_id", out.item_id);
  r.required("tex", out.tex);
  r.required("confidence", out.confidence);
  r.required("source_type", out.source_type);
  r.optional("tags", out.tags);
  r.required("score", out.score);
  r.required("status", out.status);
  r.required("created_at", out.created_at);
  r.optional("answer", out.answer);
  r.required("lint", out.lint);
  return r.finish();
}

const std::string& sample() {
  static const std::string text = [] {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    // The size test dumps the whole array again on each turn, which is slow but happens once. It
    // uses the same indent as the final dump, so the text has at least 51,200 bytes and ends with
    // the record that crossed that mark.
    for (int i = 0; records.dump(2).size() < 50 * 1024; ++i) {
      // For i = 3 the record has confidence 0.53, source "ocr", score 3 and a null answer; for i =
      // 4 it has 0.54, "word", 4 and the answer "4".
      records.push_back({
          {"item_id", fmt::format("01HZX{:021}", i)},
          {"tex", fmt::format("已知函数 $f(x)=x^2+{}x$，求 $f(x)$ 在区间 $[0,{}]$ 上的最小值。\\\\\n"
                              "\\begin{{choices}} \\item {} \\item {} \\end{{choices}}",
                              i, i % 7 + 1, i, i + 1)},
          {"confidence", 0.5 + (i % 50) / 100.0},
          {"source_type", i % 2 ? "ocr" : "word"},
          {"tags", {"函数", "二次函数", fmt::format("第{}章", i % 9)}},
          {"score", i % 10},
          {"status", "pending"},
          {"created_at", 1700000000 + i},
          {"answer", i % 3 ? nlohmann::ordered_json(fmt::format("{}", i)) : nlohmann::ordered_json()},
          {"lint", {{{"code", "V-META"}, {"severity", "warning"}, {"message", "缺少 difficulty"}, {"line", 3}}}},
      });
    }
    return records.dump(2);
  }();
  return text;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_StrictParse(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) benchmark::DoNotOptimize(js::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_StrictReadRecords(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    auto records = js::read<std::vector<Record>>(text);
    // A failed read marks the benchmark as failed, so the time of an error path is not reported as
    // a result.
    if (!records) state.SkipWithError(records.error().text().c_str());
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseThenReadRecords(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    // The records are read the same way as from the strict parser, but from a tree that nlohmann
    // built, so the gap to BM_StrictReadRecords comes from the parsing side.
    auto records = js::from_value<std::vector<Record>>(nlohmann::json::parse(text));
    if (!records) state.SkipWithError(records.error().text().c_str());
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_StrictParse);
BENCHMARK(BM_StrictReadRecords);
BENCHMARK(BM_NlohmannParseThenReadRecords);

}  // namespace
