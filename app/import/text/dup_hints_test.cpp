// Duplicate hints on a real index that the scanner built from a small
// library: hash matches without subject, the 0.75 boundary, numbers, files
// that are gone, the top three and their ties, quotes in the text, a hit
// behind rows that share its words, earlier hits kept, failures only logged;
// and the semantic flags.
#include "app/import/text/dup_hints.hpp"

#include <gtest/gtest.h>

#include "app/import_model/meta_edit.hpp"
#include "app/import/text/candidate.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/logging/sink.hpp"
#include "app/storage/library_folder.hpp"
#include "core/base/utf8.hpp"
#include "core/parser.hpp"

namespace lorvix::import {
namespace {

namespace fs = std::filesystem;
using storage_test::question;

std::string chars(char32_t first, std::size_t n, std::size_t step = 7) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += utf8::encode(first + static_cast<char32_t>(i * step));
  return out;
}

// Bodies whose trigram sets share exactly 30 of 40 (0.75) and 41 of 55 (below).
const std::string kBase15 = chars(U'一', 15);
const std::string kNear075 = chars(U'一', 12) + chars(U'帀', 3, 1);
const std::string kBase28 = chars(U'一', 28);
const std::string kNearBelow = chars(U'一', 23) + chars(U'帀', 5, 1);

std::string candidate_text(std::string_view body, std::string_view meta_extra = "%% subject: 数学\n") {
  return fmt::format("%%LORVIX-META v=0.1\n%% id: new\n%% type: 解答题\n{}%%END-META\n\n\\begin{{question}}\n{}\n"
                     "\\end{{question}}\n",
                     meta_extra, body);
}

CandidateQuestion candidate(std::string tex) {
  CandidateQuestion c;
  c.item_id = "c1";
  c.tex = std::move(tex);
  return c;
}

class DupHints : public storage_test::LibraryFolder {
 protected:
  void add(std::string_view id, std::string_view body, std::string_view subject = "数学") {
    storage_test::write_bytes(item(id), question(id, body, subject));
  }
  void open() {
    auto scanned = scan_cmds::build_index(root);
    ASSERT_TRUE(scanned) << scanned.error();
    idx_.emplace(std::move(scanned->index));
  }
  void tombstone(std::string_view id) {
    ASSERT_TRUE(idx_->conn().exec(fmt::format("UPDATE files SET tombstoned=1 WHERE path='items/{}.q/source.lrq'", id)));
  }
  std::vector<std::pair<std::string, double>> hits_of(std::string tex) {
    CandidateQuestion c = candidate(std::move(tex));
    fill_local_duplicate_hints(&*idx_, std::span(&c, 1));
    std::vector<std::pair<std::string, double>> out;
    for (const DuplicateHit& h : c.duplicates) out.emplace_back(h.qid, h.similarity);
    return out;
  }
  std::optional<index::Index> idx_;
};

using Hits = std::vector<std::pair<std::string, double>>;

TEST_F(DupHints, HashMatchesCountWithoutAnySubject) {
  add("lib-1", "求 $x^2=4$ 的解。% 甲");
  add("lib-2", "一道别的题目。", "物理");
  open();
  // The library file's own text, and the same body under another META block
  // with a comment of the same length, both without a subject, also with
  // blanks around it.
  const std::string file = question("lib-1", "求 $x^2=4$ 的解。% 甲");
  const std::string same_body = candidate_text("求 $x^2=4$ 的解。% 乙", "");
  for (const std::string& tex : {file, same_body, "\n\u3000 \n" + same_body + " \n\n"}) {
    CandidateQuestion c = candidate(tex);
    fill_local_duplicate_hints(&*idx_, std::span(&c, 1));
    ASSERT_EQ(c.duplicates.size(), 1u) << tex;
    EXPECT_EQ(c.duplicates[0], (DuplicateHit{.qid = "lib-1", .similarity = 1.0, .source = "local", .raw = std::string(utf8::trim(file))}));
    EXPECT_EQ(c.dup_hint, (DupHint{"lib-1", 1.0}));
  }
  // Candidates built from split results end in a line feed, as library files
  // do; one finds the question saved from an earlier one by its hash alone.
  ocr::ai_split::SplitResult s;
  s.question = "已知集合 A 与 B，求并集。";
  s.low_confidence = false;
  const auto built = [&](std::string_view subject) {
    return candidate::candidate_from_split(s, "text-ai", "r", subject, false, std::nullopt, {}).candidate.tex;
  };
  storage_test::write_bytes(item("lib-3"), *meta_edit::set_meta_field(built("物理"), "id", "lib-3"));
  open();
  EXPECT_EQ(hits_of(built("")), (Hits{{"lib-3", 1.0}}));
}

TEST_F(DupHints, NearDuplicatesNeedTheSubjectTheThresholdAndTheNumbers) {
  add("near", kBase15);
  add("below", kBase28);
  add("numbers", "函数 f 在 3 处取得最大值，求参数的取值范围与单调区间");
  add("other-subject", kBase15, "物理");
  open();
  EXPECT_EQ(hits_of(candidate_text(kNear075)), (Hits{{"near", 0.75}}));
  EXPECT_EQ(hits_of(candidate_text(kNearBelow)), Hits{});
  for (std::string_view meta : {"", "%% subject: \n", "%% subject: [数学, 物理]\n"})
    EXPECT_EQ(hits_of(candidate_text(kNear075, meta)), Hits{}) << meta;
  EXPECT_EQ(hits_of(candidate_text("函数 f 在 4 处取得最大值，求参数的取值范围与单调区间")), Hits{});
  EXPECT_EQ(hits_of(candidate_text("函数 f 在 3 处取得最大值，求参数的取值范围与单调区间")), (Hits{{"numbers", 1.0}}));
}

TEST_F(DupHints, TopThreeTiesByIdAndTombstonedFilesLeftOut) {
  for (std::string_view id : {"e-2", "e-1", "e-gone"}) add(id, kNear075);
  for (std::string_view id : {"n-b", "n-a", "n-gone"}) add(id, kBase15);
  open();
  tombstone("e-gone");
  tombstone("n-gone");
  CandidateQuestion c = candidate(candidate_text(kNear075));
  fill_local_duplicate_hints(&*idx_, std::span(&c, 1));
  ASSERT_EQ(c.duplicates.size(), 3u);
  EXPECT_EQ(c.duplicates[0].qid, "e-1");
  EXPECT_EQ(c.duplicates[1].qid, "e-2");
  EXPECT_EQ(c.duplicates[2].qid, "n-a");
  EXPECT_EQ(c.duplicates[2].similarity, 0.75);
  EXPECT_EQ(c.duplicates[2].raw, std::string(utf8::trim(question("n-a", kBase15))));
  EXPECT_EQ(c.dup_hint, (DupHint{"e-1", 1.0}));
}

TEST_F(DupHints, QuotesInTheTextAreNoSyntax) {
  const std::string quoted = "他说\"你好\"她说\"再见\"我说\"明天\"你说\"后天\"谁说\"昨天\"都说\"今天\"";
  add("quoted", quoted + "吧");
  open();
  const std::string tex = candidate_text(quoted);
  logging::sink::ScopedCapture capture;
  const Hits hits = hits_of(tex);
  EXPECT_TRUE(capture.entries().empty());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, "quoted");
}

TEST_F(DupHints, NoHitKeepsEarlierHitsAndFailuresAreOnlyLogged) {
  add("lib-1", kBase15);
  open();
  CandidateQuestion earlier = candidate(candidate_text("完全无关的一段文字内容"));
  earlier.duplicates = {{"old", 0.9, "local", "旧"}};
  earlier.dup_hint = DupHint{"old", 0.9};
  const CandidateQuestion before = earlier;
  fill_local_duplicate_hints(&*idx_, std::span(&earlier, 1));
  EXPECT_EQ(earlier, before);
  fill_local_duplicate_hints(nullptr, std::span(&earlier, 1));
  EXPECT_EQ(earlier, before);

  // The source texts cannot be read: hits with empty texts and a warning.
  ASSERT_TRUE(idx_->conn().exec("ALTER TABLE docs RENAME COLUMN raw TO raw_gone"));
  std::vector<CandidateQuestion> batch = {candidate(candidate_text(kBase15)), earlier};
  {
    logging::sink::ScopedCapture capture;
    fill_local_duplicate_hints(&*idx_, batch);
    ASSERT_EQ(batch[0].duplicates.size(), 1u);
    EXPECT_EQ(batch[0].duplicates[0].raw, "");
    EXPECT_EQ(batch[0].dup_hint, (DupHint{"lib-1", 1.0}));
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].level, "warn");
    EXPECT_TRUE(capture.entries()[0].msg.starts_with("[import stage] 读取疑似重复题原文失败：")) << capture.entries()[0].msg;
  }

  // The search itself fails: every candidate keeps what it had, each failure logged.
  ASSERT_TRUE(idx_->conn().exec("ALTER TABLE docs RENAME COLUMN content_hash TO hash_gone"));
  const std::vector<CandidateQuestion> kept = batch;
  logging::sink::ScopedCapture capture;
  fill_local_duplicate_hints(&*idx_, batch);
  EXPECT_EQ(batch, kept);
  ASSERT_EQ(capture.entries().size(), 2u);
  for (const auto& e : capture.entries()) EXPECT_TRUE(e.msg.starts_with("[import stage] 候选查重失败：")) << e.msg;
}

TEST_F(DupHints, ANearDuplicateIsFoundBehindAnyNumberOfRowsThatShareItsWords) {
  // 300 rows that hold every word of the candidate with other numbers, and
  // 300 with its numbers (none) and a tail of their own that keeps them below
  // the threshold: all of them match the candidate's words better than the
  // one that qualifies, which lacks three of them.
  for (int i = 0; i < 300; ++i) add(fmt::format("a-{:03}", i), kNear075 + fmt::format("{}", i));
  for (int i = 0; i < 300; ++i) add(fmt::format("b-{:03}", i), kNear075 + chars(U'丁' + static_cast<char32_t>(i), 12, 311));
  add("c-last", kBase15);
  open();
  EXPECT_EQ(hits_of(candidate_text(kNear075)), (Hits{{"c-last", 0.75}}));
}

TEST_F(DupHints, APlantedNearDuplicateIsFoundInASubjectOf5000Questions) {
  // One exercise in 5,000 variants that differ only in their numbers, all of
  // them rows of the full-text search and all one character shorter than
  // the planted question, so that it ranks last among rows that match the
  // same terms. The candidate is the planted question with two words
  // changed, under a long META block whose blanked lines take most of the
  // text: terms sampled over them would leave a few words that every
  // variant shares, while the body alone yields its numbers too.
  const auto exercise = [](int a, int b, int c) {
    return fmt::format("某工厂生产甲、乙两种零件，甲零件每件利润 {} 元，乙零件每件利润 {} 元，每天工时不超过 {} 小时，"
                       "问每天各生产多少件时利润最大？",
                       a, b, c);
  };
  for (int i = 0; i < 5000; ++i)
    add(fmt::format("g-{:04}", i), exercise(10 + i * 7 % 90, 1 + i * 5 % 9, 10 + i * 11 % 90));
  add("z-planted", exercise(12, 9, 300));
  open();
  const std::string edited = "某工厂生产甲、乙两类零件，甲零件每件利润 12 元，乙零件每件利润 9 元，每天工时不超过 300 小时，"
                             "问每天各生产多少件时总利润最大？";
  const auto hits = hits_of(candidate_text(edited, "%% subject: 数学\n%% chapter: 线性规划\n%% difficulty: 60\n"
                                                   "%% tags: [应用题, 期中]\n%% source: 2024 年期中考试\n"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, "z-planted");
  EXPECT_GE(hits[0].second, 0.75);
}

TEST(SemanticFlags, AppliedByPositionAndTheUnavailableFlagOnce) {
  std::vector<CandidateQuestion> batch(3);
  batch[0].flags = {{"EARLIER", "r", "warn"}};
  index::dedup_scan::SemanticCandidateScan scan;
  scan.matches = {index::dedup_scan::SemanticMatch{"q-9", 0.9}, std::nullopt};
  scan.truncated = {true, false, true};
  scan.unavailable = {true, true, true};
  apply_semantic_candidate_scan(batch, scan);
  EXPECT_EQ(batch[0].flags,
            (std::vector<Flag>{{"EARLIER", "r", "warn"},
                               {"SEMANTIC_DUPLICATE", "与题库题目 q-9 的 embedding 语义相似度为 0.900，请人工确认", "warn"},
                               {"SEMANTIC_DEDUP_PARTIAL",
                                "同学科题目超过 500 道，本次 embedding 语义查重仅覆盖前 500 道，请人工确认", "info"},
                               {"SEMANTIC_DEDUP_UNAVAILABLE", "候选缺少可用于 embedding 语义查重的学科或正文，需人工审核",
                                "info"}}));
  EXPECT_EQ(batch[1].flags, (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE",
                                                "候选缺少可用于 embedding 语义查重的学科或正文，需人工审核", "info"}}));
  EXPECT_TRUE(batch[2].flags.empty());  // past the shortest list

  add_semantic_flag(batch, "AI 未启用");
  add_semantic_flag(batch, "再次");
  EXPECT_EQ(batch[1].flags.size(), 1u);
  EXPECT_EQ(batch[2].flags, (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE", "AI 未启用", "info"}}));
}

}  // namespace
}  // namespace lorvix::import
