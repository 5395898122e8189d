// Pairing split results with an answer key: the match by stem similarity and
// its ambiguity, the used set, writing and comparing by kind, every flag and
// counter, fragments on the OCR path, and what attach_to adds.
#include "app/import/text/answer_pairing.hpp"

#include <gtest/gtest.h>

#include "app/import/text/candidate.hpp"

namespace lorvix::import::answer_pairing {
namespace {

using ocr::ai_split::SplitChoice;
using ocr::ai_split::SplitResult;

// Builds a key from one plain text as source 0. The key keeps its stems and answers as strings of
// its own, so the local array may end with this call.
AnswerKey key_of(std::string_view text) {
  const SourceText sources[] = {{text, 0}};
  return AnswerKey::build(sources);
}

// The defaults give a bare stem with no choices, type or answer, so the cases that use them depend
// on the key's section label to decide the kind.
SplitResult split(std::string question, std::vector<SplitChoice> choices = {},
                  std::optional<std::string> type = std::nullopt, std::string answer = "") {
  SplitResult s;
  s.question = std::move(question);
  s.choices = std::move(choices);
  s.type = std::move(type);
  s.answer = std::move(answer);
  return s;
}

// The labels carry their printed full stop on purpose: a keyed "B" has to match "B." by normalised
// label. None is marked correct, so these choices supply no answer of their own.
std::vector<SplitChoice> abcd() { return {{"A.", "1", false}, {"B.", "2", false}, {"C.", "3", false}, {"D.", "4", false}}; }

// One labelled question and its answer, so that no doubt note is attached.
AnswerKey one(std::string_view label_line, std::string_view question, std::string_view answer) {
  // The same label line heads both areas. Leaving it out of the answer area would add the doubt
  // flag that DoubtfulPairingIsWrittenAndFlagged checks.
  return key_of("习题\n" + std::string(label_line) + "\n1. " + std::string(question) + "\n参考答案\n" +
                std::string(label_line) + "\n1. " + std::string(answer) + "\n");
}

constexpr std::string_view kStem = "已知集合甲与集合乙的交集为空集求参数的取值范围";
// Sources count from 0 but are printed from 1, so source 0 reads as page 1.
constexpr std::string_view kWhere = "答案区第 1 页第 1 题";

TEST(ApplyIn, WritesTheKeyedAnswerByKind) {
  // "B、d" becomes "B,D": letters are upper-cased, sorted and joined by a comma. With no choices,
  // the split's type 判断题 outweighs the choice label, so "错" is read as false. A fill answer keeps
  // the first printed line as it stands, prefix included, and drops "其余". A subjective answer goes
  // whole into the solution and leaves filled_objective at 0.
  const struct {
    const char* name;
    std::string_view label;
    std::string_view keyed;
    SplitResult split;
    std::string_view answer;    // after pairing
    std::string_view solution;  // after pairing
    std::uint64_t objective;
  } cases[] = {
      {"choice with a trailing full stop", "一、选择题", "B。", split(std::string(kStem), abcd()), "B", "", 1},
      {"choice letters", "一、选择题", "B、d", split(std::string(kStem), abcd()), "B,D", "", 1},
      {"judge by its label", "一、判断题", "√", split(std::string(kStem)), "true", "", 1},
      {"judge by its type", "一、选择题", "错", split(std::string(kStem), {}, "判断题"), "false", "", 1},
      {"fill as printed", "一、填空题", "答案：3；4\n其余", split(std::string(kStem)), "答案：3；4", "", 1},
      {"subjective gets the whole text", "一、解答题", "证明：\n略", split(std::string(kStem)), "", "证明：\n略", 0},
  };
  for (const auto& c : cases) {
    const AnswerKey key = one(c.label, kStem, c.keyed);
    UsedEntries used;
    // apply_in writes into the split, so each case works on a copy and the table stays as the
    // expectation.
    SplitResult s = c.split;
    const PairingOutcome out = key.apply_in(used, s, 0, 0, 0);
    EXPECT_EQ(s.answer, c.answer) << c.name;
    EXPECT_EQ(s.solution, c.solution) << c.name;
    EXPECT_EQ(out.notes, (std::vector<std::string>{"答案由答案区第 1 页第 1 题按章节与题号自动配对写入，请核对。"})) << c.name;
    EXPECT_TRUE(out.flags.empty()) << c.name;
    EXPECT_EQ(out.stats, (AnswerPairingStats{.filled = 1, .filled_objective = c.objective})) << c.name;
    // Writing an answer claims its entry, here index 0, for the rest of the calls that share this
    // set.
    EXPECT_EQ(used, (UsedEntries{0})) << c.name;
  }
}

TEST(ApplyIn, FlagsWhatItCannotWrite) {
  // The first two cases have no own answer, so an unusable key is flagged as uncertain. The other
  // three have one, and it is compared in normalised form: "答案：C" is quoted as "C", a choice
  // marked correct counts as the own answer "A", and the fill "3；4" is quoted as its tokens "3 4".
  const struct {
    const char* name;
    std::string_view label;
    std::string_view keyed;
    SplitResult split;
    std::string_view code;
    std::string reason;
    AnswerPairingStats stats;
  } cases[] = {
      {"a letter beyond the choices", "一、选择题", "E", split(std::string(kStem), abcd()), "ANSWER_PAIRING_UNCERTAIN",
       std::string(kWhere) + "的答案「E」与本题题型/选项对不上，未自动写入，请人工核对。", {.uncertain = 1}},
      {"a judgement it cannot read", "一、判断题", "也许", split(std::string(kStem)), "ANSWER_PAIRING_UNCERTAIN",
       std::string(kWhere) + "的答案「也许」与本题题型/选项对不上，未自动写入，请人工核对。", {.uncertain = 1}},
      {"a differing own answer", "一、选择题", "B", split(std::string(kStem), abcd(), std::nullopt, "答案：C"),
       "ANSWER_PAIRING_CONFLICT", "题目附近读到的答案「C」与" + std::string(kWhere) + "的「B」不一致，未覆盖，请人工裁决。",
       {.conflicts = 1}},
      {"a differing marked choice", "一、选择题", "AB",
       split(std::string(kStem), {{"A", "1", true}, {"B", "2", false}}), "ANSWER_PAIRING_CONFLICT",
       "题目附近读到的答案「A」与" + std::string(kWhere) + "的「AB」不一致，未覆盖，请人工裁决。", {.conflicts = 1}},
      {"a differing fill", "一、填空题", "3；4", split(std::string(kStem), {}, std::nullopt, "3 5"),
       "ANSWER_PAIRING_CONFLICT", "题目附近读到的答案「3 5」与" + std::string(kWhere) + "的「3 4」不一致，未覆盖，请人工裁决。",
       {.conflicts = 1}},
  };
  for (const auto& c : cases) {
    const AnswerKey key = one(c.label, kStem, c.keyed);
    UsedEntries used;
    SplitResult s = c.split;
    const PairingOutcome out = key.apply_in(used, s, 0, 0, 0);
    // Flagging must leave the split untouched, even where the keyed answer differs from its own.
    EXPECT_EQ(s, c.split) << c.name;
    EXPECT_TRUE(out.notes.empty()) << c.name;
    ASSERT_EQ(out.flags.size(), 1u) << c.name;
    EXPECT_EQ(out.flags[0], (Flag{std::string(c.code), c.reason, "warn"})) << c.name;
    EXPECT_EQ(out.stats, c.stats) << c.name;
  }
}

TEST(ApplyIn, AgreementsAndWhatIsLeftAlone) {
  // Comparison works on meaning, not spelling: "答案：3；4" and "3 4" give the same tokens, the marked
  // label "b)" equals "B", and "T" equals 对. The last two cases raise no counter at all: an
  // unreadable 也许 beside an own answer is not flagged, unlike the same key beside an empty answer,
  // and a subjective answer is not compared.
  const struct {
    const char* name;
    std::string_view label;
    std::string_view keyed;
    SplitResult split;
    AnswerPairingStats stats;
  } cases[] = {
      {"fill tokens agree", "一、填空题", "答案：3；4", split(std::string(kStem), {}, std::nullopt, "3 4"), {.agreed = 1}},
      {"choice agrees by marks", "一、选择题", "B", split(std::string(kStem), {{"A", "1", false}, {"b)", "2", true}}),
       {.agreed = 1}},
      {"judge agrees", "一、判断题", "对", split(std::string(kStem), {}, std::nullopt, "T"), {.agreed = 1}},
      {"an unreadable judgement beside an own answer", "一、判断题", "也许", split(std::string(kStem), {}, std::nullopt, "对"), {}},
      {"subjective with an own answer", "一、解答题", "略", split(std::string(kStem), {}, std::nullopt, "x=1"), {}},
  };
  for (const auto& c : cases) {
    UsedEntries used;
    SplitResult s = c.split;
    const PairingOutcome out = one(c.label, kStem, c.keyed).apply_in(used, s, 0, 0, 0);
    EXPECT_EQ(s, c.split) << c.name;
    EXPECT_TRUE(out.notes.empty() && out.flags.empty()) << c.name;
    EXPECT_EQ(out.stats, c.stats) << c.name;
  }

  // A subjective question that already has a solution keeps it and reports nothing, yet its entry
  // is still claimed, so a second split of the same question would find it used.
  SplitResult solved = split(std::string(kStem));
  solved.solution = "已有解答";
  UsedEntries used;
  const SplitResult before = solved;
  const PairingOutcome nothing = one("一、解答题", kStem, "略").apply_in(used, solved, 0, 0, 0);
  EXPECT_EQ(solved, before);
  EXPECT_EQ(nothing.stats, AnswerPairingStats{});
  EXPECT_EQ(used, (UsedEntries{0}));
}

TEST(ApplyIn, KeyWithoutAnswersAndEntriesWithout) {
  UsedEntries used;
  SplitResult s = split(std::string(kStem));
  // Without an answer area the pairing ends with empty counters; even no_answer_in_key stays 0,
  // though the stem is in the key.
  const PairingOutcome none = key_of("习题\n1. " + std::string(kStem) + "\n").apply_in(used, s, 0, 0, 0);
  EXPECT_TRUE(none.notes.empty() && none.flags.empty());
  EXPECT_EQ(none.stats, AnswerPairingStats{});

  // Here the key does hold an answer, but for question 2. The split matches question 1, which has
  // none, so the gap is counted and the entry is left unclaimed.
  const AnswerKey key = key_of("习题\n1. " + std::string(kStem) + "\n2. 另一道完全不同的题目内容很长\n参考答案\n2. B\n");
  const PairingOutcome unanswered = key.apply_in(used, s, 0, 0, 0);
  EXPECT_EQ(unanswered.stats, (AnswerPairingStats{.no_answer_in_key = 1}));
  EXPECT_TRUE(used.empty());
  SplitResult stranger = split("毫不相干的一段话语言");
  EXPECT_EQ(key.apply_in(used, stranger, 0, 0, 0).stats, AnswerPairingStats{});
}

TEST(ApplyIn, DoubtfulPairingIsWrittenAndFlagged) {
  // Neither area has a section label, so nothing printed confirms the kind. The split's own type
  // decides it, the answer is written, and the same call counts as both filled and uncertain.
  const AnswerKey key = key_of("习题\n1. " + std::string(kStem) + "\n参考答案\n1. 3\n");
  UsedEntries used;
  SplitResult s = split(std::string(kStem), {}, "填空题");
  const PairingOutcome out = key.apply_in(used, s, 0, 0, 0);
  EXPECT_EQ(s.answer, "3");
  EXPECT_EQ(out.flags, (std::vector<Flag>{{"ANSWER_PAIRING_UNCERTAIN",
                                           std::string(kWhere) + "的配对存疑（答案区未标注题型小节），已写入答案，请重点核对。",
                                           "warn"}}));
  EXPECT_EQ(out.stats, (AnswerPairingStats{.filled = 1, .filled_objective = 1, .uncertain = 1}));
}

TEST(ApplyIn, UsedEntriesAreNotGivenTwice) {
  const AnswerKey key = one("一、选择题", kStem, "B");
  UsedEntries used;
  SplitResult agreeing = split(std::string(kStem), abcd(), std::nullopt, "B");
  // Agreement claims the entry too, although nothing was written; the next split with this stem
  // must therefore get a flag instead of the answer.
  EXPECT_EQ(key.apply_in(used, agreeing, 0, 0, 0).stats, (AnswerPairingStats{.agreed = 1}));
  SplitResult again = split(std::string(kStem), abcd());
  const PairingOutcome out = key.apply_in(used, again, 0, 0, 0);
  EXPECT_EQ(again.answer, "");
  EXPECT_EQ(out.flags, (std::vector<Flag>{{"ANSWER_PAIRING_UNCERTAIN",
                                           "原文第 1 题已配给同批另一道候选，未重复写入答案「B」；可能是重复切题，请人工核对。",
                                           "warn"}}));
  EXPECT_EQ(out.stats, (AnswerPairingStats{.uncertain = 1}));
}

// Stems of 20 letters; changing the last k of them keeps 19 − k bigrams.
std::string stem_with(std::size_t changed) {
  std::string s = "abcdefghijklmnopqrst";
  // Letters are replaced from the end with U, V, W and so on, so stem_with(2) ends in "rVU". The
  // capitals differ from every original letter, and they stay letters up to six changes.
  for (std::size_t i = 0; i < changed; ++i) s[s.size() - 1 - i] = static_cast<char>('U' + i);
  return s;
}

AnswerKey handmade(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
  AnswerKey key;
  // A key read from a text with an answer area has at least one answer item. This entry stands for
  // it, because an empty list would describe a source without printed answers.
  key.answer_items.push_back({"x", 0});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    QuestionEntry e{.stem = entries[i].first, .answer = std::nullopt, .question_source = 0};
    // An entry given without text stays unanswered. The answer number is the index plus one, so
    // entry 1 is quoted as question 2.
    if (entries[i].second)
      e.answer = KeyedAnswer{.text = *entries[i].second, .label = "", .note = std::nullopt, .answer_source = 0,
                             .answer_number = static_cast<std::uint32_t>(i + 1)};
    key.entries.push_back(std::move(e));
  }
  return key;
}

TEST(FindQuestion, CloseRivalsWithOtherAnswersMakeItAmbiguous) {
  // Pins the fixture the table below relies on: 17 of 19 bigrams survive two changes, so the score
  // is 2 × 17 / 38, about 0.89.
  ASSERT_NEAR(similarity(stem_with(0), stem_with(2)), 34.0 / 38, 1e-12);
  const std::string stem = stem_with(0);
  using Kind = QuestionMatch::Kind;
  // Three changes score 32/38, about 0.84, and four score 30/38, about 0.79. A rival 0.05 behind
  // the best makes the match ambiguous when its answer differs or when just one of the two has an
  // answer; a rival 0.11 behind does not. Ambiguous still names the best entry. The last stem
  // keeps 9 of 19 bigrams, about 0.47, which also shows that letter case counts.
  const struct {
    const char* name;
    AnswerKey key;
    QuestionMatch::Kind kind;
    std::size_t entry;
  } cases[] = {
      {"0.89 and 0.84, other answers", handmade({{stem_with(3), "A"}, {stem_with(2), "B"}}), Kind::Ambiguous, 1},
      {"0.89 and 0.79", handmade({{stem_with(4), "A"}, {stem_with(2), "B"}}), Kind::Match, 1},
      {"0.89 and 0.84, same answer", handmade({{stem_with(2), "A"}, {stem_with(3), "A"}}), Kind::Match, 0},
      {"equal scores keep key order", handmade({{stem_with(2), "A"}, {stem_with(2), "A"}}), Kind::Match, 0},
      {"one of them unanswered", handmade({{stem_with(2), "A"}, {stem_with(3), std::nullopt}}), Kind::Ambiguous, 0},
      {"both unanswered", handmade({{stem_with(2), std::nullopt}, {stem_with(3), std::nullopt}}), Kind::Match, 0},
      {"below 0.55", handmade({{"abcdefghijKLMNOPQRST", "A"}}), Kind::None, 0},
  };
  for (const auto& c : cases) {
    const QuestionMatch m = c.key.find_question(stem, 0, 0);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    if (c.kind != Kind::None) {
      EXPECT_EQ(m.entry, c.entry) << c.name;
    }
  }

  UsedEntries used;
  SplitResult s = split(stem);
  const PairingOutcome out = handmade({{stem_with(3), "A"}, {stem_with(2), "B"}}).apply_in(used, s, 0, 0, 0);
  EXPECT_EQ(out.flags, (std::vector<Flag>{{"ANSWER_PAIRING_UNCERTAIN",
                                           "附近有多道相似题干，未自动写入答案区第 1 页第 2 题的答案「B」，请人工核对。",
                                           "warn"}}));
  EXPECT_EQ(out.stats, (AnswerPairingStats{.uncertain = 1}));
  // An ambiguous match does not claim the entry, so a later split with a clearer stem can still
  // receive it.
  EXPECT_TRUE(used.empty());
}

TEST(FindQuestion, PagesOutsideTheWindowAreNotLookedAt) {
  AnswerKey key = handmade({{stem_with(0), "A"}});
  // The entry moves to page 5 to test both bounds: 0 to 4 misses it, while 5 to 5 finds it because
  // the range includes its ends.
  key.entries[0].question_source = 5;
  EXPECT_EQ(key.find_question(stem_with(0), 0, 4).kind, QuestionMatch::Kind::None);
  EXPECT_EQ(key.find_question(stem_with(0), 5, 5).kind, QuestionMatch::Kind::Match);
  UsedEntries used;
  SplitResult near = split(stem_with(0));
  // Two pages away still lies in the window around the source.
  EXPECT_EQ(key.apply_in(used, near, 3, 3, 3).stats, (AnswerPairingStats{.filled = 1}));
  // With neither a label nor a type the question counts as subjective, so "A" lands in the
  // solution and not in the answer.
  EXPECT_EQ(near.solution, "A");
  SplitResult far = split(stem_with(0));
  // Without clearing the set, the empty solution below could come from the claimed entry instead
  // of the distance of four pages.
  used.clear();
  key.apply_in(used, far, 9, 9, 9);
  EXPECT_EQ(far.solution, "");
}

TEST(ApplyIn, FragmentsOfTheAnswerAreaOnlyOnTheOcrPath) {
  const std::string answer = "已知集合甲与集合乙的交集为空集所以参数大于二";
  // SourceText holds only a view, so the page text needs a named string that lives until build has
  // read it.
  const std::string answer_page = "参考答案\n1. " + answer;
  const SourceText pages[] = {{"习题\n1. 求函数的最大值并写出过程", 0}, {answer_page, 1}};
  const AnswerKey key = AnswerKey::build(pages);
  UsedEntries used;
  SplitResult fragment = split(answer);
  const PairingOutcome out = key.apply_in(used, fragment, 1, 1, 1);
  EXPECT_EQ(out.flags, (std::vector<Flag>{{"ANSWER_SECTION_FRAGMENT",
                                           "这段内容位于答案区，且与答案条目高度相似，疑似把答案误切成了题目；确认后可丢弃。",
                                           "warn"}}));
  EXPECT_EQ(out.stats, (AnswerPairingStats{.answer_fragments = 1}));
  // On the plain-text path (one source) no fragment is ever raised.
  const AnswerKey plain = key_of("习题\n1. 求函数的最大值并写出过程\n参考答案\n1. " + answer + "\n");
  EXPECT_EQ(plain.apply_in(used, fragment, 0, 0, 0).stats, AnswerPairingStats{});
  // A page outside the answer area is no fragment either.
  EXPECT_EQ(key.apply_in(used, fragment, 0, 0, 0).stats, AnswerPairingStats{});
}

TEST(AttachTo, NotesFlagsAndThePairedCounters) {
  CandidateQuestion c;
  c.note = "已有";
  // The paired counters look at the finished candidate: the objective one rises because an answer
  // is present here.
  c.answer = "[B]";
  c.flags = {{"X", "y", "info"}};
  PairingOutcome objective{.notes = {"答案由答案区第 1 页第 1 题按章节与题号自动配对写入，请核对。"},
                           .flags = {{"ANSWER_PAIRING_UNCERTAIN", "r", "warn"}},
                           .stats = {.filled = 1, .filled_objective = 1}};
  // attach_to can be called on an rvalue only, since it uses up the outcome; a named outcome has
  // to be moved.
  EXPECT_EQ(std::move(objective).attach_to(c),
            (AnswerPairingStats{.filled = 1, .filled_objective = 1, .paired_objective_answered = 1}));
  EXPECT_EQ(c.note, "已有\n答案由答案区第 1 页第 1 题按章节与题号自动配对写入，请核对。");
  EXPECT_EQ(c.flags.size(), 2u);

  // The pairing did fill an answer, but the candidate ended up without one, so the counter stays
  // 0.
  CandidateQuestion without;
  PairingOutcome unanswered{.stats = {.filled = 1, .filled_objective = 1}};
  EXPECT_EQ(std::move(unanswered).attach_to(without).paired_objective_answered, 0u);
  CandidateQuestion solved;
  // For a subjective answer the sign is a solution environment in the candidate's text, not its
  // answer field.
  solved.tex = "\\begin{solution}\n略\n\\end{solution}";
  EXPECT_EQ(PairingOutcome{.stats = {.filled = 1}}.attach_to(solved).paired_subjective_answered, 1u);
  EXPECT_EQ(PairingOutcome{.stats = {.filled = 1}}.attach_to(without).paired_subjective_answered, 0u);
}

TEST(AnswerPairingStats, JsonKeysInOrder) {
  // Eleven different values make a swapped key visible, and ordered_json keeps insertion order
  // where plain json would sort the keys.
  nlohmann::ordered_json j = AnswerPairingStats{.answer_items = 1, .keyed_answers = 2, .filled = 3, .filled_objective = 4,
                                                .agreed = 5, .conflicts = 6, .uncertain = 7, .answer_fragments = 8,
                                                .no_answer_in_key = 9, .paired_objective_answered = 10,
                                                .paired_subjective_answered = 11};
  EXPECT_EQ(j.dump(),
            R"({"answerItems":1,"keyedAnswers":2,"filled":3,"filledObjective":4,"agreed":5,"conflicts":6,)"
            R"("uncertain":7,"answerFragments":8,"noAnswerInKey":9,"pairedObjectiveAnswered":10,)"
            R"("pairedSubjectiveAnswered":11})");
}

TEST(Similarity, ShortStemsAndCutToTheShorter) {
  // An empty stem is a prefix of everything, yet it must score 0, or it would match any question.
  EXPECT_EQ(similarity("", "abc"), 0);
  EXPECT_EQ(similarity("甲乙丙", "甲乙丙丁戊己"), 1);
  EXPECT_EQ(similarity("甲乙丁", "甲乙丙丁戊己"), 0);
  const std::string ten = "abcdefghij";
  // The longer stem is cut to ten characters, so its 20 extra letters cost nothing.
  EXPECT_EQ(similarity(ten, ten + std::string(20, 'z')), 1);
  // The first has ab four times and ba three times, the second ab three, ba three and bb once. Six
  // are shared out of 7 + 7, giving 12/14; counting each bigram once would give 4/5.
  EXPECT_NEAR(similarity("abababab", "abababba"), 2.0 * 6 / 14, 1e-12);  // bigrams as a multiset
  EXPECT_EQ(choice_letters("b, A;c a1"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(preview(std::string(40, 'x')), std::string(40, 'x'));
  // The boundary is exact: 40 characters come back unchanged and the 41st is replaced by the
  // ellipsis.
  EXPECT_EQ(preview(std::string(41, 'x')), std::string(40, 'x') + "…");
}

}  // namespace
}  // namespace lorvix::import::answer_pairing
