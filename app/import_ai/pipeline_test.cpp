// The windowed split and the structuring pipeline against the OpenAI fake
// and a custom gateway, with consent and key pools in the real test keyring
// and the real usage log; the seam join, the note and the insertion of a
// figure as tables.
#include "app/import_ai/pipeline.hpp"

#include <map>

#include <gtest/gtest.h>

#include "app/ai/custom_provider.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/text/quality.hpp"
#include "app/import_ai/check_semantic.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_model/store.hpp"
#include "core/base/regex.hpp"

namespace lorvix::import::ai_split {
namespace {

using namespace std::chrono_literals;
using namespace import::testing;
using nlohmann::json;

// Checks the pipeline at two levels: its pure helpers on hand-made split results and strings, then
// whole runs through structure() with the fakes answering. A run's replies are scripted in order
// where requests follow one another, and matched by request body where several windows are in
// flight at once. The tests then compare candidates, window sources, reported stages, usage rows
// and the requests the fake recorded, so an unexpected extra call shows up as well as a wrong
// result.
SplitWithWarning q(std::string stem, double confidence = 0.9, std::size_t window = 0) {
  SplitWithWarning s;
  s.result.question = std::move(stem);
  s.result.confidence = confidence;
  s.window_index = window;
  return s;
}

// Keeps order and repeats but drops confidence and window, so a test that cares which copy
// survived has to look at those fields itself.
std::vector<std::string> stems(const std::vector<SplitWithWarning>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.result.question);
  return out;
}

TEST(JoinWindows, WithoutSharedTextOnlyTheSeamIsComparedAndTheLongerCopyWins) {
  std::vector<std::vector<SplitWithWarning>> w;
  // The second copy wins with confidence 0.5 against 0.9: when one stem contains the other, length
  // decides and confidence is not asked.
  w.push_back({q("1. 甲"), q("2. 乙的前")});
  w.push_back({q("2. 乙的前半 与后半", 0.5, 1), q("3. 丙", 0.9, 1)});  // contains the last one: replaces it
  w.push_back({});                                                       // an empty window joins nothing
  // The empty window before this one does not reset the seam: "3. 丙" is still compared with the
  // last question of window 1, and 0.95 beats 0.9.
  w.push_back({q("3. 丙", 0.95, 3), q("1. 甲", 0.9, 3)});                // equal: the higher confidence
  // With no text and no windows given, the join knows no shared range and can only compare
  // neighbours at a seam. That is why the second "1. 甲" stays: it is not the first question of its
  // window, and its twin is not the last one kept.
  const auto joined = join_windows("", {}, std::move(w));
  EXPECT_EQ(stems(joined), (std::vector<std::string>{"1. 甲", "2. 乙的前半 与后半", "3. 丙", "1. 甲"}));
  // The window index travels with the surviving copy: window 1 for the longer "乙", window 3 for
  // the surer "丙".
  EXPECT_EQ(joined[1].window_index, 1u);
  EXPECT_EQ(joined[2].window_index, 3u);
  EXPECT_DOUBLE_EQ(joined[2].result.confidence, 0.95);

  std::vector<std::vector<SplitWithWarning>> lower;
  lower.push_back({q("X 题", 0.9)});
  lower.push_back({q("X题", 0.9, 1)});  // white space does not count; same confidence keeps the first
  EXPECT_EQ(join_windows("", {}, std::move(lower)).at(0).window_index, 0u);
}

// Two windows of one text that share its middle: what each window's model
// returned, and what the join keeps.
TEST(JoinWindows, QuestionsBeginningInTheSharedTextMeetThoseOfTheWindowBeforeThatEndThere) {
  const std::string text = "1. 甲题求一加一等于几\n\n2. 乙题求二加二等于几\n\n3. 丙题求三加三等于几\n\n4. 丁题求四加四等于几";
  // The stems spell their numbers in Chinese characters, so "2." and "4." can only match the
  // question labels. Both offsets are in bytes.
  const std::size_t second = text.find("2."), fourth = text.find("4.");
  // The first window is [0, fourth) and the second [second, end), so they share [second, fourth),
  // which holds exactly questions 2 and 3.
  const std::vector<segment::Window> windows = {{text.substr(0, fourth), 0, fourth},
                                                {text.substr(second), second, text.size()}};
  struct Case {
    std::string name;
    std::vector<std::string> first, second;
    std::vector<std::string> joined;
  };
  // In the second case each window holds one damaged copy: the second lost the start of question
  // 2, the first lost the end of question 3, and the whole copy wins both times. In the third, "2.
  // 乙题：求 2+2" matches nothing and lands after question 3, since unmatched questions of the second
  // window follow those of the first. In the fourth, "1. 甲" is repeated word for word, but its
  // place in the text lies before the shared range, so it is not taken for a copy.
  const std::vector<Case> cases = {
      {"both shared questions once", {"1. 甲题求一加一等于几", "2. 乙题求二加二等于几", "3. 丙题求三加三等于几"},
       {"2. 乙题求二加二等于几", "3. 丙题求三加三等于几", "4. 丁题求四加四等于几"},
       {"1. 甲题求一加一等于几", "2. 乙题求二加二等于几", "3. 丙题求三加三等于几", "4. 丁题求四加四等于几"}},
      {"a copy cut by the window's start, the longer kept",
       {"1. 甲题求一加一等于几", "2. 乙题求二加二等于几", "3. 丙题求三加三"},
       {"题求二加二等于几", "3. 丙题求三加三等于几", "4. 丁题求四加四等于几"},
       {"1. 甲题求一加一等于几", "2. 乙题求二加二等于几", "3. 丙题求三加三等于几", "4. 丁题求四加四等于几"}},
      {"a shared question the model wrote otherwise stays twice",
       {"1. 甲题求一加一等于几", "2. 乙题求二加二等于几", "3. 丙题求三加三等于几"},
       {"2. 乙题：求 2+2", "3. 丙题求三加三等于几", "4. 丁题求四加四等于几"},
       {"1. 甲题求一加一等于几", "2. 乙题求二加二等于几", "3. 丙题求三加三等于几", "2. 乙题：求 2+2",
        "4. 丁题求四加四等于几"}},
      {"the same words outside the shared text are another question",
       {"1. 甲题求一加一等于几", "2. 乙题求二加二等于几"},
       {"3. 丙题求三加三等于几", "4. 丁题求四加四等于几", "1. 甲题求一加一等于几"},
       {"1. 甲题求一加一等于几", "2. 乙题求二加二等于几", "3. 丙题求三加三等于几", "4. 丁题求四加四等于几",
        "1. 甲题求一加一等于几"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<SplitWithWarning>> w(2);
    for (const auto& stem : c.first) w[0].push_back(q(stem));
    // Both windows use confidence 0.9, so the cases are decided by text and position alone.
    for (const auto& stem : c.second) w[1].push_back(q(stem, 0.9, 1));
    EXPECT_EQ(stems(join_windows(text, windows, std::move(w))), c.joined);
  }
}

TEST(MismatchWarning, TheWindowsLineSpanOrNone) {
  // Each line takes two bytes, its letter and the line break: "b" is at byte 2, "c" at 4 and "d"
  // at 6.
  const std::string text = "a\nb\nc\nd\n";
  ocr::ai_split::SplitOutcome outcome;
  outcome.count_shortfall = ocr::ai_split::CountShortfall{5, 3};
  outcome.warning = "重试失败";
  EXPECT_EQ(mismatch_warning_for_outcome(text, 2, 6, outcome, false),
            (CountMismatchWarning{.expected_count = 5, .actual_count = 3, .start_line = 2, .end_line = 3,
                                  .retry_error = "重试失败"}));
  EXPECT_EQ(mismatch_warning_for_outcome(text, 0, 7, outcome, false)->end_line, 4u);
  EXPECT_EQ(mismatch_warning_for_outcome(text, 2, 6, outcome, true), std::nullopt);
  outcome.count_shortfall.reset();
  // The warning text is still set here; without a count shortfall it is not enough to produce a
  // mismatch warning.
  EXPECT_EQ(mismatch_warning_for_outcome(text, 2, 6, outcome, false), std::nullopt);
}

TEST(AppendNote, BlankNotesGiveWay) {
  EXPECT_EQ(append_note(std::nullopt, "新"), "新");
  // A note of nothing but white space is replaced, not extended, so the result does not begin with
  // blank lines.
  EXPECT_EQ(append_note(std::string(" \n "), "新"), "新");
  EXPECT_EQ(append_note(std::string("旧"), "新"), "旧\n新");
}

TEST(InsertTikz, BeforeChoicesOrProblemElseAtTheEnd) {
  const std::string pic = "\\begin{tikzpicture}\\end{tikzpicture}";
  // The line breaks differ by case: text that already ends in a break before the insertion point
  // gets no second one, while "如图\\begin{problem}" gets one before the figure. A break follows the
  // figure before choices or problem, but not before the closing \\end{question}. In the second
  // case the figure goes before the problem, which stands ahead of the choices. Text outside the
  // question environment stays as it was.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\\begin{question}\n如图\n\\begin{choices}A\\end{choices}\n\\end{question}",
       "\\begin{question}\n如图\n" + pic + "\n\\begin{choices}A\\end{choices}\n\\end{question}"},
      {"\\begin{question}如图\\begin{problem}x\\end{problem}\\begin{choices}\\end{choices}\\end{question}",
       "\\begin{question}如图\n" + pic + "\n\\begin{problem}x\\end{problem}\\begin{choices}\\end{choices}\\end{question}"},
      {"前\\begin{question}\n如图\n\\end{question}后", "前\\begin{question}\n如图\n" + pic + "\\end{question}后"},
      // A commented-out choices environment is no insertion point.
      {"\\begin{question}如图 % \\begin{choices}\n\\end{question}",
       "\\begin{question}如图 % \\begin{choices}\n" + pic + "\\end{question}"},
  };
  for (const auto& [tex, want] : cases) EXPECT_EQ(insert_tikz_into_question(tex, pic).value(), want) << tex;
  // This text lacks both the start and the end, and the start is reported, so the start is looked
  // for first. Failures come back as values with a fixed text.
  EXPECT_EQ(insert_tikz_into_question("如图", pic).error(), "候选题面缺少 question 起始环境");
  EXPECT_EQ(insert_tikz_into_question("\\begin{question}如图", pic).error(), "候选题面缺少 question 结束环境");
  EXPECT_EQ(insert_tikz_into_question("\\begin{question}\\end{question}", pic).error(), "候选题面 question 环境为空");
}

TEST(SemanticCondition, ConfidenceSourceAndLintErrors) {
  struct Case {
    double confidence;
    std::string source;
    bool lint_error;
    bool checked;
  };
  // Each row isolates one condition. 0.7 and 0.69 mark the strict bound, the fourth row differs
  // from the second only by its lint error, and the last two have a very low confidence, so
  // nothing but their source can exclude them.
  for (const Case& c : std::vector<Case>{{0.7, "text-ai", false, false},
                                         {0.69, "ocr", false, true},
                                         {0.69, "text-ai", false, true},
                                         {0.69, "ocr", true, false},
                                         {0.1, "excel", false, false},
                                         {0.1, "text-direct", false, false}}) {
    CandidateQuestion cand;
    cand.confidence = c.confidence;
    cand.source_type = c.source;
    if (c.lint_error) cand.lint.push_back({.rule = "r", .severity = "error", .line = 1, .message = "m"});
    EXPECT_EQ(needs_semantic_check(cand), c.checked) << c.confidence << " " << c.source;
  }
}

// ---- Against the fakes ----

class Structuring : public ImportAiTest {
 protected:
  // Runs the pipeline with cleaning on and no figure rendering. Without `key` the call relies on
  // the key the fixture stored for the provider. Stages are appended to stages_, which is not
  // cleared between calls, so a test that reads it after a second run has to clear it first.
  Result<StructuredCandidates, SplitError> structure(std::string_view text, bool warnings_off = false,
                                                     const Provider& provider = kOpenAi, std::string model = "gpt-4o",
                                                     std::optional<std::string> key = std::nullopt) {
    return structure_text_to_candidates_with_warning_mode(&rt_, root(), text, "ai-text-input", provider, model, key,
                                                          warnings_off, false, std::nullopt,
                                                          [this](std::string_view s) { stages_.emplace_back(s); });
  }
  // A text of exactly `n` default windows of the OpenAI provider.
  static std::string text_of_windows(std::size_t n) {
    // The paragraph has no question number, so a reply with a single question falls short of no
    // count and causes no repeated request. The windows are counted on this raw text while
    // structure() cleans it first, so the paragraph must also come through cleaning without a
    // change in the window count.
    const std::string para = "这是一段没有题号的说明文字，用来占满窗口的篇幅。\n\n";
    const auto of = [&](std::size_t k) {
      std::string text;
      for (std::size_t i = 0; i < k; ++i) text += para;
      return text;
    };
    // Doubling finds an upper bound, then halving narrows it down; this needs a window count that
    // does not fall as paragraphs are added. If 11 paragraphs were the fewest, `hi` would stop at
    // 16, and the probes 8, 12, 10 and 11 would end with both bounds at 11.
    std::size_t lo = 1, hi = 1;  // the fewest paragraphs that give n windows
    while (window_count_for_import(of(hi), kOpenAi, "gpt-4o") < n) hi *= 2;
    // Throughout, `hi` paragraphs give at least n windows and fewer than `lo` give less than n.
    // The `mid + 1` guarantees progress when the bounds are neighbours.
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (window_count_for_import(of(mid), kOpenAi, "gpt-4o") < n) lo = mid + 1; else hi = mid;
    }
    std::string text = of(lo);
    // The search only promises at least n. Should one more paragraph jump past n, this check
    // reports it instead of letting a test run on the wrong number.
    EXPECT_EQ(window_count_for_import(text, kOpenAi, "gpt-4o"), n);
    return text;
  }
  std::vector<std::string> stages_;
};

TEST_F(Structuring, StagesInOrderAndOneWindowNeedsNoLimit) {
  // The default confidence of 0.95 keeps the semantic check away, so a single scripted reply
  // serves the whole run.
  openai_.script("/chat/completions", {chat(split_reply({"1. 求 1+1"}))});
  auto r = structure("1. 求 1+1\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stages_, (std::vector<std::string>{"cleaning", "structuring", "validating", "verifying"}));
  ASSERT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(r->candidates[0].source_type, "text-ai");
  EXPECT_EQ(r->candidates[0].source_ref, "ai-text-input");
  // Comes from the library the fixture creates in SetUp, not from the reply, which names no
  // subject.
  EXPECT_EQ(r->candidates[0].subject, "数学");
  EXPECT_EQ(r->window_sources, (std::vector<CandidateWindowSource>{{.images = {}, .window_index = 0}}));
  EXPECT_EQ(r->candidates[0].answer_verification->status, "skipped");  // a 解答题
  // One usage row means one AI call: neither the semantic check nor the verification added
  // another.
  EXPECT_EQ(rows().size(), 1u);

  // One window that covers the text is split even with a limit of none.
  std::atomic<std::uint32_t> extra{0};
  openai_.script("/chat/completions", {chat(split_reply({"甲"}))});
  auto single = split_content_windowed_with_limit(&rt_, root(), "甲", kOpenAi, "gpt-4o", std::nullopt, false, 0,
                                                  {}, extra);
  ASSERT_TRUE(single);
  EXPECT_EQ(stems(*single), (std::vector<std::string>{"甲"}));

  // The re-split entry reports no stage.
  stages_.clear();
  openai_.script("/chat/completions", {chat(split_reply({"乙"}))});
  ASSERT_TRUE(structure_text_to_candidates_for_resplit_with_tikz(&rt_, root(), "乙", "r", kOpenAi, "gpt-4o",
                                                                 std::nullopt, std::nullopt));
  EXPECT_TRUE(stages_.empty());
}

TEST_F(Structuring, FortyWindowsAreSplitFourAtATimeAndFortyOneNotAtAll) {
  // The 30 ms delay makes the requests of a batch overlap; with instant replies the peak in flight
  // would say little about the limit of four.
  openai_.always("/chat/completions", chat(split_reply({"说明"})).after(30ms));
  auto forty = structure(text_of_windows(40));
  ASSERT_TRUE(forty) << forty.error().message();
  // Exactly one request a window: a repeated split, a semantic check or a verification call would
  // raise the number.
  EXPECT_EQ(openai_.request_count(), 40u);
  EXPECT_LE(openai_.max_in_flight(), 4u);
  EXPECT_GE(openai_.max_in_flight(), 1u);
  EXPECT_EQ(rows().size(), 40u);

  // Sets the count back to zero, so the 0 below speaks for the refused run alone.
  openai_.clear_requests();
  auto many = structure(text_of_windows(41));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(),
            "E-CMD-IMPORT-AI_SPLIT: 预计需要 41 次 AI 调用，超过单次导入上限（40 次），请手动拆成多个文件后重新导入");
  // The window count is compared with the limit before the first request, so a text that is too
  // long costs no AI call.
  EXPECT_EQ(openai_.request_count(), 0u);
}

TEST_F(Structuring, TheFirstFailingWindowOfTheFirstFailingBatchEndsTheSplit) {
  Fake gateway{Family::OpenAiCompatible};
  ASSERT_TRUE(ai::custom_provider::upsert(root(), {.name = "gateway-a", .base_url = gateway.base_url(), .model = "m"}));
  // Six questions make six windows: 甲 to 丁 form the first batch of four, 戊 and 己 the second.
  const std::vector<std::string> marks{"甲", "乙", "丙", "丁", "戊", "己"};
  std::string text;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    text += std::to_string(i + 1) + ". " + marks[i] + "题的内容\n";
    // 丙 fails at once with 401, 丁 after 50 ms with 403, both in the first batch. Replies are tied
    // to the body text because the requests of one batch can arrive in any order.
    if (i == 2)
      gateway.always_body(marks[i] + "题的内容", Reply::json("{}", 401));
    else if (i == 3)
      gateway.always_body(marks[i] + "题的内容", Reply::json("{}", 403).after(50ms));
    else
      gateway.always_body(marks[i] + "题的内容", chat(split_reply({std::to_string(i + 1) + ". " + marks[i] + "题"})));
  }
  const Provider custom = Provider::custom("gateway-a");
  // The batch reasoning rests on one question per window; if the windowing for this model changes,
  // this fails before the checks below mislead.
  ASSERT_EQ(window_count_for_import(text, custom, "xiaomi/mimo-v2.5"), 6u);
  auto r = structure(text, false, custom, "xiaomi/mimo-v2.5", std::string("sk-g"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("E-CMD-IMPORT-AI_SPLIT: ")) << r.error().message();
  // The reported cause is the 401 of 丙, the earlier window, and not the 403 of 丁.
  EXPECT_NE(r.error().message().find("E-EXT-AI-401"), std::string::npos) << r.error().message();
  for (const auto& req : gateway.requests()) {
    EXPECT_EQ(req.body.find("戊题"), std::string::npos);  // the second batch never started
    EXPECT_EQ(req.body.find("己题"), std::string::npos);
  }
  EXPECT_LE(gateway.max_in_flight(), 4u);

  // All windows answering: the questions in text order with their window.
  std::string good;
  // A second gateway, because the first would still answer 丙 and 丁 with its failures.
  Fake ok{Family::OpenAiCompatible};
  ASSERT_TRUE(ai::custom_provider::upsert(root(), {.name = "gateway-b", .base_url = ok.base_url(), .model = "m"}));
  // The delays fall from 50 ms for the first window to 10 ms for the fifth, so within the first
  // batch later windows tend to answer earlier. Text order in the result therefore has to come
  // from the windows and not from the arrival of replies.
  for (std::size_t i = 0; i < 5; ++i) {
    good += std::to_string(i + 1) + ". " + marks[i] + "题的内容\n";
    ok.always_body(marks[i] + "题的内容",
                   chat(split_reply({std::to_string(i + 1) + ". " + marks[i] + "题"})).after(std::chrono::milliseconds(
                       10 * (5 - i))));
  }
  auto all = structure(good, false, Provider::custom("gateway-b"), "xiaomi/mimo-v2.5", std::string("sk-g"));
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->candidates.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all->window_sources[i].window_index, i);
    EXPECT_NE(all->candidates[i].tex.find(marks[i] + "题"), std::string::npos) << i;
  }
}

// A model that returns every question its window holds, the ones cut by the
// window's edges cut too: the short questions inside an overlap come back
// from both windows, and the join keeps each once.
TEST_F(Structuring, QuestionsInsideAnOverlapAreStagedOnce) {
  constexpr std::size_t kQuestions = 500;
  // The number stands in "题目{}号" as well as in the label, so a question cut at its start can still
  // be recognised while that part is left.
  const auto stem = [](std::size_t n) { return fmt::format("{}. 题目{}号：已知 x = {}，求 x 的平方加上 {} 的值。", n, n, n, n); };
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // of each question, in bytes
  for (std::size_t n = 1; n <= kQuestions; ++n) {
    if (n > 1) text += "\n\n";
    spans.emplace_back(text.size(), text.size() + stem(n).size());
    text += stem(n);
  }
  // Spans and windows below are computed on `text`; had cleaning changed a byte, they would not
  // match the windows the pipeline cuts for itself.
  ASSERT_TRUE(quality::clean_import_text(text) == text) << "the windows are cut from the cleaned text";
  const auto windows = select_import_windows(text, kOpenAi, "gpt-4o");
  // At least three, so that one window has a neighbour on both sides.
  ASSERT_GE(windows.size(), 3u);
  for (const segment::Window& w : windows) {
    std::vector<std::string> seen;
    std::size_t middle = 0;
    for (std::size_t n = 0; n < kQuestions; ++n) {
      const auto [from, to] = spans[n];
      // Spans are half open: a question that ends exactly at w.start or begins exactly at w.end is
      // not in the window.
      if (to <= w.start || from >= w.end) continue;
      // Clips the question to the window. One at [100, 160) in a window starting at 130 gives
      // substr(130, 30), its last 30 bytes.
      seen.push_back(text.substr(std::max(from, w.start), std::min(to, w.end) - std::max(from, w.start)));
      // Ends as the last question that begins at or before the window's midpoint. The + 1 turns
      // the zero-based index into the number printed in the stem.
      if (from <= (w.start + w.end) / 2) middle = n + 1;
    }
    // The question in the window's middle names it: no other window reaches it.
    openai_.always_body(fmt::format("题目{}号", middle), chat(split_reply(seen)));
  }
  auto r = structure(text);
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, int> staged;
  static const auto number = regex::Regex::must("题目([0-9]+)号");
  for (const CandidateQuestion& c : r->candidates)
    if (auto m = number.find(c.tex)) ++staged[std::string(*m->group(1))];
  // The three checks belong together: the map's size shows that no question was lost, the loop
  // that none came twice, and the candidate count that there is no extra fragment without a
  // readable number, which the map would miss.
  EXPECT_EQ(staged.size(), kQuestions);
  for (const auto& [n, times] : staged) EXPECT_EQ(times, 1) << "question " << n;
  EXPECT_EQ(r->candidates.size(), kQuestions);
}

TEST_F(Structuring, CountWarningsCarryTheLineSpanUnlessSwitchedOff) {
  const std::string text = "1. 甲\n2. 乙\n3. 丙\n";
  // Two replies, because a count that falls short is asked for again: the text numbers three
  // questions and both replies hold one.
  openai_.script("/chat/completions", {chat(split_reply({"1. 甲"})), chat(split_reply({"1. 甲"}))});
  auto on = structure(text);
  ASSERT_TRUE(on) << on.error().message();
  // retry_error stays empty because the second request did get an answer, though a short one. The
  // final line break opens no fourth line, so the span ends at 3.
  EXPECT_EQ(on->candidates.at(0).count_mismatch_warning,
            (CountMismatchWarning{.expected_count = 3, .actual_count = 1, .start_line = 1, .end_line = 3,
                                  .retry_error = std::nullopt}));
  // The same two replies as before, so the switch is the only difference between the runs.
  openai_.script("/chat/completions", {chat(split_reply({"1. 甲"})), chat(split_reply({"1. 甲"}))});
  auto off = structure(text, true);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->candidates.at(0).count_mismatch_warning, std::nullopt);
}

TEST_F(Structuring, EmptyTextNoQuestionsAndAiSwitchedOffStageNothing) {
  auto empty = structure("  \n\t\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "E-CMD-IMPORT-AI_SPLIT: 清洗后文本为空");
  EXPECT_EQ(openai_.request_count(), 0u);

  // An empty array is a readable reply, so this ends as NoQuestions and not as a window failure.
  // The text has no numbering that would call for a second request.
  openai_.script("/chat/completions", {chat("[]")});
  auto none = structure("一些文字");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "E-CMD-IMPORT-AI_SPLIT: AI 未能从文本中识别出任何题目");

  consent_on(false);
  openai_.clear_requests();
  auto off = structure("1. 甲\n");
  ASSERT_FALSE(off);
  // This is the Window kind: the text after the code is the cause's own, with no window number
  // added.
  EXPECT_EQ(off.error().message(), "E-CMD-IMPORT-AI_SPLIT: AI 拆区块失败：AI 已在设置中关闭");
  EXPECT_EQ(to_app_error(off.error()).code(), "E-CMD-IMPORT-AI_SPLIT");
  EXPECT_EQ(openai_.request_count(), 0u);
  // Checked after all three failures, so none of them left a staging directory behind.
  EXPECT_FALSE(std::filesystem::exists(root() / store::kStagingDir));
}

TEST_F(Structuring, EveryCandidateOfASplitCarriesTheLintOfItsOwnText) {
  // Four questions of one reply: sound, a choice without its answer (two
  // errors), a type outside the vocabulary (a warning), sound again. Each
  // candidate carries the findings of its own text, none of its neighbours'.
  const auto choice = [](std::string type, std::string stem, std::vector<bool> correct) {
    // Labels run A, B, C by position. bool(...) turns the proxy that vector<bool> returns into a
    // plain value before it goes into the JSON.
    json choices = json::array();
    for (std::size_t i = 0; i < correct.size(); ++i)
      choices.push_back({{"label", std::string(1, char('A' + i))}, {"content", fmt::format("选项{}", i + 1)},
                         {"isCorrect", bool(correct[i])}});
    return json{{"type", type}, {"question", stem}, {"choices", choices}, {"confidence", 0.95}};
  };
  const json reply = json::array({
      choice("单选题", "1. 哪个数是偶数？", {false, true}),
      choice("单选题", "2. 哪个数是质数？", {false, false}),
      json{{"type", "奇怪题"}, {"question", "3. 说说你的看法。"}, {"confidence", 0.95}},
      choice("多选题", "4. 哪些数大于 1？", {true, false, true}),
  });
  openai_.script("/chat/completions", {chat(reply.dump())});
  // The source numbers four questions and the reply has four, so no shortfall asks for a second
  // reply.
  auto r = structure("1. 哪个数是偶数？\n2. 哪个数是质数？\n3. 说说你的看法。\n4. 哪些数大于 1？\n");
  ASSERT_TRUE(r) << r.error().message();
  using Items = std::vector<LintItem>;
  const std::vector<Items> want{
      {},
      {{.rule = "V-CHOICE", .severity = "error", .line = 7, .message = "选择题没有用 \\item* 标记正确选项"},
       {.rule = "V-REQ", .severity = "error", .line = 0, .message = "选择题缺少 answer（字母数组，如 [B]）"}},
      {{.rule = "V-TYPE", .severity = "warning", .line = 0, .message = "type `奇怪题` 不在推荐词表内"}},
      {},
  };
  ASSERT_EQ(r->candidates.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r->candidates[i].lint, want[i]) << r->candidates[i].tex;
}

TEST_F(Structuring, AnUnreadableLibraryGivesTheSubjectPlaceholder) {
  // Without this file the library cannot be read; the split still runs and only the subject falls
  // back.
  std::filesystem::remove(root() / ".lorvixlib");
  openai_.script("/chat/completions", {chat(split_reply({"甲"}))});
  auto r = structure("甲");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->candidates.at(0).subject, "待定");
}

TEST_F(Structuring, LowConfidenceCandidatesGetFreshLayer2Flags) {
  // Confidence 0.5 is below 0.7, so a second request follows the split; the replies are used in
  // this order, first the split, then the semantic check.
  openai_.script("/chat/completions",
                 {chat(split_reply({"甲"}, 0.5)), chat(R"([{"code":"STEM_INCOMPLETE","reason":"缺问句","severity":"warn"}])")});
  auto r = structure("甲");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->candidates.at(0).flags,
            (std::vector<Flag>{{.code = "STEM_INCOMPLETE", .reason = "缺问句", .severity = "warn"}}));
  EXPECT_EQ(json::parse(openai_.requests().at(1).body)["max_tokens"], 2048);
  // The prompt equals one built from the final text, so nothing changed the candidate's text after
  // the check was asked.
  EXPECT_EQ(prompt(openai_, 1), check_semantic::semantic_prompt(r->candidates[0].tex));

  // A failing check leaves the pipeline's candidate without Layer2 flags.
  CandidateQuestion c = r->candidates[0];
  // The copy now holds a flag of the semantic check and one of another origin; its confidence is
  // still 0.5, so the check runs again and meets the 401. The expected result shows that only the
  // first flag goes and the pairing flag stays.
  c.flags.push_back({.code = "ANSWER_PAIRING", .reason = "r", .severity = "info"});
  openai_.script("/chat/completions", {Reply::json("{}", 401)});
  const auto after = enrich_candidate(c, std::nullopt, root(), kOpenAi, "gpt-4o", std::nullopt);
  EXPECT_EQ(after.flags, (std::vector<Flag>{{.code = "ANSWER_PAIRING", .reason = "r", .severity = "info"}}));
}

}  // namespace
}  // namespace lorvix::import::ai_split
