// Import text benchmark, each figure beside its baseline in the same run
// (best of the rounds, the two taking turns):
//   - cleaning, default windows and AnswerKey::build over 1 MB of generated
//     Chinese exam text (chapters with choice, fill and solution sections,
//     page furniture, an answer section per chapter), beside one pass of the
//     same patterns, compiled with bare PCRE2 and JIT, over the same lines.
//     Target: at most 1.5 times.
//   - the same over 2 MB beside the 1 MB figure. Target: at most 2.2 times.
//
// bench_import_text [rounds=7]
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/import/text/ai_split.hpp"
#include "app/import/text/answer_pairing.hpp"
#include "app/import/text/quality.hpp"
#include "core/segment.hpp"
#include "bench/support/timing.hpp"

using namespace lorvix;
namespace ap = lorvix::import::answer_pairing;

namespace {

using bench_support::die;
using bench_support::seconds_of;

// The length test counts bytes, so in UTF-8 seven Chinese characters (21 bytes) are enough. Lines
// that hold "A." are dropped, which leaves the choice options to exam_text. A file that cannot be
// opened yields no lines and ends the run here.
std::vector<std::string> load_corpus() {
  std::ifstream in(LORVIX_SEGMENT_CORPUS, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.size() > 20 && line.find("A.") == std::string::npos) lines.push_back(line);
  if (lines.empty()) die("corpus");
  return lines;
}

// Index 0 holds the word for one, hence the "- 1" at each look-up by digit.
const char* const kChinese[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};

// Valid for 1 to 99; exam_text writes plain digits from 100 on. 23 takes entry 1 (二), then 十, then
// entry 2 (三): 二十三. A round ten such as 20 adds no last digit: 二十.
std::string chinese_number(int n) {
  if (n <= 10) return kChinese[n - 1];
  if (n < 20) return std::string("十") + kChinese[n - 11];
  return std::string(kChinese[n / 10 - 1]) + "十" + (n % 10 ? kChinese[n % 10 - 1] : "");
}

// Chapters of a workbook until `bytes`: questions, page furniture, answers.
std::string exam_text(std::size_t bytes) {
  // Loaded on the first call and reused by the second, so both sizes draw from the same lines.
  static const std::vector<std::string> corpus = load_corpus();
  // The seed is fixed and the generator starts afresh in each call. Runs are therefore repeatable,
  // and the 2 MB text begins with the very chapters of the 1 MB text.
  std::mt19937 rng(20240501);
  auto pick = [&] { return corpus[rng() % corpus.size()]; };
  std::string out;
  int page = 1;
  auto furniture = [&] {
    out += fmt::format("第 {} 页 共 99 页\n内部资料，翻印必究\n", page++);
  };
  // The size is tested between chapters only, so the text ends with a whole chapter and runs
  // somewhat past the bytes asked for.
  for (int chapter = 1; out.size() < bytes; ++chapter) {
    out += chapter < 100 ? fmt::format("第{}章 函数与数列\n", chinese_number(chapter))
                         : fmt::format("第{}章 函数与数列\n", chapter);
    // Collected beside the questions and appended after all three sections, so that the numbers in
    // the answer section match the questions above it, section by section.
    std::string answers = "参考答案\n一、单项选择题\n";
    out += "一、单项选择题（每题 5 分）\n";
    for (int q = 1; q <= 10; ++q) {
      out += fmt::format("{}. {}\n（A）{}  （B）{}  （C）{}  （D）{}\n", q, pick(), rng() % 90, rng() % 90, rng() % 90,
                         rng() % 90);
      // The ten choice answers share one line, unlike the later ones that start a line each; the
      // newline before the next heading ends it.
      answers += fmt::format("{}.{} ", q, "ABCD"[rng() % 4]);
      // Falls after questions 4 and 8, which puts page lines between the questions of a section.
      if (q % 4 == 0) furniture();
    }
    answers += "\n二、填空题\n";
    out += "二、填空题\n";
    for (int q = 1; q <= 6; ++q) {
      out += fmt::format("{}. {} ____\n", q, pick());
      answers += fmt::format("{}. ${}$\n", q, rng() % 100);
    }
    furniture();
    answers += "三、解答题\n";
    out += "三、解答题\n";
    for (int q = 1; q <= 4; ++q) {
      out += fmt::format("{}. {}\n{}\n（1）{}\n（2）{}\n", q, pick(), pick(), pick(), pick());
      answers += fmt::format("{}. 解：{}\n{}\n", q, pick(), pick());
    }
    furniture();
    out += answers;
    furniture();
  }
  return out;
}

// Owns the compiled patterns through raw pointers that the destructor frees, so an instance must
// not be copied. main makes one before the timing, which keeps compilation out of the baseline.
struct Bare {
  struct Pattern {
    pcre2_code* code;
    // Reused for each line. A match writes into it even though pass is const, so one instance
    // cannot serve two threads at once.
    pcre2_match_data* data;
  };
  std::vector<Pattern> patterns;
  Bare() {
    for (std::string_view p : {import::quality::PAGE_NUMBER, ap::ITEM_START, ap::INLINE_ITEM, ap::TOC_LEADER,
                               ap::PURE_PAGE_NUMBER, ap::SUBSECTION_DUN, ap::SUBSECTION_PAREN, ap::CHAPTER,
                               ap::ANSWER_HEADING, ap::QUESTION_HEADING, ap::LATEX_COMMAND}) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      // The views need not end in a null byte, so the length is passed along. UTF and UCP make the
      // patterns work on whole characters and Unicode classes instead of bytes.
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
      // pass calls pcre2_jit_match, which does not fall back to the interpreter, so a pattern
      // without JIT code has to stop the run.
      if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) die("compile");
      patterns.push_back({code, pcre2_match_data_create_from_pattern(code, nullptr)});
    }
  }
  ~Bare() {
    for (Pattern& p : patterns) {
      pcre2_match_data_free(p.data);
      pcre2_code_free(p.code);
    }
  }
  // Each pattern once on each line; returns the matches, so that nothing is optimised away.
  std::size_t pass(std::string_view text) const {
    std::size_t matches = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      // A last line without a newline ends at the end of the text; pos then moves past the size
      // and the loop stops.
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      const std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      // A negative result means no match or an error and adds nothing. This entry point does not
      // check the subject's UTF-8, so the text must be valid; cutting at newlines never splits a
      // character.
      for (const Pattern& p : patterns)
        matches += pcre2_jit_match(p.code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, p.data,
                                   nullptr) >= 0;
    }
    return matches;
  }
};

struct Run {
  double seconds = 0;
  double clean = 0, windows = 0, key = 0;  // the stages
  std::size_t window_count = 0;
  std::size_t entries = 0;
  std::uint64_t keyed = 0;
};

// The stages feed one another: the windows and the answer key are both built from the cleaned
// text, not from the input. Each is timed on its own, and the total is their sum.
Run measured_once(const std::string& text) {
  Run r;
  std::string cleaned;
  std::vector<segment::Window> windows;
  r.clean = seconds_of([&] { cleaned = import::quality::clean_import_text(text); });
  r.windows = seconds_of([&] { windows = import::ai_split::default_import_windows(cleaned); });
  // The key lives inside the timed lambda, so freeing it counts too; the two numbers needed later
  // are copied out first.
  r.key = seconds_of([&] {
    const ap::SourceText sources[] = {{cleaned, 0}};
    const ap::AnswerKey key = ap::AnswerKey::build(sources);
    r.entries = key.entries.size();
    r.keyed = key.keyed;
  });
  r.seconds = r.clean + r.windows + r.key;
  r.window_count = windows.size();
  return r;
}

void report(const char* what, double measured, const char* baseline_name, double baseline, double target) {
  const double ratio = measured / baseline;
  fmt::print("{:<48} {:9.2f} ms   {:<36} {:9.2f} ms   {:.2f}x (target <= {:.1f}x){}\n", what, measured * 1e3,
             baseline_name, baseline * 1e3, ratio, target, ratio <= target ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::string one = exam_text(1 << 20);
  const std::string two = exam_text(2 << 20);
  const Bare bare;
  // Starts far above a real time so that the first round replaces it, as do the two best runs
  // below.
  double best_bare = 1e300;
  Run r1, r2, best_one{.seconds = 1e300}, best_two{.seconds = 1e300};
  std::size_t matches = 0;
  for (int i = 0; i < rounds; ++i) {
    r1 = measured_once(one);
    // The whole Run is kept, so the stage times printed later belong to the same round as the best
    // total.
    if (r1.seconds < best_one.seconds) best_one = r1;
    best_bare = std::min(best_bare, seconds_of([&] { matches = bare.pass(one); }));
    r2 = measured_once(two);
    if (r2.seconds < best_two.seconds) best_two = r2;
  }
  // Guards against timing a text in which nothing was recognised. Keyed questions are a part of
  // the entries, so their number may not exceed them.
  if (r1.keyed == 0 || r1.keyed > r1.entries || matches == 0) die("the answer key found nothing");
  fmt::print("1 MB: {} bytes, {} windows, {} question entries, {} keyed; 2 MB: {} windows, {} entries, {} keyed\n",
             one.size(), r1.window_count, r1.entries, r1.keyed, r2.window_count, r2.entries, r2.keyed);
  fmt::print("1 MB stages: cleaning {:.2f} ms, windows {:.2f} ms, answer key {:.2f} ms\n", best_one.clean * 1e3,
             best_one.windows * 1e3, best_one.key * 1e3);
  report("clean + windows + AnswerKey::build, 1 MB", best_one.seconds, "bare PCRE2 JIT, 11 patterns/line", best_bare,
         1.5);
  // Doubling the text should about double the time; 2.2 leaves a tenth on top of that, and a step
  // that grows faster than the text would show here.
  report("the same, 2 MB", best_two.seconds, "the same, 1 MB", best_one.seconds, 2.2);
  return 0;
}
