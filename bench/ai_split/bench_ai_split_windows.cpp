// The windowed split and the structuring pipeline against the loopback
// OpenAI-compatible fake, usage log on:
// - 40 windows, each reply held back 500 ms: the windowed split's wall time
//   beside ten batches of four bare import AI calls with the same delay
//   (target at most 1.2 times);
// - one window of questions that need no further call (confidence 0.8: no
//   semantic check, no verification): the whole pipeline beside a bare
//   split_with_truncation_fallback of that window, medians (target at most 1.2 times).
//
// bench_ai_split_windows [work-dir] [rounds=3] [calls=200]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ai/consent.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/text/expected_count.hpp"
#include "app/import_ai/pipeline.hpp"
#include "app/ocr/ai_split.hpp"
#include "app/storage/library.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using namespace std::chrono_literals;

using bench_support::die;
using bench_support::median;
using bench_support::seconds_of;

namespace {

const auto kProvider = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi);
const std::optional<std::string> kKey = "sk-bench";

// The fewest paragraphs that make `n` default windows.
std::string text_of_windows(std::size_t n) {
  // Carries no question number, so the text grows without adding numbered questions.
  const std::string para = "这是一段没有题号的说明文字，用来占满窗口的篇幅。\n\n";
  const auto of = [&](std::size_t k) {
    std::string text;
    for (std::size_t i = 0; i < k; ++i) text += para;
    return text;
  };
  // Builds the complete text for k paragraphs on each probe, which is why the search below keeps
  // the number of probes low.
  const auto count = [&](std::size_t k) { return import::ai_split::window_count_for_import(of(k), kProvider, "gpt-4o"); };
  // Doubles hi until it gives enough windows, then bisects. This relies on the window count not
  // falling as paragraphs are added. If 37 paragraphs were needed, hi would stop at 64, and the
  // range would shrink from 1..64 to 33..64, 33..48, 33..40, 37..40, 37..38 and finally 37.
  std::size_t lo = 1, hi = 1;
  while (count(hi) < n) hi *= 2;
  // hi is kept at a value that gives at least n windows, and the values below lo are too small, so
  // the two meet at the smallest fitting count.
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (count(mid) < n)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Guarantees at least n windows; the caller checks for the exact number itself.
  return of(lo);
}

// The confidence is the same for all n items, and the caller chooses it so that the pipeline has
// no reason for follow-up calls.
std::string reply_of(std::size_t n, double confidence) {
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t q = 1; q <= n; ++q)
    items.push_back({{"type", "单选题"},
                     {"question", fmt::format("{}. 已知函数 f(x)=x^2，求 f({}) 的值。", q, q)},
                     {"choices", {{{"label", "A"}, {"content", "1"}, {"isCorrect", true}},
                                  {{"label", "B"}, {"content", "4"}, {"isCorrect", false}}}},
                     {"answer", "A"},
                     {"confidence", confidence},
                     {"images", nlohmann::json::array()}});
  return items.dump();
}

// Takes seconds and prints milliseconds. Going over the target only adds a word to the line; the
// exit status does not change.
void print(std::string_view what, double measured, std::string_view base, double baseline) {
  const double ratio = measured / baseline;
  fmt::print("{:<62} {:9.3f} ms   {:<46} {:9.3f} ms   {:.2f}x (target <= 1.2x){}\n", what, measured * 1e3, base,
             baseline * 1e3, ratio, ratio <= 1.2 ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 && *argv[1] ? fs::path(argv[1])
                                             : fs::temp_directory_path() / fmt::format("bench-ai-windows-{}", ::getpid());
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 200;
  // Whatever the work directory held is deleted, here and at the end, so it must not be one with
  // files worth keeping.
  fs::remove_all(work);
  const fs::path root = work / "lib";
  fs::create_directories(root);
  if (!library::create_library(root, "bench", "数学", "高中")) die("library");
  ai::consent::testing::ScopedDir consent_dir(work / "config");
  if (!ai::consent::set_consent(root, true)) die("consent");
  // Both sections below pass this pool by address, so it is declared outside their blocks.
  runtime::Runtime pool(8);

  // ---- 40 windows, 500 ms each ----
  {
    // The fake and its route live only in this block. They are gone before the second section
    // routes the same address to a fake of its own.
    provider_fakes::Fake fake(provider_fakes::Family::OpenAiCompatible);
    fake.always("/chat/completions",
                provider_fakes::Reply::json(provider_fakes::replies::openai_chat(reply_of(1, 0.8))).after(500ms));
    auto route = fake.route("https://api.openai.com");
    const std::string text = text_of_windows(40);
    // The baselines are fixed at 10 batches of 4, so the comparison holds only for exactly 40
    // windows; a 41st would force an eleventh delay on the split.
    if (import::ai_split::window_count_for_import(text, kProvider, "gpt-4o") != 40) die("window count");
    // Selected once, untimed, for the sized baseline, which indexes it from 0 to 9 * 4 + 3 = 39.
    const auto windows = import::ai_split::select_import_windows(text, kProvider, "gpt-4o");
    std::vector<double> split_times, bare_times, sized_times;
    for (int r = 0; r < rounds; ++r) {
      // The counter is created anew in each round, so nothing carries over from the round before.
      split_times.push_back(seconds_of([&] {
        std::atomic<std::uint32_t> extra{0};
        auto s = import::ai_split::split_content_windowed_with_limit(&pool, root, text, kProvider, "gpt-4o", kKey,
                                                                     false, 40, {}, extra);
        if (!s) die(s.error().message());
      }));
      // The baseline sends four at a time, so a split that ran more at once would win by
      // concurrency and make the ratio meaningless.
      if (fake.max_in_flight() > 4) die("more than four in flight");
      bare_times.push_back(seconds_of([&] {
        for (int batch = 0; batch < 10; ++batch) {
          // The vector is destroyed at the end of each pass and a jthread joins on destruction, so
          // the next batch starts only after the slowest of the four calls. Ten batches therefore
          // take at least 10 * 500 = 5000 ms.
          std::vector<std::jthread> four;
          for (int i = 0; i < 4; ++i)
            four.emplace_back([&] {
              // No system prompt and a single letter as the user prompt keep the request as small
              // as possible, so what is left is the call itself and the delay.
              if (!ocr::ai_split::invoke_for_purpose(root, std::nullopt, "p", kProvider, "gpt-4o", kKey, {}))
                die("bare call");
            });
        }
      }));
      sized_times.push_back(seconds_of([&] {
        for (std::size_t batch = 0; batch < 10; ++batch) {
          std::vector<std::jthread> four;
          for (std::size_t i = 0; i < 4; ++i)
            four.emplace_back([&, w = batch * 4 + i] {
              // Built inside the timed thread, so this second baseline also pays for composing and
              // sending each window's real prompt.
              const auto p = ocr::ai_split::multi_fallback_prompt(windows[w].text);
              if (!ocr::ai_split::invoke_for_purpose(root, p.system, p.user, kProvider, "gpt-4o", kKey,
                                                     {.max_tokens = 2048}))
                die("sized call");
            });
        }
      }));
      // Done once per round, after the three timed parts, so requests do not pile up in the fake.
      fake.clear_requests();
    }
    print(fmt::format("40 windows split, replies after 500 ms (median of {})", rounds), median(split_times),
          "10 batches of 4 bare calls, same delay", median(bare_times));
    // The empty label marks a second comparison of the same split times, this time against the
    // sized calls.
    print("", median(split_times), "the same with each window's own prompt", median(sized_times));
    fmt::print("{:<62} {:9.3f} ms\n", "  ten batch delays", 10 * 500.0);
  }

  // ---- One window through the whole pipeline ----
  {
    // This fake answers without a delay. With 500 ms in every call, the pipeline's own work would
    // vanish in the ratio.
    provider_fakes::Fake fake(provider_fakes::Family::OpenAiCompatible);
    fake.always("/chat/completions",
                provider_fakes::Reply::json(provider_fakes::replies::openai_chat(reply_of(10, 0.8), "stop", 900, 1200)));
    auto route = fake.route("https://api.openai.com");
    std::string window;
    // Ten numbered questions, to agree with the ten items the fake sends back.
    for (int q = 1; q <= 10; ++q) window += fmt::format("{}. 已知函数 f(x)=x^2，求 f({}) 的值。\nA. 1  B. 4\n", q, q);
    // Counted from the window instead of written as 10, so the bare split is given what the
    // library itself finds in this text.
    const std::size_t expected = import::expected_count::expected_question_count_in_window(window);
    std::atomic<std::uint32_t> counter{0};
    const ocr::ai_split::SplitContext ctx{.library_root = root, .provider = kProvider, .model = "gpt-4o",
                                          .api_key = kKey, .expected_count = expected, .truncation_calls = counter};
    // The context and the step are prepared once, outside the timed lambda, and reused by each
    // bare split.
    const auto step = ocr::ai_split::piece_split_step(ctx);
    // The check for ten candidates makes a pipeline that drops questions end the run.
    auto pipeline = [&] {
      auto r = import::ai_split::structure_text_to_candidates_with_warning_mode(
          &pool, root, window, "bench", kProvider, "gpt-4o", kKey, false, false, std::nullopt, {});
      if (!r || r->candidates.size() != 10) die(r ? "candidates" : r.error().message());
    };
    auto bare = [&] {
      auto r = ocr::ai_split::split_with_truncation_fallback(window, 3, false, step);
      if (!r || r->results.size() != 10) die("bare split");
    };
    for (int i = 0; i < 10; ++i) {
      pipeline();
      bare();
    }
    // Must come after the warm-up and before the timed loop: the total checked below may contain
    // only the timed calls, which is also why that loop does not clear anything.
    fake.clear_requests();
    std::vector<double> pipeline_times, bare_times;
    for (int i = 0; i < calls; ++i) {
      pipeline_times.push_back(seconds_of(pipeline));
      bare_times.push_back(seconds_of(bare));
    }
    // Each timed lambda is expected to send one request, so 200 calls must leave 400. A larger
    // total would mean that the pipeline had asked for a semantic check, a verification or a
    // retry, and its time would no longer be comparable.
    if (fake.request_count() != static_cast<std::size_t>(2 * calls)) die("a further call was made");
    print(fmt::format("pipeline, one window of 10 at confidence 0.8 (median of {})", calls), median(pipeline_times),
          "split_with_truncation_fallback of it", median(bare_times));
  }
  fs::remove_all(work);
  return 0;
}
