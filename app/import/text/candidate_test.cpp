// Candidates from split results: the assembled texts of choice, judge, fill
// and other questions byte for byte, the answer and image rules, the note
// order, and the shared answer-text rules.
#include "app/import/text/candidate.hpp"

#include <gtest/gtest.h>

#include "core/meta.hpp"

namespace lorvix::import::candidate {
namespace {

using ocr::ai_split::SplitChoice;
using ocr::ai_split::SplitResult;

// Builds a confident result, so no confidence note appears unless a test raises low_confidence
// itself. With no type given, the builder picks one: 单选题 or 多选题 when there are choices, 解答题 for a
// plain question. Solution, analysis and images are filled in afterwards by the tests that need
// them.
SplitResult split(std::string question, std::string answer = "", std::vector<SplitChoice> choices = {},
                  std::optional<std::string> type = std::nullopt) {
  SplitResult s;
  s.question = std::move(question);
  s.answer = std::move(answer);
  s.choices = std::move(choices);
  s.type = std::move(type);
  s.confidence = 0.9;
  // The confidence note follows this flag and not the number above: tests that set it to true
  // leave confidence at 0.9 and still expect the "< 0.7" note.
  s.low_confidence = false;
  return s;
}

// The flag on the second choice is a source of correctness beside the answer text: with it set,
// the unmatched answer "E" still gives [B].
std::vector<SplitChoice> abcd(bool second_correct = false) {
  return {{"A.", "甲", false}, {"B.", "乙", second_correct}, {"C.", "丙", false}, {"D.", "丁", false}};
}

// Passes no subject placeholder and no count warning, so a note in the result can come only from
// the split itself or from the images.
BuiltCandidate build(const SplitResult& s, std::span<const AvailableImage> images = {}) {
  return candidate_from_split(s, "text-ai", "讲义.docx#3", "数学", false, std::nullopt, images);
}

// The text with its fresh META id replaced, for byte comparisons.
std::string tex_of(const BuiltCandidate& b) {
  std::string tex = b.candidate.tex;
  // The marker is 7 characters long, so the id runs from at + 7 up to the end of its line.
  const std::size_t at = tex.find("%% id: ");
  const std::size_t end = tex.find('\n', at);
  // The id in the META block and the candidate's item_id are two separate ids and must not be
  // equal.
  EXPECT_NE(b.candidate.item_id, tex.substr(at + 7, end - at - 7));
  return tex.replace(at + 7, end - at - 7, "ID");
}

// The start of each expected text, with ID as tex_of leaves it. It is wrapped in std::string at
// each use because a string_view has no operator+ with a literal.
constexpr std::string_view kHead = "%%LORVIX-META v=0.1\n%% id: ID\n";

TEST(CandidateFromSplit, ChoiceQuestionText) {
  // Stem and choice text come with blanks to be trimmed, and the labels "A." and "B." must not
  // reach the text. No choice is flagged, so the star on the second item comes from the answer
  // alone, after its 答案： prefix is removed.
  const BuiltCandidate b = build(split(" 哪个正确？ ", "答案：B", {{"A.", " 一 ", false}, {"B.", "二", false}}));
  EXPECT_EQ(tex_of(b), std::string(kHead) +
                           "%% type: 单选题\n%% subject: 数学\n%% answer: [B]\n%%END-META\n\n\\begin{question}\n"
                           "  哪个正确？\n  \\paren[]\n  \\begin{choices}\n    \\item 一\n    \\item* 二\n"
                           "  \\end{choices}\n\\end{question}\n");
  const CandidateQuestion& c = b.candidate;
  EXPECT_EQ(c.type, "单选题");
  EXPECT_EQ(c.subject, "数学");
  EXPECT_EQ(c.answer, "[B]");
  EXPECT_EQ(c.note, std::nullopt);
  EXPECT_EQ(c.confidence, 0.9);
  EXPECT_EQ(c.source_type, "text-ai");
  EXPECT_EQ(c.source_ref, "讲义.docx#3");
  EXPECT_EQ(c.status, "pending");
  EXPECT_TRUE(c.lint.empty());
  EXPECT_TRUE(c.flags.empty() && c.duplicates.empty());
  EXPECT_FALSE(c.dup_hint || c.error || c.ocr || c.ocr_region || c.updated_at || c.answer_verification);
  EXPECT_TRUE(b.staged_names.empty());
}

TEST(CandidateFromSplit, ChoiceAnswers) {
  // Choices decide the kind before the given type does: the row with type 判断题 is still built as a
  // choice question. "BD" holds no separator and is a single token, yet it is read as the two
  // labels B and D.
  const struct {
    const char* name;
    SplitResult split;
    // Follows the number of correct choices: one gives 单选题, two give 多选题. With none, a choice type
    // such as 选择题 is kept and another type falls back to 单选题.
    std::string_view type;
    // Letters stand in the order of the choices, not of the answer: "C 和 a" gives [A, C]. Empty
    // when no choice is correct, by token or by flag.
    std::optional<std::string_view> answer;
    std::string_view items;  // the \item marks in order: * or -
    // Two wordings: one names the token that failed while another choice is still correct, the
    // other says nothing matched and quotes the raw answer if there is one.
    std::optional<std::string_view> note;
  } cases[] = {
      {"letters run together", split("题", "BD", abcd()), "多选题", "[B, D]", "-*-*", std::nullopt},
      {"a token beyond the choices, a flagged choice", split("题", "E", abcd(true)), "单选题", "[B]", "-*--",
       "选择题原始答案中「E」无法完全对应选项，请人工确认"},
      {"tokens after 答案 and colons", split("题", "答案：：C 和 a", abcd()), "多选题", "[A, C]", "*-*-", std::nullopt},
      {"nothing matches, a choice type kept", split("题", "甲乙", abcd(), "选择题"), "选择题", std::nullopt, "----",
       "选择题原始答案：甲乙；无法与选项对应，请人工补全后再入库"},
      {"nothing matches, another type becomes single", split("题", "", abcd(), "判断题"), "单选题", std::nullopt,
       "----", "选择题答案无法与选项对应，请人工补全后再入库"},
      {"labels in brackets match no token",
       split("题", "A", {{"(A)", "甲", false}, {"(B)", "乙", true}}), "单选题", "[B]", "-*",
       "选择题原始答案中「A」无法完全对应选项，请人工确认"},
      {"a \\paren already in the stem stays", split("题 \\paren[]", "B", abcd()), "单选题", "[B]", "-*--",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const BuiltCandidate b = build(c.split);
    EXPECT_EQ(b.candidate.type, c.type) << c.name;
    EXPECT_EQ(b.candidate.answer, c.answer) << c.name;
    EXPECT_EQ(b.candidate.note, c.note) << c.name;
    std::string marks;
    // "\item" is 5 characters, so at + 5 is the character right after it: a star for a correct
    // choice, a space for the others.
    for (std::size_t at = 0; (at = b.candidate.tex.find("\\item", at)) != std::string::npos; at += 5)
      marks += b.candidate.tex[at + 5] == '*' ? '*' : '-';
    EXPECT_EQ(marks, c.items) << c.name;
    std::size_t parens = 0;
    for (std::size_t at = 0; (at = b.candidate.tex.find("\\paren", at)) != std::string::npos; ++at) ++parens;
    // Exactly one slot, whether the builder added it or the stem brought its own; a second one
    // would show up here as 2.
    EXPECT_EQ(parens, 1u) << c.name;
    // Whatever the answer, choice questions keep no reference solution.
    EXPECT_EQ(b.candidate.tex.find("\\begin{solution}"), std::string::npos) << c.name;
  }
}

// A stem that writes out its own answer slot keeps one slot: the slot
// becomes the \paren[], where it stands.
TEST(CandidateFromSplit, AnEmptyBracketInTheStemIsTheSlot) {
  const struct {
    const char* stem;
    const char* body;  // the stem as written into the question
  } cases[] = {
      {"下列各数中最小的是（　　）", "下列各数中最小的是\\paren[]"},
      {"最小的是（ ）。", "最小的是\\paren[]。"},
      {"最小的是（）", "最小的是\\paren[]"},
      {"最小的是(  )", "最小的是\\paren[]"},
      {"（1）中，（ ）最小", "（1）中，\\paren[]最小"},
      {"f(x)=f( ) 时（　）成立", "f(x)=f( ) 时\\paren[]成立"},
      {"f() 的值是", "f() 的值是\n  \\paren[]"},
      {"（A）与（B）中较小的是", "（A）与（B）中较小的是\n  \\paren[]"},
  };
  for (const auto& c : cases) {
    const std::string tex = build(split(c.stem, "B", abcd())).candidate.tex;
    // The indent before the stem and the choices right after it pin both ends, so a second
    // \paren[] added below a replaced bracket would break the match.
    EXPECT_NE(tex.find(std::string("  ") + c.body + "\n  \\begin{choices}"), std::string::npos) << c.stem << "\n" << tex;
  }
}

TEST(CandidateFromSplit, JudgeQuestions) {
  // The answer is trimmed and read as false for META and the \paren mark, while the solution keeps
  // the sign × as the model gave it.
  SplitResult s = split("地球是圆的。", " × ", {}, "判断题");
  s.solution = "常识。";
  const BuiltCandidate b = build(s);
  EXPECT_EQ(tex_of(b), std::string(kHead) +
                           "%% type: 判断题\n%% subject: 数学\n%% answer: false\n%%END-META\n\n"
                           "\\begin{question}\n  地球是圆的。\n  \\paren[\\false]\n\\end{question}\n\n"
                           "\\begin{solution}\n  参考答案：×\n\n常识。\n\\end{solution}\n");
  EXPECT_EQ(b.candidate.answer, "false");
  EXPECT_EQ(b.candidate.note, std::nullopt);

  // A stem that already has a \paren is not rewritten, and META then gets no answer even though 对
  // could be read as true. Otherwise META and the untouched slot would disagree.
  const struct {
    const char* name;
    SplitResult split;
    std::optional<std::string_view> answer;
    std::optional<std::string_view> mark;
    std::optional<std::string_view> note;
  } cases[] = {
      {"正确", split("题", "正确", {}, "判断题"), "true", "\\paren[\\true]", std::nullopt},
      {"an English type", split("题", "F", {}, "True/False"), "false", "\\paren[\\false]", std::nullopt},
      {"x is not ×", split("题", "x", {}, "判断题"), std::nullopt, std::nullopt,
       "判断题答案无法识别为 true/false，请人工补全"},
      {"a \\paren already there, answered", split("题 \\paren[]", "对", {}, "判断题"), std::nullopt, std::nullopt,
       "判断题已有 \\paren，未改写以避免与 AI 原始答案「对」冲突，请人工确认"},
      {"a \\paren already there, no answer", split("题 \\paren[]", " ", {}, "判断题"), std::nullopt, std::nullopt,
       "判断题已有 \\paren，但 AI 未给出可写入的答案，请人工确认"},
  };
  for (const auto& c : cases) {
    const BuiltCandidate built = build(c.split);
    EXPECT_EQ(built.candidate.answer, c.answer) << c.name;
    EXPECT_EQ(built.candidate.note, c.note) << c.name;
    const std::string_view tex = built.candidate.tex;
    if (c.mark) {
      EXPECT_NE(tex.find("\n  " + std::string(*c.mark) + "\n"), std::string::npos) << c.name;
    } else {
      // Looks for a filled mark, "\paren[" followed by a backslash; an empty \paren[] from the
      // stem may remain and does not match.
      EXPECT_EQ(tex.find("\\paren[\\"), std::string::npos) << c.name;
    }
  }
  // The model's answer stays visible in the solution even when no mark was written.
  EXPECT_NE(build(split("题 \\paren[]", "对", {}, "判断题")).candidate.tex.find("参考答案：对"), std::string::npos);
}

TEST(CandidateFromSplit, FillQuestions) {
  // Four plain underscores and two escaped ones both count as a blank. The tokens 1 and 2 go into
  // the blanks from left to right.
  const BuiltCandidate placed = build(split("甲____乙\\_\\_丙", "1、2", {}, "填空题"));
  EXPECT_EQ(tex_of(placed), std::string(kHead) +
                                "%% type: 填空题\n%% subject: 数学\n%% answer: [1, 2]\n%%END-META\n\n"
                                "\\begin{question}\n  甲\\fillin*[1]乙\\fillin*[2]丙\n\\end{question}\n\n"
                                "\\begin{solution}\n  参考答案：1、2\n\\end{solution}\n");
  EXPECT_EQ(placed.candidate.answer, "[1, 2]");
  EXPECT_EQ(placed.candidate.note, std::nullopt);

  // One token for two blanks fills neither of them. The answer line drops out of META, and the
  // answer survives in the solution together with a note.
  const BuiltCandidate short_answer = build(split("甲____乙____", "1", {}, "填空题"));
  EXPECT_EQ(tex_of(short_answer), std::string(kHead) +
                                      "%% type: 填空题\n%% subject: 数学\n%%END-META\n\n"
                                      "\\begin{question}\n  甲____乙____\n\\end{question}\n\n"
                                      "\\begin{solution}\n  参考答案：1\n\\end{solution}\n");
  EXPECT_EQ(short_answer.candidate.answer, std::nullopt);
  EXPECT_EQ(short_answer.candidate.note, "填空答案已保留在参考解答；请在审核中定位每个 \\fillin* 后再确认入库");

  // Filling is all or nothing. The first three answers would upset the LaTeX around them: an open
  // brace or dollar runs past the argument, and a square bracket clashes with those of
  // \fillin*[…].
  const struct {
    const char* name;
    std::string question;
    std::string answer;
  } refused[] = {
      {"an unbalanced brace", "甲____", "\\frac{1}{2"},
      {"an odd dollar", "甲____", "$x"},
      {"a square bracket", "甲____", "[1]"},
      {"a \\fillin already there", "甲____ \\fillin[x]", "1"},
      {"two underscores are no blank", "甲__", "1"},
  };
  for (const auto& c : refused) {
    const BuiltCandidate b = build(split(c.question, c.answer, {}, "fill"));
    EXPECT_EQ(b.candidate.answer, std::nullopt) << c.name;
    // A refused question must reach the text exactly as it came, with no blank partly replaced.
    EXPECT_NE(b.candidate.tex.find("  " + c.question + "\n"), std::string::npos) << c.name;
  }
  // The counterpart of the refused "$x": a dollar pair is balanced, so the same kind of answer is
  // accepted.
  EXPECT_EQ(build(split("甲____", "$x$", {}, "填空题")).candidate.answer, "[$x$]");
  // Without an answer there is nothing to keep, so no note.
  EXPECT_EQ(build(split("甲____", "", {}, "填空题")).candidate.note, std::nullopt);
}

TEST(CandidateFromSplit, OtherQuestionsSolutionAndAnalysis) {
  const BuiltCandidate bare = build(split("求 $x$。"));
  // Neither answer nor solution is present, so no solution block is written at all, not even an
  // empty one.
  EXPECT_EQ(tex_of(bare), std::string(kHead) +
                              "%% type: 解答题\n%% subject: 数学\n%%END-META\n\n\\begin{question}\n  求 $x$。\n"
                              "\\end{question}\n");
  EXPECT_EQ(bare.candidate.answer, std::nullopt);
  EXPECT_EQ(bare.candidate.note, std::nullopt);

  // A type that is neither judge nor fill is trimmed and kept. Its answer goes into the solution
  // alone, and META has no answer line.
  SplitResult s = split("第一行\n第二行", " 2 ", {}, "  计算题 ");
  s.solution = "\n因为……\n";
  s.analysis = " 先化简。 ";
  // Only the first line of the stem and of the solution is indented; later lines keep their own
  // start. The analysis stands between \iffalse and \fi, which TeX skips, so it never appears in
  // print.
  EXPECT_EQ(tex_of(build(s)), std::string(kHead) +
                                  "%% type: 计算题\n%% subject: 数学\n%%END-META\n\n\\begin{question}\n  第一行\n第二行\n"
                                  "\\end{question}\n\n\\begin{solution}\n  参考答案：2\n\n因为……\n\\end{solution}\n\n"
                                  "\\iffalse %%ANALYSIS:text\n先化简。\n\\fi\n");
  // Without an answer the 参考答案 line is left out and the solution text comes first.
  SplitResult only_solution = split("题");
  only_solution.solution = "解：略";
  EXPECT_NE(build(only_solution).candidate.tex.find("\\begin{solution}\n  解：略\n\\end{solution}\n"), std::string::npos);
}

TEST(CandidateFromSplit, ImagesAndMarkdownReferences) {
  const std::vector<AvailableImage> images = {
      {"page1/fig.png", "fig.png"}, {"page1/a.png", "a-1.png"}, {"page2/a.png", "a-2.png"}, {"p/chart.png", "chart.png"}};
  SplitResult s = split("如图 ![图1](fig.png) 与 ![ ]( page1/fig.png ) 及 ![x](nofile.png)");
  // "fig.png" finds page1/fig.png by its last component and the full path finds it exactly, so
  // three entries bind one image. "dir/chart.png" has a slash and needs an exact match, which
  // fails, while the bare "chart.png" succeeds. "a.png" fits two pages and is not bound.
  s.images = {"fig.png", "page1/fig.png", "fig.png", "dir/chart.png", "a.png", "chart.png", "missing.png"};
  s.low_confidence = true;
  const BuiltCandidate b =
      candidate_from_split(s, "ocr", "job#1", "待定", true, CountMismatchWarning{.expected_count = 5, .actual_count = 4,
                                                                                .start_line = 1, .end_line = 20},
                           images);
  EXPECT_EQ(b.staged_names, (std::vector<std::string>{"fig.png", "chart.png"}));
  EXPECT_EQ(tex_of(b), std::string(kHead) +
                           "%% type: 解答题\n%% subject: 待定\n%% media: [fig.png, chart.png]\n%%END-META\n\n"
                           "\\begin{question}\n  如图 \\includegraphics{assets/fig.png} 与 "
                           "\\includegraphics{assets/fig.png} 及 ![x](nofile.png)\n\\end{question}\n");
  // Notes about images that could not be bound follow the order of the list. The one for an image
  // bound but not used in the stem comes last, although chart.png stands before missing.png in
  // that list.
  EXPECT_EQ(b.candidate.note,
            "置信度 < 0.7，请仔细校对\n"
            "未能读取库默认学科，subject 暂填「待定」，请确认后修改\n"
            "图片 dir/chart.png 未能在 OCR 识别结果中找到实际文件，已跳过（不会写入 assets），请人工核查原始文档\n"
            "图片 a.png 在 OCR 识别结果中对应多个同名文件，已跳过以避免绑定错误图片，请使用 ZIP 完整路径后重试或人工核查\n"
            "图片 missing.png 未能在 OCR 识别结果中找到实际文件，已跳过（不会写入 assets），请人工核查原始文档\n"
            "图片 chart.png 已登记，但正文中未找到匹配的图片引用，请人工确认是否需要补充 \\includegraphics{assets/chart.png}");
  // ASSERT rather than EXPECT, because the next check dereferences the optional and must not run
  // when it is empty.
  ASSERT_TRUE(b.candidate.count_mismatch_warning);
  EXPECT_EQ(b.candidate.count_mismatch_warning->expected_count, 5u);
  EXPECT_EQ(b.candidate.source_type, "ocr");

  // Without a bound image Markdown references stay as they are.
  SplitResult none = split("![图](fig.png)");
  EXPECT_NE(build(none).candidate.tex.find("  ![图](fig.png)\n"), std::string::npos);
}

TEST(CandidateFromSplit, NotesFollowTheirOrder) {
  SplitResult s = split("题", "Q", abcd());
  s.low_confidence = true;
  s.images = {"gone.png"};
  const BuiltCandidate b = candidate_from_split(s, "text-ai", "r", "数学", true, std::nullopt, {});
  // The choice note stands between the subject note and the image notes. The subject note depends
  // on the placeholder flag and has fixed wording: it says 待定 although the subject passed here is
  // 数学.
  EXPECT_EQ(b.candidate.note,
            "置信度 < 0.7，请仔细校对\n未能读取库默认学科，subject 暂填「待定」，请确认后修改\n"
            "选择题原始答案：Q；无法与选项对应，请人工补全后再入库\n"
            "图片 gone.png 未能在 OCR 识别结果中找到实际文件，已跳过（不会写入 assets），请人工核查原始文档");
}

TEST(CandidateFromSplit, AnyInputGivesACandidate) {
  // Blank labels and texts still give the answer [A, B], because the letters come from the
  // positions of the two flagged choices. The line break inside the type could split a META line
  // if it were written as it is.
  SplitResult s = split("", "\n\n", {{"", "", true}, {"\n", "\r", true}}, std::string("单\n选"));
  s.images = {"", "/"};
  s.confidence = 0.01;
  const BuiltCandidate b = build(s);
  // Reading the block back shows that its opening and closing lines both survived the odd input.
  const MetaParse meta = meta::parse_meta(b.candidate.tex);
  EXPECT_TRUE(meta.opened && meta.closed);
  EXPECT_EQ(b.candidate.type, "多选题");
  EXPECT_EQ(b.candidate.answer, "[A, B]");
  EXPECT_TRUE(b.candidate.tex.ends_with("\n"));
}

TEST(AnswerTextRules, TokensLabelsJudgementsLetters) {
  EXPECT_EQ(answer_tokens(" 答案答案：A、C "), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(answer_tokens("1和2;3；4,5，6\u30007"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  // 答案 is removed before the colons and not looked for again, so one that follows the colons stays
  // as a token.
  EXPECT_EQ(answer_tokens("：:答案"), (std::vector<std::string>{"答案"}));
  EXPECT_TRUE(answer_tokens(" ，、 ").empty());

  EXPECT_EQ(normalize_label(" b） "), "B");
  EXPECT_EQ(normalize_label("B.)。、"), "B");
  // Only trailing marks are removed, so the opening bracket stays. This is why choices labelled
  // "(A)" match no token "A" in the choice tests.
  EXPECT_EQ(normalize_label("(B)"), "(B");
  EXPECT_TRUE(same_label("c.", "C"));
  EXPECT_FALSE(same_label("(A)", "A"));

  for (std::string_view t : {"t", "TRUE", "对", "是", "√", "✓", "✔", " 正确 "}) EXPECT_EQ(normalize_judge_answer(t), true) << t;
  for (std::string_view f : {"F", "false", "错", "否", "×", "✗", "✘", "错误"}) EXPECT_EQ(normalize_judge_answer(f), false) << f;
  // The whole text is compared, not searched: 不对 contains 对 but must not be read as true.
  for (std::string_view n : {"", " ", "x", "不对", "yes"}) EXPECT_EQ(normalize_judge_answer(n), std::nullopt) << n;

  EXPECT_EQ(choice_letter(0), "A");
  EXPECT_EQ(choice_letter(25), "Z");
  EXPECT_EQ(choice_letter(26), "AA");
  // There is no zero digit, so the letters do not carry like ordinary base 26: 26 single letters
  // cover 0 to 25, the 676 pairs cover 26 to 701, and 702 starts the triples.
  EXPECT_EQ(choice_letter(27), "AB");
  EXPECT_EQ(choice_letter(701), "ZZ");
  EXPECT_EQ(choice_letter(702), "AAA");

  EXPECT_TRUE(is_judge_type("判断题"));
  // Matches because the lower-cased text contains "true"; the rest of the type does not matter.
  EXPECT_TRUE(is_judge_type("TRUE_FALSE"));
  EXPECT_TRUE(is_fill_type("Fill-in"));
  EXPECT_FALSE(is_fill_type("选择题"));
}

TEST(AnswerTextRules, ImageResolution) {
  // x.png occurs in two folders to make the bare name ambiguous, and c\z.png shows that a
  // backslash also separates path components.
  const std::vector<AvailableImage> images = {{"a/x.png", "x1.png"}, {"b/x.png", "x2.png"}, {"y.png", "y.png"},
                                              {"c\\z.png", "z.png"}};
  using Kind = ImageResolution::Kind;
  const struct {
    std::string_view reference;
    Kind kind;
    std::string_view staged;
  } cases[] = {
      {"a/x.png", Kind::Unique, "x1.png"}, {"x.png", Kind::Ambiguous, ""}, {"y.png", Kind::Unique, "y.png"},
      {"d/y.png", Kind::Missing, ""},      {"z.png", Kind::Unique, "z.png"}, {"q.png", Kind::Missing, ""},
      {"c\\y.png", Kind::Missing, ""},
  };
  for (const auto& c : cases) {
    const ImageResolution r = resolve_image_reference(c.reference, images);
    EXPECT_EQ(r.kind, c.kind) << c.reference;
    // image is set for Unique alone, so it may be dereferenced only under this check.
    if (c.kind == Kind::Unique) {
      EXPECT_EQ(r.image->staged_name, c.staged) << c.reference;
    }
  }
  const std::vector<AvailableImage> twice = {{"p.png", "p1.png"}, {"p.png", "p2.png"}};
  // An exact match gets no first-come preference: two images with the same reference are ambiguous
  // too.
  EXPECT_EQ(resolve_image_reference("p.png", twice).kind, Kind::Ambiguous);
}

TEST(AppendCandidateNote, AppendsAfterANoteThatIsNotBlank) {
  CandidateQuestion c;
  append_candidate_note(c, "一");
  EXPECT_EQ(c.note, "一");
  append_candidate_note(c, "二");
  EXPECT_EQ(c.note, "一\n二");
  // A note of nothing but white space counts as blank, so the next text replaces it instead of
  // following it on a new line.
  c.note = " \n ";
  append_candidate_note(c, "三");
  EXPECT_EQ(c.note, "三");
}

}  // namespace
}  // namespace lorvix::import::candidate
