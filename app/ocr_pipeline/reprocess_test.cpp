// The reprocessing pieces over a real staging folder.
#include "app/ocr_pipeline/reprocess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/import_model/store.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::pipeline::reprocess {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

import::CandidateQuestion staged(std::string id, std::optional<std::pair<std::string, std::uint32_t>> page,
                                 std::uint32_t question = 0, int minute = 0) {
  import::CandidateQuestion c;
  // Only the OCR position, the question index and the minute vary between candidates; everything
  // else is filled with the same values, so a test's result can depend on nothing but these.
  c.item_id = std::move(id);
  c.tex = "题";
  c.source_type = "ocr";
  c.status = "pending";
  // The minute is appended after a fixed zero, so it has to stay between 0 and 9: 3 gives 02:03,
  // while 10 would give a malformed 02:010.
  c.created_at = "2026-12-20T02:0" + std::to_string(minute) + ":00Z";
  // Without a page the OCR metadata stays unset, which stands for a candidate that belongs to no
  // job page.
  if (page) c.ocr = import::OcrCandidateMeta{.job_id = page->first, .page_index = page->second, .question_index = question};
  return c;
}

TEST(Reprocess, SiblingsAreTheCandidatesOfOneJobPage) {
  test_support::TempDir lib;
  // "c" differs from the wanted pair in its page alone and "d" in its job alone, so a match on one
  // of the two fields would let one of them in; "e" has no metadata to match.
  const std::vector<import::CandidateQuestion> all{
      staged("a", std::pair{"job", 2u}, 0, 1), staged("b", std::pair{"job", 2u}, 1, 2),
      staged("c", std::pair{"job", 3u}, 0, 3), staged("d", std::pair{"other", 2u}, 0, 4),
      staged("e", std::nullopt, 0, 5)};
  for (const auto& c : all) ASSERT_TRUE(import::store::save_candidate(lib.path(), c));

  const auto ids = find_sibling_candidate_ids(lib.path(), "job", 2).value();
  EXPECT_THAT(ids, ElementsAre("a", "b"));
  EXPECT_THAT(removed_sibling_ids(ids, "a"), ElementsAre("b"));
  EXPECT_THAT(find_sibling_candidate_ids(lib.path(), "job", 3).value(), ElementsAre("c"));
  EXPECT_THAT(removed_sibling_ids(std::vector<std::string>{"c"}, "c"), IsEmpty());
  // Only the kept id is taken out. Order and repeats of the other ids survive, so x, c, x becomes
  // x, x.
  EXPECT_THAT(removed_sibling_ids(std::vector<std::string>{"x", "c", "x"}, "c"), ElementsAre("x", "x"));
  EXPECT_THAT(find_sibling_candidates(all, "job", 9), IsEmpty());
}

TEST(Reprocess, NumberingImagesOutcomeAndLockError) {
  const std::vector<import::CandidateQuestion> siblings{
      staged("a", std::pair{"job", 2u}, 0), staged("b", std::pair{"job", 2u}, 3), staged("self", std::pair{"job", 2u}, 9),
      staged("c", std::pair{"job", 2u}, 1), staged("plain", std::nullopt)};
  // The candidate named "self" is left out of the maximum: the others hold 0, 3 and 1, which gives
  // 4. Counting its own 9 would give 10.
  EXPECT_EQ(next_question_index(siblings, "self"), 4u);
  // The subspan holds "self" alone, so no index is left to go past and numbering starts at 0.
  EXPECT_EQ(next_question_index(std::span(siblings).subspan(2, 1), "self"), 0u);

  EXPECT_THAT(recognised_images({}), IsEmpty());
  const std::vector<recognize::ExtractedImage> images{{"images/x.png", "x.png", "BYTES"}};
  // The image bytes are dropped; just the two strings that name the image are carried over.
  EXPECT_EQ(recognised_images(images), (std::vector<import::candidate::AvailableImage>{{"images/x.png", "x.png"}}));

  // An ordered_json keeps keys in insertion order, so the first key tells that the candidates are
  // written before the removed ids.
  const nlohmann::ordered_json j = OcrReprocessOutcome{{staged("n", std::pair{"job", 2u}, 4)}, {"a", "b"}};
  EXPECT_EQ(j.begin().key(), "candidates");
  EXPECT_EQ(j["candidates"][0]["item_id"], "n");
  EXPECT_EQ(j["removedItemIds"], nlohmann::ordered_json({"a", "b"}));

  // The outer code becomes the OCR failure, while the lock error's own code and text stay readable
  // inside the message.
  const auto e = index_lock_error(AppError::command("E-CMD-LOCK", "errors.cmd.lock", "题库锁已被污染：x"));
  EXPECT_EQ(e.code(), "E-CMD-OCR-FAILED");
  EXPECT_EQ(e.to_string(), "E-CMD-OCR-FAILED: OCR 识别失败：获取题库索引锁失败：E-CMD-LOCK: 题库锁已被污染：x");
}

// What a new candidate of job page 2 may not take: the indices of staged
// candidates that stay and of review keys on that page.
TEST(Reprocess, IndicesInUseAndTheNumberingPastThem) {
  struct KeyCase {
    std::string_view key;
    std::optional<std::uint32_t> index;
  };
  // A key counts only if it is exactly job, page and a decimal index. Another page, a prefix, an
  // empty or non-numeric index and a fourth part each give none, as does 99999999999, which does
  // not fit in 32 bits.
  for (const auto& c : std::vector<KeyCase>{{"job:2:0", 0u}, {"job:2:17", 17u}, {"job:3:1", std::nullopt},
                                            {"a:job:2:1", std::nullopt}, {"job:2:", std::nullopt},
                                            {"job:2:x1", std::nullopt}, {"job:2:1:0", std::nullopt},
                                            {"job", std::nullopt}, {"job:2:99999999999", std::nullopt}})
    EXPECT_EQ(review_key_index(c.key, "job", 2), c.index) << c.key;
  EXPECT_EQ(review_key_index("a:b:2:5", "a:b", 2), 5u);  // a job id with a colon

  const std::vector<import::CandidateQuestion> listed{
      staged("old", std::pair{"job", 2u}, 0), staged("stays", std::pair{"job", 2u}, 3),
      staged("elsewhere", std::pair{"job", 5u}, 1), staged("plain", std::nullopt)};
  const std::vector<std::string> replaced{"old"};
  const std::vector<std::string> keys{"job:2:1", "job:5:2", "x"};
  // "old" is being replaced, so its 0 is free again; "stays" keeps 3 and the review key job:2:1
  // keeps 1. Entries of page 5 and the key "x" add nothing, hence {1, 3}.
  const auto used = indices_in_use(listed, keys, "job", 2, replaced);
  EXPECT_EQ(used, (std::set<std::uint32_t>{1, 3}));

  std::vector<import::CandidateQuestion> fresh(4);
  const import::OcrCandidateMeta page{
      .job_id = "job", .page_index = 2, .tried_providers = {{types::OcrProvider::Kind::Mathpix, {}}}};
  // Counting starts at 0 and steps over 1 and 3, so four candidates get 0, 2, 4 and 5.
  number_on_page(fresh, page, 0, used);
  std::vector<std::uint32_t> got;
  for (const auto& c : fresh) {
    got.push_back(c.ocr->question_index);
    EXPECT_EQ(c.ocr->import_key, "job:2:" + std::to_string(c.ocr->question_index));
    EXPECT_EQ(c.ocr->tried_providers, page.tried_providers);
  }
  EXPECT_THAT(got, ElementsAre(0, 2, 4, 5));
  // The start itself may be taken: 3 is in use, so the first candidate moves on to 4. The numbers
  // from the previous call are overwritten.
  number_on_page(fresh, page, 3, used);
  EXPECT_EQ(fresh.front().ocr->question_index, 4u);
}

}  // namespace
}  // namespace lorvix::ocr::pipeline::reprocess
