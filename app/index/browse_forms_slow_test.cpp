// The lookup form of browsing against the statements as composed: on a
// generated library (two subjects and none, tags, knowledge points, folders,
// statistics, edited, deleted and tombstoned files), generated requests of
// every kind give the same ids in the same order in every form, and a
// request over several subjects at once gives each subject's own answer.
// The library also holds rows its writer does not write, whose segmented
// rows the rowid alone does not link.
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/index/browse.hpp"
#include "app/index/index_test_support.hpp"
#include "app/index/lookup.hpp"
#include "app/index/read_rows.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/sync.hpp"

namespace lorvix::index {
namespace {

using browse::BrowseQuery;
using browse::Form;
using index_test::TempDir;
using index_test::write_bytes;
using index_test::write_old;

// The generated library and the number of requests. The full size takes
// minutes under the sanitizers and runs as the entry BrowseForms.FullSize
// (LORVIX_BROWSE_FORMS_FULL=1, with a time-out of its own); the discovered
// entry runs a third of the library with a third of the requests.
struct Size {
  int questions;
  int requests;
};
Size size() {
  const char* full = std::getenv("LORVIX_BROWSE_FORMS_FULL");
  if (full && std::string_view(full) == "1") return {3000, 1500};
  return {1000, 500};
}
const int kQuestions = size().questions;

// Words the texts are made of and the requests look for: whole words, pairs,
// single characters, Latin in mixed case, formulas with LIKE's special
// characters, quotes and brackets.
const std::vector<std::string> kWords = {
    "函数", "三角函数", "速度", "加速度", "溶液", "电路", "已知", "求", "如图", "证明", "概率", "向量",
    "数列", "平衡", "反应", "光合作用", "阅读", "作文", "函", "数", "（", "）", "，", "。"};
const std::vector<std::string> kLatin = {"Velocity", "velocity", "MATRIX", "matrix", "ab", "AB", "Ab", "x",
                                         "sin", "cos", "the", "The"};
const std::vector<std::string> kFormulas = {"f(x)", "x^2", "x^{2}", "50%", "a_n", "\\frac{1}{2}", "\\sqrt{2}",
                                            "\"q\"", "'s", "v=s/t", "(0,1)", "100\\%"};
const std::vector<std::string> kTags = {"基础", "提高", "压轴", "真题", "50%", "a_b", "期中"};
const std::vector<std::string> kPoints = {"函数性质", "运动学", "电学", "化学平衡", "阅读"};
const std::vector<std::string> kTypes = {"单选题", "多选题", "填空题", "计算题", "解答题", "判断题"};

template <class T>
const T& pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[rng() % from.size()];
}

std::string list_of(std::mt19937& rng, const std::vector<std::string>& from, int max) {
  std::string out = "[";
  for (int i = 0, n = static_cast<int>(rng() % (max + 1)); i < n; ++i) out += (i ? ", " : "") + pick(rng, from);
  return out + "]";
}

std::string question_text(int n, int variant) {
  std::mt19937 rng(static_cast<unsigned>(n * 7919 + variant));
  std::string body;
  for (int i = 0, words = 10 + static_cast<int>(rng() % 40); i < words; ++i) {
    switch (rng() % 6) {
      case 0: body += pick(rng, kLatin) + " "; break;
      case 1: body += "$" + pick(rng, kFormulas) + "$"; break;
      default: body += pick(rng, kWords);
    }
  }
  const char* subjects[] = {"数学", "数学", "物理", ""};
  std::string type = pick(rng, kTypes);
  std::string choices = type.ends_with("选题") ? "\\begin{choices}\n\\item 甲\n\\item* 乙\n\\end{choices}\n" : "";
  std::string meta = fmt::format("%% id: q{:04}\n%% type: {}\n%% subject: {}\n", n, type, subjects[rng() % 4]);
  if (rng() % 3) meta += fmt::format("%% chapter: 第{}章\n", rng() % 5);
  if (rng() % 4) meta += "%% tags: " + list_of(rng, kTags, 3) + "\n";
  if (rng() % 3) meta += "%% points: " + list_of(rng, kPoints, 2) + "\n";
  if (rng() % 4) meta += fmt::format("%% difficulty: {}\n", rng() % 101);
  if (rng() % 3) meta += fmt::format("%% p_value: 0.{:02}\n", rng() % 100);
  if (rng() % 3) meta += fmt::format("%% year: {}\n", 2015 + rng() % 10);
  if (rng() % 5 == 0) meta += fmt::format("%% score: {}\n", rng() % 12);
  if (rng() % 4 == 0) meta += "%% source: 期末联考\n";
  // Only a few questions carry an id that occurs in the text, as search metadata.
  return fmt::format("%%LORVIX-META v=0.2\n{}%%END-META\n\n\\begin{{question}}\n{}\n{}\\end{{question}}\n", meta,
                     body, choices);
}

fs::path file_of(const fs::path& root, int n) {
  return root / "items" / fmt::format("{:02}", n / 200) / fmt::format("q{:04}.lrq", n);
}

std::string term(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0: return pick(rng, kWords);
    case 1: return pick(rng, kLatin);
    case 2: return pick(rng, kFormulas);
    case 3: return pick(rng, kWords) + pick(rng, kWords);
    case 4: {  // a piece of a formula or word, one to five bytes long where that cuts no character
      std::string w = pick(rng, kFormulas);
      return w.substr(0, 1 + rng() % w.size());
    }
    default: return pick(rng, kTags);
  }
}

BrowseQuery request(std::mt19937& rng) {
  BrowseQuery q;
  auto chance = [&](int in) { return rng() % in == 0; };
  if (chance(3)) {
    std::string text = term(rng);
    if (chance(3)) text += (chance(2) ? " " : "\u3000") + term(rng);
    q.query = text;
  }
  if (chance(4)) q.subject = chance(5) ? "" : (chance(2) ? "数学" : "物理");
  const char* kinds[] = {"", "", "", "tag", "trash", "folder", "untagged", "unchaptered", "random", "chapter"};
  q.sel_kind = kinds[rng() % std::size(kinds)];
  if (q.sel_kind == "tag" || chance(8)) q.sel_value = pick(rng, kTags);
  if (q.sel_kind == "folder" || chance(8)) q.folder_id = chance(4) ? "none" : fmt::format("f{}", rng() % 4);
  if (chance(6)) q.type_filter = chance(6) ? "全部" : pick(rng, kTypes);
  if (chance(6)) q.types = {pick(rng, kTypes), chance(2) ? "全部" : pick(rng, kTypes)};
  if (chance(8)) q.chapter = fmt::format(" 第{}章 ", rng() % 5);
  if (chance(8)) q.difficulty_min = static_cast<std::int64_t>(rng() % 110);
  if (chance(8)) q.difficulty_max = static_cast<std::int64_t>(rng() % 110);
  if (chance(10)) q.year = 2015 + static_cast<std::int64_t>(rng() % 10);
  if (chance(10)) q.year_min = 2015 + static_cast<std::int64_t>(rng() % 10);
  if (chance(10)) q.accuracy_min = static_cast<std::int64_t>(rng() % 100);
  if (chance(12)) q.score_max = static_cast<double>(rng() % 12);
  if (chance(10)) q.has_answer = chance(2);
  if (chance(12)) q.source = "期末";
  if (chance(10)) q.knowledge_point = "函数";
  if (chance(10)) {
    q.knowledge_points = {pick(rng, kPoints), pick(rng, kPoints)};
    if (chance(2)) q.knowledge_point_mode = "any";
  }
  if (chance(5)) {
    q.tags = {pick(rng, kTags), " " + pick(rng, kTags)};
    if (chance(2)) q.tag_mode = "any";
  }
  if (chance(8)) q.exclude_tags = {pick(rng, kTags)};
  if (q.sel_kind == "trash" || chance(6))
    for (int i = 0; i < 5; ++i) q.exclude_ids.push_back(fmt::format("q{:04}", rng() % kQuestions));
  if (chance(3)) q.seed = static_cast<std::int64_t>(rng()) - (1 << 30);
  if (chance(4)) q.limit = rng() % 60;
  const char* sorts[] = {"", "relevance", "p_value", "accuracy", "difficulty", "time", "random"};
  q.sort = sorts[rng() % std::size(sorts)];
  return q;
}

// The ids of one form, without the fallback of `run_browse`: a failing
// lookup statement is a failure here.
std::vector<std::string> ids_in(Index& idx, const BrowseQuery& q, Form form) {
  auto& conn = idx.conn();
  browse::Probe probe = [&](const SqlBuilder& p) -> Result<bool, Error> {
    bool found = false;
    TRY(for_each_row(conn, p, [&](sqlite::Statement& s) { found = s.column_int64(0) != 0; }, Cache::skip));
    return found;
  };
  auto sql = browse::browse_sql(q, probe, form, browse::row_sets(conn));
  EXPECT_TRUE(sql) << sql.error();
  if (!sql) return {};
  std::vector<std::string> ids;
  auto r = for_each_row(conn, *sql, [&](sqlite::Statement& s) { ids.push_back(s.column_text(0)); }, Cache::skip);
  EXPECT_TRUE(r) << (r ? "" : r.error().message) << "\n" << sql->sql;
  return ids;
}

std::string describe(const BrowseQuery& q) {
  return fmt::format("query [{}] subject [{}] kind [{}] sort [{}] limit {} tags {} types {}", q.query.value_or("-"),
                     q.subject.value_or("-"), q.sel_kind, q.sort, q.limit ? std::to_string(*q.limit) : "-",
                     fmt::join(q.tags, ","), fmt::join(q.types, ","));
}

TEST(BrowseForms, LookupFormAnswersAsTheComposedStatements) {
  TempDir dir;
  const fs::path root = dir.path();
  for (int n = 0; n < kQuestions; ++n) write_old(file_of(root, n), question_text(n, 0));
  folders::FolderTree tree;
  for (int f = 0; f < 4; ++f) {
    folders::FolderNode node{.id = fmt::format("f{}", f), .name = fmt::format("F{}", f)};
    for (int n = f; n < kQuestions; n += 7 + f) node.items.push_back(fmt::format("q{:04}", n));
    tree.folders.push_back(std::move(node));
  }
  tree.folders[0].children.push_back({.id = "f0-child", .name = "child", .items = {"q0001", "q0002", "x-missing"}});
  ASSERT_TRUE(folders::write_folders(root, tree));
  ASSERT_TRUE(scan_cmds::build_index(root));

  // Edits (rows replaced, a row id may be taken again), deletions kept as
  // tombstones, and dismissed deletions that lose their rows.
  for (int n = 5; n < kQuestions; n += 37) write_old(file_of(root, n), question_text(n, 1), index_test::kOld + 100);
  std::string dismissed;
  for (int n = 11; n < kQuestions; n += 53) {
    fs::remove(file_of(root, n));
    if (n % 2) dismissed += sync::rel_of(root, file_of(root, n)) + "\n";
  }
  write_bytes(sync::dismiss_list_path(root), dismissed);
  fs::remove(file_of(root, kQuestions - 1));  // the last row of the table
  auto scanned = scan_cmds::build_index(root);
  ASSERT_TRUE(scanned) << scanned.error();

  // Rows as older indexes and other writers leave them: a second question
  // row with the id and file of another (q0002), a segmented row moved off
  // its question's rowid (q0003) and a copy of another question's
  // segmented row at that rowid (q0004), a question row without a segmented
  // row, and a segmented row without a question row.
  ASSERT_TRUE(scanned->index.conn().exec(
      "INSERT INTO questions(qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,body,search_meta) "
      "SELECT qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,'另一个 速度 溶液 $f(x)$','' "
      "FROM questions WHERE qid='q0002';"
      "INSERT INTO questions_jieba(qid,subject,src_file,body_jieba) "
      "SELECT qid,subject,src_file,'另 一个 速度 溶液 f x' FROM questions_jieba WHERE qid='q0002';"
      "INSERT INTO questions_jieba(rowid,qid,subject,src_file,body_jieba) "
      "SELECT rowid+100000,qid,subject,src_file,body_jieba FROM questions_jieba WHERE qid='q0003';"
      "DELETE FROM questions_jieba WHERE qid='q0003' AND rowid<100000;"
      "INSERT INTO questions_jieba(rowid,qid,subject,src_file,body_jieba) "
      "SELECT (SELECT rowid FROM questions WHERE qid='q0003'),qid,subject,src_file,body_jieba "
      "FROM questions_jieba WHERE qid='q0004';"
      "INSERT INTO questions(qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,body,search_meta) "
      "VALUES ('qx1','数学','','','','','','x1.lrq','函数 速度 电路','');"
      "INSERT INTO questions_jieba(qid,subject,src_file,body_jieba) VALUES ('qx2','数学','x2.lrq','函数 电路');"));
  EXPECT_FALSE(lookup::in_step(scanned->index.conn()));
  // A rescan rewrites some files, q0004's among them, after the segmented
  // rowids jumped ahead of the question rowids.
  for (int n : {4, 6, 8}) write_old(file_of(root, n), question_text(n, 2), index_test::kOld + 200);
  scanned = scan_cmds::build_index(root);
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_TRUE(lookup::in_step(scanned->index.conn()));
  const std::string unlinked =
      "SELECT c0 FROM questions_content WHERE id IN (SELECT id FROM question_links_off) ORDER BY c0";
  EXPECT_EQ(index_test::column(scanned->index.conn(), unlinked),
            (std::vector<std::string>{"q0002", "q0002", "q0003"}));

  // Made anew from the rows, as for an index without them, the links come
  // out as kept up above.
  ASSERT_TRUE(scanned->index.conn().exec(
      "DROP TRIGGER questions_jieba_content_added; DROP TABLE question_links_off; DROP TABLE question_links_queue;"));
  auto reopened = Index::open(root);
  ASSERT_TRUE(reopened) << reopened.error();
  Index& idx = *reopened;
  ASSERT_TRUE(lookup::in_step(idx.conn()));
  EXPECT_EQ(index_test::column(idx.conn(), unlinked), (std::vector<std::string>{"q0002", "q0002", "q0003"}));

  std::mt19937 rng(20261219);
  int non_empty = 0;
  const int requests = size().requests;
  for (int i = 0; i < requests; ++i) {
    BrowseQuery q = request(rng);
    auto specified = ids_in(idx, q, Form::specified);
    EXPECT_EQ(ids_in(idx, q, Form::lookup), specified) << describe(q);
    EXPECT_EQ(ids_in(idx, q, Form::lookup_indexes_only), specified) << describe(q);
    if (!specified.empty()) ++non_empty;
    if (i % 3 == 0) {
      // One request over several subjects, as the command-line search asks:
      // each subject's list as the request narrowed to it gives.
      const std::vector<std::string> subjects = {"物理", "数学", "", "化学", "数学"};
      std::vector<std::vector<std::string>> one_by_one;
      for (const auto& name : subjects) {
        BrowseQuery narrowed = q;
        narrowed.subject = name;
        one_by_one.push_back(ids_in(idx, narrowed, Form::specified));
      }
      auto together = browse::browse_per_subject(idx, q, subjects);
      ASSERT_TRUE(together) << together.error();
      EXPECT_EQ(*together, one_by_one) << describe(q);
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(non_empty, requests * 2 / 5);  // the requests are not mostly empty answers
}

// Rows written without a flush leave the pair table and the links behind:
// reads then keep to the plain LIKE and the (qid, src_file) comparison and
// still see those rows, and the next open catches up.
TEST(BrowseForms, RowsWrittenBehindThePairTableAreStillFound) {
  TempDir dir;
  write_old(dir / "a.lrq", index_test::question("qa", "一个函数"));
  {
    auto scanned = scan_cmds::build_index(dir.path());
    ASSERT_TRUE(scanned);
    auto& conn = scanned->index.conn();
    ASSERT_TRUE(conn.exec(
        "INSERT INTO questions(qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,body,search_meta) "
        "VALUES ('qb','数学','','','','','','b.lrq','另一个函数 f(x)','')"));
    EXPECT_FALSE(lookup::in_step(conn));
    BrowseQuery q;
    q.query = "函数";
    EXPECT_EQ(scanned->index.browse(q), (std::vector<std::string>{"qa", "qb"}));
    q.query = "f(";
    EXPECT_EQ(scanned->index.browse(q), (std::vector<std::string>{"qb"}));
    // A segmented row alone, whose words the question text lacks.
    ASSERT_TRUE(conn.exec("INSERT INTO questions_jieba(qid,subject,src_file,body_jieba) "
                          "VALUES ('qb','数学','b.lrq','速度 溶液')"));
    q.query = "速度";
    EXPECT_EQ(scanned->index.browse(q), (std::vector<std::string>{"qb"}));
  }
  auto again = Index::open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(lookup::in_step(again->conn()));
  BrowseQuery q;
  q.query = "f(";
  EXPECT_EQ(ids_in(*again, q, Form::lookup), (std::vector<std::string>{"qb"}));
  q.query = "速度";
  EXPECT_EQ(ids_in(*again, q, Form::lookup), (std::vector<std::string>{"qb"}));
}

// Rows the row sets cannot hold (a negative or a huge rowid) send the
// request to the composed statements, which still find them.
TEST(BrowseForms, RowidsBeyondTheRowSetsAreFoundAsComposed) {
  TempDir dir;
  write_old(dir / "a.lrq", index_test::question("qa", "一个函数"));
  {
    auto scanned = scan_cmds::build_index(dir.path());
    ASSERT_TRUE(scanned);
    for (const char* rowid : {"-7", "1099511627776"})
      ASSERT_TRUE(scanned->index.conn().exec(fmt::format(
          "INSERT INTO questions(rowid,qid,subject,qtype,kind,choice_arity,chapter,tags,src_file,body,search_meta) "
          "VALUES ({0},'q{0}','数学','','','','','','{0}.lrq','函数','');"
          "INSERT INTO questions_jieba(rowid,qid,subject,src_file,body_jieba) VALUES ({0},'q{0}','数学','{0}.lrq','函数')",
          rowid)));
  }
  auto again = Index::open(dir.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(lookup::in_step(again->conn()));
  for (const char* text : {"函数", "函数。"}) {
    BrowseQuery q;
    q.query = text;
    EXPECT_FALSE(lookup::segmented_rows(again->conn(), "\"函数\"", std::nullopt));
    EXPECT_EQ(again->browse(q), ids_in(*again, q, Form::specified)) << text;
  }
  BrowseQuery q;
  q.query = "函数";
  EXPECT_EQ(again->browse(q), (std::vector<std::string>{"q-7", "qa", "q1099511627776"}));
}

TEST(BrowseForms, PairsFoldAsciiCaseOnlyAndStopAtNul) {
  EXPECT_EQ(lookup::grams_of("Ab", ""), lookup::grams_of("aB", ""));
  EXPECT_NE(lookup::grams_of("ÄB", ""), lookup::grams_of("äb", ""));
  EXPECT_EQ(lookup::grams_of(std::string("ab\0cd", 5), ""), lookup::grams_of("ab", ""));
  EXPECT_EQ(lookup::grams_of("ab", "cd"), "61g62 63g64");  // no pair across the two texts
  // Each pair once, in byte order, code points in lowercase hex without leading zeros.
  EXPECT_EQ(lookup::grams_of("函数函数", "aĀ"), "51fdg6570 61g100 6570g51fd");
  EXPECT_EQ(lookup::gram_match("x"), std::nullopt);
  EXPECT_EQ(lookup::gram_match("aBa"), "\"61g62\" AND \"62g61\"");
}

}  // namespace
}  // namespace lorvix::index
