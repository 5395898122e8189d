// Body scanner: comment blanking, environment nesting, the structural tests
// and the body after the metadata block.
#include "core/parser.hpp"

#include <gtest/gtest.h>

namespace lorvix::parser {
namespace {

// Most tests here are tables of small literal sources with the exact result expected, often as
// byte offsets that can be counted off the literal. Escapes in the C++ strings halve on the way:
// four backslashes in a row are two in the tested text. Functions that blank comments themselves
// get sources with commented markup, while the plain searches get bare fragments. A failing row
// prints its source where the check streams it.
TEST(ContentAfterMeta, BodyFollowsTheClosingLine) {
  struct Case {
    std::string_view text;
    std::string_view body;
  };
  for (const Case& c : {Case{"x\n %%LORVIX-META\r\n%% a: 1\r\n\t%%END-META tail\r\nbody\r\n", "body\r\n"},
                        {"%%LORVIX-META\n%%END-META", ""}, {"%%LORVIX-META\n%%END-META\n", ""},
                        {"no block\n", "no block\n"}, {"%%LORVIX-META\n%% a: 1\n", "%%LORVIX-META\n%% a: 1\n"},
                        {"%%END-META\nx", "%%END-META\nx"},
                        {"\xEF\xBB\xBF%%LORVIX-META\n%%END-META\nb", "\xEF\xBB\xBF%%LORVIX-META\n%%END-META\nb"},
                        {"%%LORVIX-META\n%%END-META\n%%LORVIX-META\n%%END-META\nb",
                         "%%LORVIX-META\n%%END-META\nb"}}) {
    EXPECT_EQ(content_after_meta(c.text), c.body) << c.text;
  }
  const std::string_view t = "%%LORVIX-META\n%%END-META\nbody";
  // 25 is 14 bytes for the opening line plus 11 for the closing one, line feeds included.
  // Comparing pointers shows that nothing was copied.
  EXPECT_EQ(content_after_meta(t).data(), t.data() + 25);  // a view into the input
}

TEST(BlankComments, KeepsLengthAndEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Pairs of backslashes cancel out: after two the percent sign opens a comment, after three it is
  // text. The row with two Chinese characters gives eight spaces: one for the sign, six for the
  // characters and one for the carriage return.
  for (const Case& c : {Case{"a%b\nc", "a  \nc"}, {"50\\% off", "50\\% off"}, {"\\\\%x\ny", "\\\\  \ny"},
                        {"%中文\r\nz", "        \nz"}, {"%%LORVIX-META\n%% id: a", "             \n        "},
                        {"\\\\\\%x", "\\\\\\%x"}, {"a\\%b%c", "a\\%b  "}}) {
    const std::string got = blank_comments(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(got.size(), c.in.size());
  }
}

TEST(FindEnv, MatchesSameNameNesting) {
  const std::string_view nested = "\\begin{question}\\begin{question}x\\end{question}\\end{question}";
  // Each begin tag takes 16 bytes and each end tag 14, so the inner end is at 33 and the outer one
  // at 47.
  EXPECT_EQ(find_env(nested, "question"), (EnvSpan{0, 16, 47}));
  // Cutting at 47 removes the outer end tag. The inner one only closes the inner question, so
  // there is no match.
  EXPECT_EQ(find_env(nested.substr(0, 47), "question"), std::nullopt);
  // The closing brace is part of the tag searched for, so a longer name does not match, nor does
  // one with a space inside the braces.
  EXPECT_EQ(find_env("\\begin{questions}a\\end{questions}", "question"), std::nullopt);
  EXPECT_EQ(find_env("\\begin{ question}a\\end{question}", "question"), std::nullopt);
  // The end tag before the first begin is skipped: the search for ends starts at the content, here
  // 16.
  EXPECT_EQ(find_env("\\end{a}\\begin{a}x\\end{a}", "a"), (EnvSpan{7, 16, 17}));
  // Other environments do not count for the nesting.
  EXPECT_EQ(find_env("\\begin{a}\\begin{b}\\end{a}\\end{b}", "a"), (EnvSpan{0, 9, 18}));
  const std::string_view twice = "\\begin{p}\\begin{p}\\end{p}\\begin{p}\\end{p}\\end{p}after\\end{p}";
  // Two inner pairs in a row bring the depth to 2 and back twice: tags start at 0, 9, 18, 25, 34
  // and 41. The match is at 41, and the stray end after it is ignored.
  EXPECT_EQ(find_env(twice, "p")->content_end, 41u);
}

TEST(ChoicesItems, CountsItemsAndStarredLetters) {
  EXPECT_EQ(choices_items("\\item a \\item* b \\item* c"), (ChoiceItems{3, {"B", "C"}}));
  EXPECT_EQ(choices_items("\\itemsep \\item x"), (ChoiceItems{2, {}}));
  std::string many;
  for (int i = 0; i < 27; ++i) many += i == 26 ? "\\item* z" : "\\item x";
  // The starred item is the 27th, index 26, where the letters begin again at A.
  EXPECT_EQ(choices_items(many), (ChoiceItems{27, {"A"}}));
  EXPECT_EQ(choices_items("no items"), (ChoiceItems{0, {}}));
}

TEST(ParenJudge, FirstParenDecides) {
  EXPECT_EQ(paren_judge("\\paren[ \\true ]"), true);
  EXPECT_EQ(paren_judge("x \\paren[\\false] \\paren[\\true]"), false);
  EXPECT_EQ(paren_judge("\\paren[]"), std::nullopt);
  EXPECT_EQ(paren_judge("\\paren[\\true"), std::nullopt);
  // The argument ends at the first "]", so the \true behind it is outside.
  EXPECT_EQ(paren_judge("\\paren[x] \\true]"), std::nullopt);
  EXPECT_EQ(paren_judge("plain"), std::nullopt);
}

TEST(ClassifyKind, FirstRuleDecides) {
  struct Case {
    const char* source;
    std::string_view kind;
    std::optional<std::string_view> arity;
  };
  // Rows that satisfy two rules fix their order: problem beats choices, and a judgement beats a
  // blank. A choices environment without items lets the \fillin decide. In the last row the star
  // is commented out, so one item is left and there is no arity.
  for (const Case& c : {
           Case{"no question", "unknown", std::nullopt},
           {"\\begin{question}\\begin{problem}a\\end{problem}\\begin{choices}\\item* a\\end{choices}\\end{question}",
            "material", std::nullopt},
           {"\\begin{question}\\begin{choices}\\item a \\item* b\\end{choices}\\end{question}", "choice", "single"},
           {"\\begin{question}\\begin{choices}\\item* a \\item* b\\end{choices}\\end{question}", "choice", "multi"},
           {"\\begin{question}\\begin{choices}\\item a\\end{choices}\\end{question}", "choice", std::nullopt},
           {"\\begin{question}\\begin{choices}none\\end{choices}\\fillin\\end{question}", "fill", std::nullopt},
           {"\\begin{question}\\paren[\\false]\\fillin\\end{question}", "judge", std::nullopt},
           {"\\begin{question}x\\begin{solution}s\\end{solution}\\end{question}", "unknown", std::nullopt},
           {"\\begin{question}x\\end{question}\\begin{solution}s\\end{solution}", "solve", std::nullopt},
           {"\\begin{question}x % \\fillin\n\\end{question}", "unknown", std::nullopt},
           {"%\\begin{question}\n\\begin{question}\\paren[\\true]\\end{question}", "judge", std::nullopt},
           {"\\begin{question}\\begin{choices}%\\item* a\n\\item b\\end{choices}\\end{question}", "choice",
            std::nullopt},
       }) {
    EXPECT_EQ(classify_kind(c.source), c.kind) << c.source;
    // Both functions run on the same source, which keeps them in step: here an arity appears only
    // where the kind is "choice".
    EXPECT_EQ(choice_arity(c.source), c.arity) << c.source;
  }
}

TEST(AnalysisTags, KindLabelAndLine) {
  // Seven lines give five tags. The third has a space before the kind and the fourth continues it
  // as a longer word, so neither counts, yet both still advance the line numbers of the tags after
  // them.
  const std::string_view text =
      "%%ANALYSIS:audio:clip01.mp3 extra\n%%ANALYSIS:video\n%%ANALYSIS: text\n%%ANALYSIS:textual\n"
      "%%ANALYSIS:text:\n%%ANALYSIS:text:讲解\u3000x\n%%ANALYSIS:audio";
  const std::vector<AnalysisTag> tags = analysis_tags(text);
  // Must stop the test on a mismatch, since the lines below index the vector.
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0], (AnalysisTag{"audio", "clip01.mp3", 1}));
  EXPECT_EQ(tags[1], (AnalysisTag{"video", std::nullopt, 2}));
  EXPECT_EQ(tags[2], (AnalysisTag{"text", std::nullopt, 5}));
  // The label ends at the ideographic space, leaving out the x.
  EXPECT_EQ(tags[3], (AnalysisTag{"text", "讲解", 6}));
  EXPECT_EQ(tags[4], (AnalysisTag{"audio", std::nullopt, 7}));
  // The first marker has no kind behind it; the second, directly after, gives the one tag.
  EXPECT_TRUE(analysis_tags("%%ANALYSIS:%%ANALYSIS:text").size() == 1);
}

TEST(ChoicesPreamble, TextBeforeTheFirstItem) {
  struct Case {
    const char* text;
    bool preamble;
  };
  // One closed "[…]" is skipped and only what follows it counts. An unclosed bracket is text, and
  // the ideographic space in the last row is white space, not preamble.
  for (const Case& c : {Case{"[2] \\item a", false}, {"说明 \\item a", true}, {"[2] 说明 \\item a", true},
                        {"no items", false}, {"  \n\\item a", false}, {"[2 no close \\item a", true},
                        {"[2]\\item a", false}, {"[2]\u3000\\item a", false}}) {
    EXPECT_EQ(choices_has_preamble(c.text), c.preamble) << c.text;
  }
}

TEST(MultipleQuestions, CommentedSecondDoesNotCount) {
  // The second question has no end tag: begin tags alone are counted.
  EXPECT_TRUE(has_multiple_question_envs("\\begin{question}a\\end{question}\\begin{question}"));
  EXPECT_FALSE(has_multiple_question_envs("\\begin{question}a\\end{question}\n% \\begin{question}"));
  EXPECT_FALSE(has_multiple_question_envs("\\begin{questions}"));
}

}  // namespace
}  // namespace lorvix::parser
