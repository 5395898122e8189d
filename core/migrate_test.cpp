// Legacy question migration: scaffolds, ids from paths, enumerate rewriting,
// type normalisation, and the two helpers used by other modules.
#include "core/migrate.hpp"

#include <gtest/gtest.h>

namespace lorvix::migrate {
namespace {

// These tests hand paths and sources as plain strings to migrate_file and compare the notes and
// rewritten text it returns, so no file has to exist. kChoice, a question with its second item
// starred, is the shared body wherever the path or metadata is what varies. A missing result means
// nothing had to change, which is why the tests check the optional before reading it in most
// places. The last two tests call the path and blank helpers directly.
const std::string kChoice =
    "\\begin{question}题干\\begin{choices}\\item a \\item* b\\end{choices}\\end{question}\n";

TEST(Migrate, CurrentFileNeedsNoChange) {
  const std::string text = "%%LORVIX-META v=0.1\n%% id: a\n%% type: 单选题\n%%END-META\n" + kChoice;
  EXPECT_FALSE(migrate_file("lib/数学/a.tex", text));
}

TEST(Migrate, ScaffoldForChoiceQuestion) {
  const auto m = migrate_file("/x/数学/ch1/q_01.tex", kChoice);
  ASSERT_TRUE(m);
  // The whole vector is compared, so an additional or repeated note fails as well.
  ASSERT_EQ(m->notes, (std::vector<std::string>{"补充 META 脚手架（type 推断「单选题」，answer 由正文推断）"}));
  const std::string_view t = m->text;
  ASSERT_TRUE(t.starts_with("%%LORVIX-META v=0.1\n%% id: q-"));
  // 9 is the length of "%% id: q-", so after_id starts at the generated part of the id: eight
  // lowercase hex digits, then the marker asking for a readable id.
  const std::string_view after_id = t.substr(t.find("%% id: q-") + 9);
  EXPECT_EQ(after_id.substr(0, 8).find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_TRUE(after_id.substr(8).starts_with("  # TODO: 改为可读 id\n%% type: "));
  // The answer is [B] because the second item carries the star. Ending in kChoice proves the body
  // follows the scaffold byte for byte after one blank line.
  EXPECT_TRUE(t.ends_with(
      "%% type: 单选题  # TODO: 确认题型\n%% subject: 数学\n%% answer: [B]\n%% status: draft\n%%END-META\n\n" + kChoice));
}

TEST(Migrate, IdsFromFileNames) {
  struct Case {
    const char* path;
    const char* id_line;
  };
  // Where a name serves as the id, the expected line ends right after it, with no marker. "abc-1"
  // needs no extension, and "a/b.c/" ignores its trailing slash and drops ".c", leaving b.
  for (const Case& c : {Case{"a/abc-1.tex", "%% id: abc-1\n"}, {"abc-1", "%% id: abc-1\n"},
                        {"a/con.tex", "  # TODO"}, {"a/Abc.tex", "  # TODO"}, {"a/com1.tex", "  # TODO"},
                        {"a/com0.tex", "%% id: com0\n"}, {"a/x.tar.gz", "  # TODO"}, {"a/x.y.tex", "  # TODO"},
                        {"a/..", "  # TODO"}, {"/", "  # TODO"}, {"a/b.c/", "%% id: b\n"}}) {
    const auto m = migrate_file(c.path, kChoice);
    ASSERT_TRUE(m) << c.path;
    EXPECT_NE(m->text.find(c.id_line), std::string::npos) << c.path << "\n" << m->text;
  }
  // Exact digits are expected, so the generated id has to be the same on every run for the same
  // input.
  EXPECT_NE(migrate_file("", "x")->text.find("%% id: q-84222325  # TODO: 改为可读 id\n"), std::string::npos);
}

TEST(Migrate, TypesAndAnswersFromTheBody) {
  struct Case {
    const char* body;
    const char* type;
    const char* answer_line;  // nullptr: none at all
  };
  for (const Case& c : {
           Case{"\\begin{question}\\paren[\\true]\\end{question}", "判断题", "%% answer: true\n"},
           {"\\begin{question}\\fillin[3] and \\fillin[x \"y\"]\\end{question}", "填空题",
            "%% answer: [\"3\", \"x \\\"y\\\"\"]\n"},
           {"\\begin{question}\\fillin[3] and \\fillin\\end{question}", "填空题", "%% answer: TODO  # 见正文\n"},
           {"\\begin{question}\\begin{choices}\\item* a\\item* b\\end{choices}\\end{question}", "多选题",
            "%% answer: [A, B]\n"},
           {"\\begin{question}\\begin{choices}\\item a\\end{choices}\\end{question}", "单选题",
            "%% answer: TODO  # 见正文\n"},
           {"\\begin{question}% \\paren[\\true]\n\\end{question}", "解答题", nullptr},
           {"no question at all", "解答题", nullptr},
           {"\\begin{question}\\begin{material}m\\end{material}\\end{question}", "材料题", nullptr},
       }) {
    const auto m = migrate_file("q.tex", c.body);
    ASSERT_TRUE(m) << c.body;
    EXPECT_NE(m->text.find(std::string("%% type: ") + c.type + "  # TODO"), std::string::npos) << c.body;
    if (c.answer_line) {
      EXPECT_NE(m->text.find(c.answer_line), std::string::npos) << c.body << "\n" << m->text;
    } else {
      EXPECT_EQ(m->text.find("%% answer:"), std::string::npos) << c.body;
    }
  }
}

TEST(Migrate, EnumerateBecomesProblems) {
  const std::string text =
      "\\begin{question}材料\n\\begin{enumerate}\\item \\paren[\\true] A \\item B\\begin{choices}\\item x"
      "\\end{choices}\n\\end{enumerate}\\end{question}";
  const auto m = migrate_file("q.tex", text);
  ASSERT_TRUE(m);
  // Two problems, not three: the \item inside the nested choices belongs to the second problem and
  // must not split it.
  EXPECT_EQ(m->notes[0], "改写 enumerate→problem（2 个小问）");
  EXPECT_EQ(m->notes[1], "补充 META 脚手架（type 推断「材料题」）");
  EXPECT_TRUE(m->text.ends_with("\\begin{question}材料\n\\begin{problem}\n\\paren[\\true] A\n\\end{problem}\n\n"
                                "\\begin{problem}\nB\\begin{choices}\\item x\\end{choices}\n\\end{problem}\n"
                                "\\end{question}"))
      << m->text;
  // The first problem holds \paren[\true], yet a material question takes no answer from its parts.
  EXPECT_EQ(m->text.find("%% answer:"), std::string::npos);
  // A plain list without answers or choices stays.
  const std::string plain = "%%LORVIX-META\n%% type: 解答题\n%%END-META\n\\begin{question}\\begin{enumerate}"
                            "\\item a\\item b\\end{enumerate}\\end{question}";
  // The metadata is complete and its type already final, so a result here could only come from
  // touching the list.
  EXPECT_FALSE(migrate_file("q.tex", plain));
}

TEST(Migrate, TypeNameGetsItsFinalCharacter) {
  const std::string head = "%%LORVIX-META\n%% id: a\n";
  // The second type line stands after the block's end and must survive unchanged, as must the
  // indent and the CRLF of the first.
  const auto m = migrate_file("q.tex", head + "  %% type: 单选\r\n%%END-META\n%% type: 判断\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->notes, (std::vector<std::string>{"type 拼写归一化：单选 → 单选题"}));
  EXPECT_EQ(m->text, head + "  %% type: 单选题\r\n%%END-META\n%% type: 判断\n");
  // A trailing remark, a quoted value and an unknown name each leave the line alone.
  EXPECT_FALSE(migrate_file("q.tex", head + "%% type: 单选 # x\n%%END-META\n"));
  EXPECT_FALSE(migrate_file("q.tex", head + "%% type: \"单选\"\n%%END-META\n"));
  EXPECT_FALSE(migrate_file("q.tex", head + "%% type: 名词\n%%END-META\n"));
}

TEST(Migrate, InferSubject) {
  EXPECT_EQ(infer_subject("lib/初中/数学/q.tex"), "数学");
  EXPECT_EQ(infer_subject("C:\\题库\\物理\\a.tex"), "物理");
  // Both segments contain 数学 but neither equals it, so no subject is found.
  EXPECT_EQ(infer_subject("lib/数学题/初中数学/x"), std::nullopt);
  EXPECT_EQ(infer_subject("道法/化学"), "道法");
  EXPECT_EQ(infer_subject(""), std::nullopt);
}

TEST(Migrate, ExtractFillinAnswers) {
  // CRLF, LF and a lone CR each become one space. A blank with no bracket, or with an unclosed
  // one, still yields an empty entry, so entries stay aligned with the blanks.
  EXPECT_EQ(extract_fillin_answers("\\fillin[ 3 ] \\fillin*[a\r\nb\nc\rd] \\fillin \\fillin[x"),
            (std::vector<std::string>{"3", "a b c d", "", ""}));
  // The answer ends at the first "]"; brackets are not balanced.
  EXPECT_EQ(extract_fillin_answers("\\fillin[[a]b]"), (std::vector<std::string>{"[a"}));
  // The blank's options first, then its answer.
  EXPECT_EQ(extract_fillin_answers("\\fillin[width=3em][ 甲 ] \\fillin*[] [乙] \\fillin[][]"),
            (std::vector<std::string>{"甲", "乙", ""}));
  EXPECT_TRUE(extract_fillin_answers("none").empty());
}

}  // namespace
}  // namespace lorvix::migrate
