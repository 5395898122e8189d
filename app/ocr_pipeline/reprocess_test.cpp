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
  c.item_id = std::move(id);
  c.tex = "题";
  c.source_type = "ocr";
  c.status = "pending";
  c.created_at = "2026-12-20T02:0" + std::to_string(minute) + ":00Z";
  if (page) c.ocr = import::OcrCandidateMeta{.job_id = page->first, .page_index = page->second, .question_index = question};
  return c;
}

TEST(Reprocess, SiblingsAreTheCandidatesOfOneJobPage) {
  test_support::TempDir lib;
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
  EXPECT_THAT(removed_sibling_ids(std::vector<std::string>{"x", "c", "x"}, "c"), ElementsAre("x", "x"));
  EXPECT_THAT(find_sibling_candidates(all, "job", 9), IsEmpty());
}

TEST(Reprocess, NumberingImagesOutcomeAndLockError) {
  const std::vector<import::CandidateQuestion> siblings{
      staged("a", std::pair{"job", 2u}, 0), staged("b", std::pair{"job", 2u}, 3), staged("self", std::pair{"job", 2u}, 9),
      staged("c", std::pair{"job", 2u}, 1), staged("plain", std::nullopt)};
  EXPECT_EQ(next_question_index(siblings, "self"), 4u);
  EXPECT_EQ(next_question_index(std::span(siblings).subspan(2, 1), "self"), 0u);

  EXPECT_THAT(recognised_images({}), IsEmpty());
  const std::vector<recognize::ExtractedImage> images{{"images/x.png", "x.png", "BYTES"}};
  EXPECT_EQ(recognised_images(images), (std::vector<import::candidate::AvailableImage>{{"images/x.png", "x.png"}}));

  const nlohmann::ordered_json j = OcrReprocessOutcome{{staged("n", std::pair{"job", 2u}, 4)}, {"a", "b"}};
  EXPECT_EQ(j.begin().key(), "candidates");
  EXPECT_EQ(j["candidates"][0]["item_id"], "n");
  EXPECT_EQ(j["removedItemIds"], nlohmann::ordered_json({"a", "b"}));

  const auto e = index_lock_error(AppError::command("E-CMD-LOCK", "errors.cmd.lock", "题库锁已被污染：x"));
  EXPECT_EQ(e.code(), "E-CMD-OCR-FAILED");
  EXPECT_EQ(e.to_string(), "E-CMD-OCR-FAILED: OCR 识别失败：获取题库索引锁失败：E-CMD-LOCK: 题库锁已被污染：x");
}

}  // namespace
}  // namespace lorvix::ocr::pipeline::reprocess
