// The Ollama probe against the scripted fake: the size rule, the answer
// JSON, the 30-second cache on the manual clock and forced probes.
#include "app/ai/ollama.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ai/detect_cache.hpp"
#include "app/ai/testing/provider_fakes.hpp"

namespace lorvix::ai::ollama {
namespace {

using namespace std::chrono_literals;
using provider_fakes::Family;
using provider_fakes::Fake;
using provider_fakes::Reply;
using ::testing::StartsWith;
namespace replies = provider_fakes::replies;

TEST(OllamaSizeRule, WarnLevels) {
  struct Case {
    std::optional<std::string> size;
    WarnLevel level;
  };
  for (const Case& c : {Case{"6.7B", WarnLevel::Red}, {"7B", WarnLevel::Yellow}, {"7.0 b", WarnLevel::Yellow},
                        {" 12.9B ", WarnLevel::Yellow}, {"13B", WarnLevel::None}, {"70.6B", WarnLevel::None},
                        {"270M", WarnLevel::None}, {"0.5bB", WarnLevel::Red}, {"NaN", WarnLevel::None},
                        {"", WarnLevel::None}, {"B", WarnLevel::None}, {std::nullopt, WarnLevel::None}}) {
    EXPECT_EQ(warn_level_of(c.size), c.level) << c.size.value_or("none");
  }
}

TEST(OllamaDetect, ModelsInServerOrderAndTheAnswerJson) {
  Fake fake(Family::Ollama);
  fake.script("/api/tags", {Reply::json(replies::ollama_tags({{"qwen2.5:14b", "14.8B"}, {"tiny", std::nullopt},
                                                               {"llama3:8b", "8.0B"}}))});
  DetectResult r = detect(fake.base_url() + "/");
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"available":true,"endpoint":")" + fake.base_url() +
                R"(","models":[{"name":"qwen2.5:14b","parameter_size":"14.8B","warn_level":"none"},)"
                R"({"name":"tiny","parameter_size":null,"warn_level":"none"},)"
                R"({"name":"llama3:8b","parameter_size":"8.0B","warn_level":"yellow"}],"error":null})");
  auto seen = fake.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/tags");
  EXPECT_FALSE(seen.header("Authorization"));
}

TEST(OllamaDetect, UnreadableAndFailedAnswers) {
  struct Case {
    Reply reply;
    bool available;
    std::string error_start;
  };
  const Case cases[] = {
      {Reply::json(R"({"models":[{"model":"x"}]})"), false, "解析 /api/tags 失败：missing field `name`"},
      {Reply::json(R"({"models":[]} trailing)"), false, "解析 /api/tags 失败："},
      {Reply::json(R"({"models":[{"name":"a"},{"name":"a","details":{"parameter_size":"3B"}}],"x":1})"), true, ""},
      {Reply::json(R"({"models":[["positional",{"parameter_size":"1B"}]]})"), true, ""},
      {Reply::json("{}"), true, ""},
      {Reply::json("{}", 500), false, "status code 500"},
  };
  for (const Case& c : cases) {
    Fake fake(Family::Ollama);
    fake.script("/api/tags", {c.reply});
    DetectResult r = detect(fake.base_url());
    EXPECT_EQ(r.available, c.available) << c.error_start;
    if (!c.available) {
      ASSERT_TRUE(r.error);
      EXPECT_THAT(*r.error, StartsWith(c.error_start));
      EXPECT_TRUE(r.models.empty());
      EXPECT_FALSE(r.error_kind);
    }
  }
  DetectResult closed = detect(provider_fakes::closed_port_base());
  EXPECT_FALSE(closed.available);
  EXPECT_FALSE(closed.error.value_or("").empty());
  EXPECT_EQ(nlohmann::ordered_json(closed).dump(), R"({"available":false,"endpoint":")" + closed.endpoint +
                                                       R"(","models":[],"error":)" +
                                                       nlohmann::json(*closed.error).dump() + "}");
}

TEST(OllamaDetect, CacheOfThirtySecondsAndForcedProbes) {
  detect_cache::testing::ManualClock clock;
  Fake fake(Family::Ollama);
  fake.script("/api/tags", {Reply::json("{}", 503)});
  EXPECT_FALSE(detect(fake.base_url()).available);
  clock.advance(29s);
  EXPECT_FALSE(detect(fake.base_url() + "//").available);  // the failure is cached too, one entry per address
  EXPECT_EQ(fake.request_count(), 1u);
  clock.set(clock.now() - 1h);  // a clock that went back counts as no time passed
  EXPECT_FALSE(detect(fake.base_url()).available);
  EXPECT_EQ(fake.request_count(), 1u);
  clock.advance(1h + 1s);
  EXPECT_TRUE(detect(fake.base_url()).available);
  EXPECT_EQ(fake.request_count(), 2u);

  EXPECT_TRUE(detect_force(fake.base_url() + "/").available);
  EXPECT_EQ(fake.request_count(), 3u);

  Fake other(Family::Ollama);
  detect(other.base_url());
  detect_force(std::nullopt);  // empties the whole cache, then probes the default address
  detect(fake.base_url());
  detect(other.base_url());
  EXPECT_EQ(fake.request_count(), 4u);
  EXPECT_EQ(other.request_count(), 2u);
}

}  // namespace
}  // namespace lorvix::ai::ollama
