/*
 * Checks the id rule, the hex paths built from it, the splitting of requests and the folding of
 * dots, with literal expected strings rather than ones computed by the code under test. A change
 * to the tree's layout or to the error wording therefore has to be made here as well.
 */
#include "render/world.hpp"

#include <gtest/gtest.h>

namespace lorvix::world {
namespace {

TEST(QuestionIds, AcceptsOnlyShortLowerCaseIds) {
  EXPECT_TRUE(ensure_question_id("q-1"));
  EXPECT_TRUE(ensure_question_id(std::string(64, 'a')));
  // One breach per entry: empty, one byte over the limit, upper case, underscore, space, non-ASCII
  // and slash.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("Q1"), std::string("q_1"),
                          std::string("q 1"), std::string("题1"), std::string("a/b")}) {
    auto r = ensure_question_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "非法题目 ID（仅允许 [a-z0-9-]，长度 1..=64）：\"" + bad + "\"");
  }
}

TEST(QuestionIds, VirtualPathEncodesTheIdInHex) {
  EXPECT_EQ(encoded_question_id("q-1"), "712d31");
  EXPECT_EQ(question_virtual_path("q-1"), "/lorvix-spike/questions/712d31/body.typ");
  EXPECT_FALSE(question_virtual_path("Q"));
  EXPECT_FALSE(QuestionSource::create("Q", "x"));
  auto q = QuestionSource::create("q", "x");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->assets_dir);
  // The setter is callable only on an rvalue and moves the source out, so q is spent here and this
  // check stays last.
  EXPECT_EQ(std::move(*q).with_assets_dir("/a").assets_dir, std::filesystem::path("/a"));
}

TEST(FileRequests, SplitByTheTreeRules) {
  struct Case {
    const char* path;
    std::optional<std::string> question;
    const char* relative;  // nullptr: not served
  };
  // The refused rows cover a folder without a file name, a file outside assets, a missing tail, a
  // lookalike prefix and assets at the wrong level.
  const Case cases[] = {
      {"/lorvix-spike/questions/712d31/assets/a.png", "712d31", "a.png"},
      {"/lorvix-spike/questions/712d31/assets/sub/a.png", "712d31", "sub/a.png"},
      {"/assets/a.png", std::nullopt, "a.png"},
      {"/lorvix-spike/questions/712d31/assets/", std::nullopt, nullptr},
      {"/lorvix-spike/questions/712d31/body.typ", std::nullopt, nullptr},
      {"/lorvix-spike/questions/712d31", std::nullopt, nullptr},
      {"/lorvix-spike/questionsx/712d31/assets/a.png", std::nullopt, nullptr},
      {"/lorvix-spike/assets/a.png", std::nullopt, nullptr},
      {"/assets/", std::nullopt, nullptr},
      {"/lorvix-spike/main.typ", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto r = classify_file_request(c.path);
    // Refused rows leave the loop before r is dereferenced.
    if (!c.relative) {
      EXPECT_FALSE(r) << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->question, c.question) << c.path;
    EXPECT_EQ(r->relative, c.relative) << c.path;
  }
}

TEST(FileRequests, NormalizeFoldsDotsAndRefusesClimbingOut) {
  // The two ".." drop "assets" and then "71", so the path lands in the neighbouring question's
  // folder.
  EXPECT_EQ(normalize_virtual_path("/lorvix-spike/questions/71/assets/../../72/assets/b.png"),
            "/lorvix-spike/questions/72/assets/b.png");
  EXPECT_EQ(normalize_virtual_path("/a/./b//c"), "/a/b/c");
  // The first ".." removes "a"; the second finds nothing left to remove.
  EXPECT_FALSE(normalize_virtual_path("/a/../../b"));
}

}  // namespace
}  // namespace lorvix::world
