// Parse and scan of one realistic question source (about 2 KB of Chinese text
// with formulas, choices, an analysis and a worked solution).
#include <benchmark/benchmark.h>

#include <string>

#include "core/dedup.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"

namespace {

// Builds one question text before main runs and times the metadata parser, the body scanners and
// the dedup normalizer on it. All benchmarks read the same constant string and none changes it, so
// their times per iteration can be set side by side.
std::string make_question() {
  // The text holds cases that a naive scan gets wrong: a comma inside a quoted tag, a # inside the
  // quoted source beside a # that starts a remark after the answer, a commented-out stem between
  // the stem and the choices, and a starred item.
  std::string s =
      "%%LORVIX-META v=0.1\n"
      "%% id: func-monotone-017\n"
      "%% type: 单选题\n"
      "%% subject: 数学\n"
      "%% grade: 高二\n"
      "%% difficulty: 0.62\n"
      "%% tags: [函数, 导数, \"单调性, 极值\", '含参讨论']\n"
      "%% answer: C  # 由导数符号判断\n"
      "%% source: \"2024 年某省联考 # 第 7 题\"\n"
      "%% p_value: 0.48\n"
      "%% discrimination: 0.35\n"
      "%% status: reviewed\n"
      "%%END-META\n"
      "\\begin{question}\n"
      "已知函数 $f(x)=x^3-3ax^2+3x+1$，其中 $a\\in\\mathbb{R}$。若 $f(x)$ 在区间 $(1,2)$ 上"
      "单调递减，则实数 $a$ 的取值范围是 \\paren\n"
      "% 旧版题干：若 f(x) 在 (1,2) 上单调递增……\n"
      "\\begin{choices}\n"
      "  \\item $\\left(-\\infty,1\\right]$\n"
      "  \\item $\\left[1,\\dfrac{5}{4}\\right]$\n"
      "  \\item* $\\left[\\dfrac{5}{4},+\\infty\\right)$\n"
      "  \\item $\\left(\\dfrac{5}{4},+\\infty\\right)$\n"
      "\\end{choices}\n"
      "\\end{question}\n"
      "%%ANALYSIS:text:思路\n"
      "\\begin{solution}\n"
      "由题意 $f'(x)=3x^2-6ax+3\\le 0$ 在 $(1,2)$ 上恒成立，即 $2a\\ge x+\\dfrac{1}{x}$ 对 $x\\in(1,2)$ "
      "恒成立。令 $g(x)=x+\\dfrac{1}{x}$，则 $g'(x)=1-\\dfrac{1}{x^2}>0$，所以 $g(x)$ 在 $(1,2)$ 上单调"
      "递增，$g(x)<g(2)=\\dfrac{5}{2}$。于是 $2a\\ge\\dfrac{5}{2}$，即 $a\\ge\\dfrac{5}{4}$。\n"
      "% 注意端点：区间是开区间，所以等号可以取到。\n"
      "故选 C。\n"
      "\\end{solution}\n"
      "%%ANALYSIS:video:lesson-17.mp4\n"
      "本题考查利用导数研究函数的单调性，以及含参不等式恒成立问题的分离参数法。"
      "常见错误是忽略开区间端点导致漏掉等号，或把“单调递减”误写成“单调递增”。\n";
  while (s.size() < 2048) s += "补充说明：答题时注意书写规范，写出关键步骤 $\\Delta=b^2-4ac$。\n";
  // The padding goes by bytes, not characters, and adds whole lines, so the result has at least
  // 2048 bytes and may pass that by part of a line.
  return s;
}

const std::string kQuestion = make_question();

void BM_ParseMeta(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lorvix::meta::parse_meta(kQuestion));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kQuestion.size()));
}
BENCHMARK(BM_ParseMeta);

void BM_ScanBody(benchmark::State& state) {
  using namespace lorvix::parser;
  for (auto _ : state) {
    const std::string_view body = content_after_meta(kQuestion);
    // find_env and paren_judge get this copy, while the four calls between take the full question
    // with its metadata. Making the copy is part of the measured time.
    const std::string blanked = blank_comments(body);
    benchmark::DoNotOptimize(classify_kind(kQuestion));
    benchmark::DoNotOptimize(choice_arity(kQuestion));
    benchmark::DoNotOptimize(analysis_tags(kQuestion));
    benchmark::DoNotOptimize(has_multiple_question_envs(kQuestion));
    // The sample has a choices environment; without one the two calls inside would silently drop
    // out of the timing.
    if (const auto q = find_env(blanked, "choices")) {
      // The offsets were found in blanked, so the slice must come from that string too. Going
      // through a string_view avoids copying it, and the view stays valid because blanked lives
      // until the end of the iteration.
      const std::string_view choices = std::string_view(blanked).substr(q->content_start, q->content_end - q->content_start);
      benchmark::DoNotOptimize(choices_items(choices));
      benchmark::DoNotOptimize(choices_has_preamble(choices));
    }
    benchmark::DoNotOptimize(paren_judge(blanked));
  }
  // The question's size counts once per iteration although several functions go over the text, so
  // the rate is that of the whole group.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kQuestion.size()));
}
BENCHMARK(BM_ScanBody);

void BM_ParseAndScan(benchmark::State& state) {
  using namespace lorvix;
  // A lighter mix than BM_ScanBody: the metadata is parsed, but no blanked copy is made and the
  // choices are not split.
  for (auto _ : state) {
    benchmark::DoNotOptimize(meta::parse_meta(kQuestion));
    benchmark::DoNotOptimize(parser::classify_kind(kQuestion));
    benchmark::DoNotOptimize(parser::choice_arity(kQuestion));
    benchmark::DoNotOptimize(parser::analysis_tags(kQuestion));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kQuestion.size()));
}
BENCHMARK(BM_ParseAndScan);

void BM_NormalizeForDedup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lorvix::dedup::normalize_for_dedup(kQuestion));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kQuestion.size()));
}
BENCHMARK(BM_NormalizeForDedup);

}  // namespace
