// Structured sources to one candidate: complete sources kept, the legacy
// "% !LR " conversion with its type map and answer-slot move, the cases that
// leave the text alone, the notes, the source reference's line count, and
// the lint snapshot.
#include "app/import/text/parse.hpp"

#include <gtest/gtest.h>

#include "app/import/text/lint_snapshot.hpp"
#include "core/base/utf8.hpp"
#include "core/parser.hpp"

namespace lorvix::import::parse {
namespace {

// Fifteen lines with no final line feed, and stars that agree with the answer list. The lint test
// at the end relies on it giving no findings.
constexpr std::string_view kComplete =
    "%%LORVIX-META v=0.1\n%% id: q1\n%% type: 多选题\n%% subject: 数学\n%% answer: [A, C]\n%%END-META\n\n"
    "\\begin{question}\n  选出正确的。\n  \\begin{choices}\n    \\item* 甲\n    \\item 乙\n    \\item* 丙\n"
    "  \\end{choices}\n\\end{question}";

// Parses a source that is expected to succeed. The check is non-fatal, as a fatal gtest assertion
// cannot be used in a function returning a value, so a failed result is returned early as an empty
// candidate instead of being dereferenced.
CandidateQuestion only(std::string_view text, std::string_view label = "题.txt") {
  auto r = parse_structured(text, label);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  EXPECT_EQ(r->size(), 1u);
  return std::move(r->front());
}

// Cuts the question out of the converted text, so that tests can compare it without the META
// block. The environment is found in the blanked copy and cut from the original, which needs equal
// byte positions in both; content_end lies before "\end{question}", hence the 14 bytes added.
std::string question_env(std::string_view tex) {
  const std::string blanked = parser::blank_comments(tex);
  const auto q = parser::find_env(blanked, "question");
  constexpr std::size_t kEnd = std::string_view("\\end{question}").size();
  return q ? std::string(tex.substr(q->begin, q->content_end + kEnd - q->begin)) : std::string("<none>");
}

TEST(ParseStructured, CompleteSourcePassesUnchangedApartFromTrimming) {
  // The padding adds one line feed before and two after the 14 inside the text: 17 in all, which
  // is the L17 expected below, although tex itself is trimmed to 15 lines.
  const CandidateQuestion c = only("\n  " + std::string(kComplete) + "\n\n", "卷/第1题.lrq");
  EXPECT_EQ(c.tex, kComplete);
  EXPECT_EQ(c.type, "多选题");
  EXPECT_EQ(c.subject, "数学");
  EXPECT_EQ(c.answer, "[A, C]");
  EXPECT_EQ(c.confidence, 1.0);
  EXPECT_EQ(c.note, std::nullopt);
  EXPECT_EQ(c.source_type, "text-direct");
  EXPECT_EQ(c.source_ref, "卷/第1题.lrq#L1-L17");
  EXPECT_EQ(c.status, "pending");
  // Twenty characters is the RFC 3339 form in UTC with whole seconds, "YYYY-MM-DDTHH:MM:SSZ".
  EXPECT_EQ(c.created_at.size(), 20u);
  EXPECT_TRUE(c.lint.empty());
  EXPECT_FALSE(c.item_id.empty());
  EXPECT_NE(c.item_id, "q1");
  EXPECT_FALSE(c.dup_hint || c.error || c.ocr || c.answer_verification || c.count_mismatch_warning);
}

TEST(ParseStructured, SourceReferenceCountsTheInputLines) {
  std::string forty;
  for (int i = 0; i < 39; ++i) forty += "% 注释\n";
  forty += "\\begin{question}x\\end{question}";
  const struct {
    std::string text;
    std::string_view ref;
  } cases[] = {
      {forty, "f.tex#L1-L40"},
      {forty + "\n", "f.tex#L1-L40"},
      {forty + "\n\n", "f.tex#L1-L41"},
      {"\\begin{question}x\\end{question}", "f.tex#L1-L1"},
      {"a\r\nb\r\n\\begin{question}x\\end{question}\r\n", "f.tex#L1-L3"},
  };
  for (const auto& c : cases) EXPECT_EQ(only(c.text, "f.tex").source_ref, c.ref) << c.text;
}

TEST(ParseStructured, LegacyHeaderSourceIsConverted) {
  // Covers the fates of a header line: known keys are written, author has no META field,
  // difficulty has no value, and the subject after the question is ignored. The filled hints
  // environment stays, while the empty analysis one goes.
  const CandidateQuestion c = only(
      "% !LR subject: 数学\n% !LR chapter: 函数\n% !LR questionType: 单选\n% !LR knowledgePoints: 函数，导数, ,极值\n"
      "% !LR author: 某人\n% !LR difficulty:\n"
      "\\begin{question}\n  已知 $f(x)$ 单调，\\paren[B，D] 则\n  \\begin{choices}\n    \\item 1\n    \\item 2\n"
      "    \\item 3\n    \\item 4\n  \\end{choices}\n\\end{question}\n"
      "% !LR subject: 物理\n\\begin{analysis}  \\end{analysis}\n\\begin{hints}提示\\end{hints}\n",
      "第一章/题.lrq");
  // The header lines stay in the text as comments below the new block. No header gives the answer:
  // the slot move stars items 2 and 4 before the migration runs, and with the slot emptied only
  // those stars still carry B and D. The blank line before the hints is where the analysis
  // environment stood.
  EXPECT_EQ(c.tex,
            "%%LORVIX-META v=0.1\n%% id: q-3b5835f1  # TODO: 改为可读 id\n%% type: 单选题\n%% subject: 数学\n"
            "%% answer: [B, D]\n%% status: draft\n%% chapter: 函数\n%% points: [函数, 导数, 极值]\n%%END-META\n\n"
            "% !LR subject: 数学\n% !LR chapter: 函数\n% !LR questionType: 单选\n"
            "% !LR knowledgePoints: 函数，导数, ,极值\n% !LR author: 某人\n% !LR difficulty:\n"
            "\\begin{question}\n  已知 $f(x)$ 单调，\\paren[] 则\n  \\begin{choices}\n    \\item 1\n    \\item* 2\n"
            "    \\item 3\n    \\item* 4\n  \\end{choices}\n\\end{question}\n% !LR subject: 物理\n\n"
            "\\begin{hints}提示\\end{hints}");
  EXPECT_EQ(c.type, "单选题");
  EXPECT_EQ(c.subject, "数学");
  EXPECT_EQ(c.answer, "[B, D]");
  EXPECT_EQ(c.confidence, 1.0);
  EXPECT_EQ(c.note, std::nullopt);
  EXPECT_EQ(c.source_ref, "第一章/题.lrq#L1-L18");
}

TEST(ParseStructured, LegacyQuestionTypesMap) {
  // The last two rows are not in the map: 选择题 passes through unchanged, and "a, b" passes through
  // too but is written in quotes.
  const struct {
    std::string_view legacy;
    std::string_view type;
  } cases[] = {{"单选", "单选题"}, {"多选", "多选题"}, {"判断", "判断题"}, {"填空", "填空题"}, {"简答题", "解答题"},
               {"计算题", "解答题"}, {"简答", "解答题"}, {"计算", "解答题"}, {"解答", "解答题"}, {"选择题", "选择题"},
               {"a, b", "\"a, b\""}};
  for (const auto& c : cases) {
    const CandidateQuestion q =
        only("% !LR questionType: " + std::string(c.legacy) + "\n\\begin{question}\n题\n\\end{question}\n");
    EXPECT_NE(q.tex.find("\n%% type: " + std::string(c.type) + "\n"), std::string::npos) << c.legacy << "\n" << q.tex;
  }
}

TEST(ParseStructured, AnswerSlotMovesOntoTheChoices) {
  const std::string choices = "  \\begin{choices}\n    \\item 1\n    \\item 2\n    \\item 3\n  \\end{choices}\n";
  const std::string marked = "  \\begin{choices}\n    \\item* 1\n    \\item 2\n    \\item* 3\n  \\end{choices}\n";
  // The second case has the slot behind the items, so the edits run in the order slot, item 3,
  // item 1; its repeated C must give one star, not two.
  const struct {
    const char* name;
    std::string question;
    std::string expected;
  } cases[] = {
      {"slot before the choices", "\\begin{question}\n  题 \\paren[ A , C ]\n" + choices + "\\end{question}",
       "\\begin{question}\n  题 \\paren[]\n" + marked + "\\end{question}"},
      {"slot after the choices", "\\begin{question}\n  题\n" + choices + "  \\paren[C,A,C]\n\\end{question}",
       "\\begin{question}\n  题\n" + marked + "  \\paren[]\n\\end{question}"},
  };
  for (const auto& c : cases) {
    const CandidateQuestion q = only("% !LR subject: 数学\n" + c.question + "\n");
    EXPECT_EQ(question_env(q.tex), c.expected) << c.name;
  }
}

TEST(ParseStructured, DoubtfulSlotsLeaveTheTextAlone) {
  const std::string four = "  \\begin{choices}\n    \\item 1\n    \\item 2\n    \\item 3\n    \\item 4\n  \\end{choices}\n";
  // In the first row B is valid but E would be a fifth item of four, and the whole move is
  // dropped, not just E. In the "\itemize" row the item pattern finds two marks, and the move is
  // held back because the parser's count has to match.
  const struct {
    const char* name;
    std::string question;
  } cases[] = {
      {"a letter past the last item", "\\begin{question}\n  题 \\paren[B, E]\n" + four + "\\end{question}"},
      {"two slots", "\\begin{question}\n  \\paren[A] 与 \\paren[B]\n" + four + "\\end{question}"},
      {"an item already marked",
       "\\begin{question}\n  题 \\paren[A]\n  \\begin{choices}\n    \\item 1\n    \\item* 2\n  \\end{choices}\n"
       "\\end{question}"},
      {"lower-case letters", "\\begin{question}\n  题 \\paren[b]\n" + four + "\\end{question}"},
      {"a slot only in a comment", "\\begin{question}\n  题 % \\paren[B]\n" + four + "\\end{question}"},
      {"an \\itemize in the choices",
       "\\begin{question}\n  题 \\paren[A]\n  \\begin{choices}\n    \\item 1 \\itemize\n    \\item 2\n"
       "  \\end{choices}\n\\end{question}"},
      {"no choices", "\\begin{question}\n  题 \\paren[A]\n\\end{question}"},
      {"empty choices", "\\begin{question}\n  题 \\paren[A]\n  \\begin{choices}\n  \\end{choices}\n\\end{question}"},
  };
  for (const auto& c : cases) {
    // The header line is there to start the conversion; without it the slot code would not run and
    // the row would prove nothing.
    const CandidateQuestion q = only("% !LR subject: 数学\n" + c.question + "\n");
    EXPECT_EQ(question_env(q.tex), c.question) << c.name;
  }
}

TEST(ParseStructured, EmptyEnvironmentsGoOnlyInOldStyleSources) {
  // Two environments are empty on one line, one of them with spaces and a tab inside; the formula
  // has content and the last analysis spans two lines, so both of those stay.
  const std::string body =
      "\\begin{question}\n题\n\\end{question}\n \\begin{analysis} \t \\end{analysis} \n"
      "\\begin{script}\\end{script}\n\\begin{formula}x\\end{formula}\n\\begin{analysis}\n\\end{analysis}\n";
  const CandidateQuestion legacy = only("% !LR subject: 数学\n" + body);
  // Three line feeds: the end of the question line and the two lines that were emptied but not
  // removed.
  EXPECT_NE(legacy.tex.find("\\end{question}\n\n\n\\begin{formula}x\\end{formula}\n\\begin{analysis}\n\\end{analysis}"),
            std::string::npos)
      << legacy.tex;
  const std::string meta = "%%LORVIX-META v=0.1\n%% id: q\n%% type: 解答题\n%% subject: 数学\n%%END-META\n";
  // A source with a META block skips the conversion, so even its empty environments are kept.
  EXPECT_EQ(only(meta + body).tex, meta + std::string(utf8::trim(body)));
}

TEST(ParseStructured, LegacyLinesAfterTheQuestionAndCarriageReturns) {
  const CandidateQuestion c =
      only("\\begin{question}\r\n求解。\r\n\\end{question}\r\n% !LR subject: 物理\r\n", "题.txt");
  // No header line before the question: no legacy conversion, so the
  // carriage returns stay and the subject comes from the scaffold.
  EXPECT_NE(c.tex.find("\\begin{question}\r\n求解。\r\n"), std::string::npos);
  EXPECT_EQ(c.subject, "TODO");

  const CandidateQuestion crlf = only("% !LR questionType: 简答题\r\n\\begin{question}\r\n求解。\r\n\\end{question}\r\n");
  EXPECT_EQ(crlf.type, "解答题");
  EXPECT_EQ(crlf.tex.find('\r'), std::string::npos);
}

// A complete block without an id (as the protocol import writes it) gets a
// fresh one, so that the candidate can be approved as it is.
TEST(ParseStructured, ACompleteBlockWithoutAnIdGetsOne) {
  const std::string body = "%%END-META\n\n\\begin{question}\n太阳从东方升起\\paren[\\true]\n\\end{question}";
  // One block lacks the id line, the other has it without a value; both count as having no id.
  for (const std::string head : {"%%LORVIX-META v=0.1\n%% type: 判断题\n%% subject: 数学\n%% answer: true\n",
                                 "%%LORVIX-META v=0.1\n%% id:\n%% type: 判断题\n%% subject: 数学\n%% answer: true\n"}) {
    const CandidateQuestion c = only(head + body);
    const MetaParse meta = meta::parse_meta(c.tex);
    ASSERT_TRUE(meta.closed) << c.tex;
    const auto id = meta.map.at("id").as_scalar_string();
    ASSERT_TRUE(id) << c.tex;
    EXPECT_EQ(id->size(), 13u) << c.tex;
    EXPECT_NE(*id, c.item_id);
    EXPECT_TRUE(c.lint.empty()) << c.tex;
    EXPECT_EQ(c.confidence, 1.0);
    EXPECT_EQ(c.type, "判断题");
  }
}

TEST(ParseStructured, UnclosedMetaBlockIsANoteNotAFailure) {
  // The block is opened but has no end line: type is still read from it, yet the note alone forces
  // confidence to 0.
  const CandidateQuestion c =
      only("%%LORVIX-META v=0.1\n%% id: q1\n%% type: 单选题\n\\begin{question}\nx\n\\end{question}\n");
  EXPECT_EQ(c.note, "E-CMD-IMPORT-PARSE: META 块未闭合（缺 %%END-META）");
  EXPECT_EQ(c.confidence, 0.0);
  EXPECT_EQ(c.type, "单选题");
  EXPECT_FALSE(c.lint.empty());
  // A source without a block gets the migration's scaffold instead of a note.
  const CandidateQuestion scaffolded = only("\\begin{question}\n无 META 的题。\n\\end{question}\n");
  EXPECT_EQ(scaffolded.note, std::nullopt);
  EXPECT_TRUE(scaffolded.tex.starts_with("%%LORVIX-META v=0.1\n"));
}

TEST(ParseStructured, TextWithoutQuestionMarkersIsRefused) {
  const auto r = parse_structured("1. 题目一\n2. 题目二\n", "x.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "E-CMD-IMPORT-PARSE: 未找到可识别的题目结构");
  const AppError e = to_app_error(r.error());
  EXPECT_EQ(e.code(), "E-CMD-IMPORT-PARSE");
  EXPECT_EQ(e.as<error::Command>()->message_key, "errors.legacy.cmd_import_parse");
  // The marker inside a comment is still a marker.
  EXPECT_TRUE(parse_structured("% 见 %%LORVIX-META\n正文", "x.txt"));
}

TEST(AnswerDisplay, ListsInBracketsScalarsAsText) {
  // An empty list shows as "[]", which keeps it apart from a candidate without an answer.
  EXPECT_EQ(answer_display(MetaValue::list({"A", "C"})), "[A, C]");
  EXPECT_EQ(answer_display(MetaValue::list({})), "[]");
  EXPECT_EQ(answer_display(MetaValue::str("√")), "√");
  EXPECT_EQ(answer_display(MetaValue::integer(42)), "42");
  EXPECT_EQ(answer_display(MetaValue::floating(2.5)), "2.5");
  EXPECT_EQ(answer_display(MetaValue::boolean(false)), "false");
}

TEST(LintSnapshot, FindingsBecomeLintItemsInOrder) {
  EXPECT_TRUE(lint_snapshot(kComplete).empty());
  // The block gives only id and type. The fatal check below must come first, since front() on an
  // empty vector is undefined.
  const auto items = lint_snapshot("%%LORVIX-META v=0.1\n%% id: q1\n%% type: 单选题\n%%END-META\n\\begin{question}\nx\n\\end{question}\n");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front().rule, "V-REQ");
  EXPECT_EQ(items.front().severity, "error");
}

}  // namespace
}  // namespace lorvix::import::parse
