// Questions about the library answered by a model with citations: the
// interface sends the finished prompt and the candidate question ids; the
// command refuses a request without grounds, calls the audited pipeline under
// the log purpose "rag" and checks every "[Q:<id>]" in the answer against
// the allowed ids.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::ai::rag {

struct RagConversationMessage {
  std::string role;
  std::string content;
  std::vector<std::string> validated_qids;
};

struct RagQueryRequest {
  types::Provider provider;
  std::string model;
  std::string prompt;
  std::vector<std::string> candidate_qids;
  std::vector<std::string> candidate_qid_hashes;
  bool stats_context = false;
  std::vector<RagConversationMessage> conversation;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

struct RagCitationCheck {
  std::string qid;
  bool valid = false;
  bool operator==(const RagCitationCheck&) const = default;
};

struct RagQueryResponse {
  std::string text;
  std::vector<RagCitationCheck> citations;
  types::TokenUsage usage;
  double cost_cny = 0;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, RagConversationMessage& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, RagQueryRequest& out);
void to_json(nlohmann::ordered_json& j, const RagCitationCheck& c);
void to_json(nlohmann::ordered_json& j, const RagQueryResponse& r);

// Distinct citations in order of first appearance; the whole text between
// "[Q:" and the next "]" is one id, trimmed.
std::vector<RagCitationCheck> scan_citations(std::string_view text, const std::set<std::string, std::less<>>& allowed);

}  // namespace lorvix::ai::rag

namespace lorvix::ai::commands {

// Trimmed; none when nothing is left.
std::optional<std::string> normalize_rag_qid(std::string_view id);

Result<rag::RagQueryResponse, AppError> ai_rag_query(const std::string& lib_path, const rag::RagQueryRequest& request);

}  // namespace lorvix::ai::commands
