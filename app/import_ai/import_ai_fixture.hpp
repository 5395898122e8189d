// What the structuring tests share: a real library with AI consent and an
// OpenAI key pool in the real test keyring, the usage log, the OpenAI and
// Anthropic fakes on loopback, a worker pool, and small builders of replies
// and staged-looking candidates.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ai/testing/pipeline_fixture.hpp"
#include "app/ai/testing/provider_fakes.hpp"
#include "app/base/runtime.hpp"
#include "app/import/text/detect.hpp"
#include "app/import_model/candidate.hpp"
#include "app/storage/library.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::testing {

using ai::types::Provider;
using provider_fakes::Fake;
using provider_fakes::Family;
using provider_fakes::Reply;
using Kind = Provider::Kind;

inline const Provider kOpenAi = Provider::of(Kind::OpenAi);

inline Reply chat(const std::string& text) { return Reply::json(provider_fakes::replies::openai_chat(text)); }
inline Reply anthropic(const std::string& text) {
  return Reply::json(provider_fakes::replies::anthropic_message(text));
}

// A split reply of questions with these stems.
inline std::string split_reply(const std::vector<std::string>& stems, double confidence = 0.95) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : stems) out.push_back({{"question", s}, {"type", "解答题"}, {"confidence", confidence}});
  return out.dump();
}

// A candidate with a closed META block and one question environment.
inline CandidateQuestion staged_candidate(std::string body, std::vector<std::string> media = {}) {
  detect::MetaFields meta{.id = ulid::issue(false), .type = "单选题", .subject = "数学", .media = std::move(media)};
  CandidateQuestion c;
  c.item_id = ulid::issue(false);
  c.tex = detect::build_meta_block(meta) + "\\begin{question}\n" + body + "\n\\end{question}\n";
  c.source_type = "text-ai";
  c.status = "pending";
  c.created_at = "2026-01-01T00:00:00Z";
  return c;
}

class ImportAiTest : public ai::pipeline_testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    if (!ready()) return;
    set_key(kOpenAi, "sk-open");
    ASSERT_TRUE(library::create_library(root(), "测试库", "数学", "高中"));
  }
  std::string prompt(const Fake& fake, std::size_t i) const {
    const auto body = nlohmann::json::parse(fake.requests().at(i).body);
    return body["messages"].back()["content"];
  }

  Fake openai_{Family::OpenAiCompatible};
  http_agent::testing::Route route_ = openai_.route("https://api.openai.com");
  runtime::Runtime rt_{8};
};

}  // namespace lorvix::import::testing
