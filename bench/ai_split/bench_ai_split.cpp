// AI split overhead: split_multi_with_ai_expected_count of a window of 10
// questions (~8 KB) whose reply holds the 10 questions (~8 KB of JSON),
// beside invoke_for_purpose answered with the same reply, both against the
// loopback OpenAI-compatible fake with consent on and the usage log written;
// one call of each in turn, medians compared (target at most 1.2 times). The
// split's own work, parsing the reply, is timed alone too.
//
// bench_ai_split [work-dir] [calls=300]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ai/consent.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/ocr/ai_split.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;

using bench_support::die;
using bench_support::median;
using bench_support::seconds_of;

namespace {


// Appended whole wherever text is padded, so the padding never cuts a multi-byte character in two.
const std::string kStem = "已知函数 $f(x)=\\frac{1}{2}x^2-a\\ln x$ 在区间 $(1,+\\infty)$ 上单调递增，求实数 $a$ 的取值范围。";

// The padding target is cumulative: question 1 fills up to 800 bytes, question 2 up to 1600,
// question 10 up to 8000. The overshoot of one question is therefore absorbed by the next and does
// not add up.
std::string window_text() {
  std::string text;
  for (int q = 1; q <= 10; ++q) {
    text += fmt::format("{}. ", q);
    while (text.size() < static_cast<std::size_t>(q) * 800) text += kStem;
    text += "\n";
  }
  return text;
}

// Ten items with stems of at least 600 bytes each, told apart by their number. The other fields
// bring the whole to roughly the size of the window.
std::string reply_json() {
  nlohmann::json items = nlohmann::json::array();
  for (int q = 1; q <= 10; ++q) {
    std::string stem = fmt::format("第{}题 ", q);
    while (stem.size() < 600) stem += kStem;
    items.push_back({{"type", "单选题"},
                     {"question", stem},
                     {"choices", {{{"label", "A"}, {"content", "$a\\le 1$"}, {"isCorrect", true}},
                                  {{"label", "B"}, {"content", "$a\\ge 1$"}, {"isCorrect", false}}}},
                     {"answer", "A"},
                     {"solution", ""},
                     {"analysis", ""},
                     {"confidence", 0.92},
                     {"images", nlohmann::json::array()}});
  }
  // The exact bytes matter: the baseline compares the text it gets back with this string.
  return items.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 && *argv[1] ? fs::path(argv[1])
                                             : fs::temp_directory_path() / fmt::format("bench-ai-split-{}", ::getpid());
  const int calls = argc > 2 ? std::atoi(argv[2]) : 300;
  // The work directory is deleted here and again at the end, so the first argument must name a
  // directory whose contents can be lost.
  fs::remove_all(work);
  const fs::path root = work / "lib";
  fs::create_directories(root);
  // Set up before consent is given, and kept in scope for all the calls that follow.
  ai::consent::testing::ScopedDir consent_dir(work / "config");
  if (!ai::consent::set_consent(root, true)) die("consent");

  const std::string reply = reply_json();
  const std::string window = window_text();
  provider_fakes::Fake fake(provider_fakes::Family::OpenAiCompatible);
  fake.always("/chat/completions", provider_fakes::Reply::json(provider_fakes::replies::openai_chat(reply, "stop", 2600, 2400)));
  // Kept in a variable until main returns, since the calls below name only the provider and no
  // address of the fake.
  auto route = fake.route("https://api.openai.com");
  const auto provider = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi);
  const std::optional<std::string> key = "sk-bench";
  // Built once outside the timed lambda, so the baseline's time contains no prompt building.
  const auto prompts = ocr::ai_split::multi_fallback_prompt(window);

  // Ten results are required, so a split that lost questions ends the run instead of lowering the
  // median.
  auto split = [&] {
    auto r = ocr::ai_split::split_multi_with_ai_expected_count(root, window, 10, provider, "gpt-4o", key);
    if (!r || r->results.size() != 10) die(r ? "count" : r.error().to_string());
  };
  // Sends the same prompt text for the same window and hands back the raw reply, which leaves the
  // split's own work as the difference.
  auto invoke = [&] {
    auto r = ocr::ai_split::invoke_for_purpose(root, prompts.system, prompts.user, provider, "gpt-4o", key,
                                               {.max_tokens = 4096});
    if (!r || r->text != reply) die(r ? "reply" : r.error().to_string());
  };
  for (int i = 0; i < 10; ++i) {  // warm connections and caches
    split();
    invoke();
  }
  std::vector<double> split_times, invoke_times, parse_times;
  // The two calls alternate within one pass, so a drift in the machine's speed falls on both sets
  // of samples alike.
  for (int i = 0; i < calls; ++i) {
    split_times.push_back(seconds_of(split));
    invoke_times.push_back(seconds_of(invoke));
    parse_times.push_back(seconds_of([&] {
      if (ocr::ai_split::parse_ai_multi_response(reply).size() != 10) die("parse");
    }));
    // Runs between timed sections. The pass with i = 0 drops what the warm-up recorded; later
    // passes keep the fake's list of requests from growing with the number of calls.
    if (i % 256 == 0) fake.clear_requests();
  }
  // Times are in seconds and are multiplied by 1e3 for printing. With 6 ms against 5 ms the ratio
  // is 1.20.
  const double measured = median(split_times), baseline = median(invoke_times);
  const double ratio = measured / baseline;
  fmt::print("{:<58} {:8.3f} ms   {:<38} {:8.3f} ms   {:.2f}x (target <= 1.2x){}\n",
             fmt::format("split_multi_with_ai_expected_count, 10 in {} bytes (median of {})", window.size(), calls),
             measured * 1e3, "invoke_for_purpose, same reply", baseline * 1e3, ratio, ratio <= 1.2 ? "" : "  OVER");
  fmt::print("{:<58} {:8.3f} ms   reply {} bytes\n", "  of which parse_ai_multi_response", median(parse_times) * 1e3,
             reply.size());
  fs::remove_all(work);
  return 0;
}
