/*
 * Reads the JSON of a library question, writes the JSON of its answer, and checks the citations
 * inside the answer text. The readers fill the request records, with optional keys leaving the
 * defaults in place. The scan walks the text once from left to right and marks each distinct id as
 * allowed or not. It trims ids the same way as the normalising function at the end, and the two
 * must stay alike or an allowed id would no longer match its citation.
 */
#include "app/ai/rag.hpp"

#include <algorithm>

#include "core/base/utf8.hpp"

namespace lorvix::ai::rag {

namespace {

constexpr std::string_view kMarker = "[Q:";

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, RagConversationMessage& out) {
  json_strict::ObjectReader r(v, "struct RagConversationMessage");
  r.required("role", out.role);
  r.required("content", out.content);
  r.optional("validated_qids", out.validated_qids);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, RagQueryRequest& out) {
  json_strict::ObjectReader r(v, "struct RagQueryRequest");
  r.required("provider", out.provider);
  r.required("model", out.model);
  r.required("prompt", out.prompt);
  r.optional("candidate_qids", out.candidate_qids);
  r.optional("candidate_qid_hashes", out.candidate_qid_hashes);
  r.optional("stats_context", out.stats_context);
  r.optional("conversation", out.conversation);
  r.optional("temperature", out.temperature);
  r.optional("max_tokens", out.max_tokens);
  return r.finish();
}

void to_json(nlohmann::ordered_json& j, const RagCitationCheck& c) {
  j = nlohmann::ordered_json{{"qid", c.qid}, {"valid", c.valid}};
}

void to_json(nlohmann::ordered_json& j, const RagQueryResponse& r) {
  nlohmann::ordered_json usage;
  types::to_json(usage, r.usage);
  j = nlohmann::ordered_json{{"text", r.text}, {"citations", r.citations}, {"usage", std::move(usage)},
                             {"cost_cny", r.cost_cny}};
}

std::vector<RagCitationCheck> scan_citations(std::string_view text, const std::set<std::string, std::less<>>& allowed) {
  std::vector<RagCitationCheck> out;
  std::size_t pos = 0;
  while (true) {
    const auto marker = text.find(kMarker, pos);
    if (marker == std::string_view::npos) break;
    const auto start = marker + kMarker.size();
    const auto close = text.find(']', start);
    if (close == std::string_view::npos) {
      // With no "]" after this marker there is none after a later one either, so the loop steps on
      // through the remaining markers and ends without adding anything.
      pos = start;
      continue;
    }
    std::string_view span = text.substr(start, close - start);
    if (auto inner = span.find(kMarker); inner != std::string_view::npos) {
      // In "[Q:outer [Q:q1] tail]" the span is "outer [Q:q1" and the inner marker sits at offset
      // 6, so the scan resumes at the second marker and finds q1.
      pos = start + inner;  // the outer marker is dropped
      continue;
    }
    std::string_view id = utf8::trim(span);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.qid == id; });
    // An id outside the allowed set is still reported, with valid false; only blank and repeated
    // ids are dropped. The transparent comparator of the set lets a string_view be looked up
    // without a copy.
    if (!id.empty() && !seen) out.push_back({std::string(id), allowed.contains(id)});
    pos = close + 1;
  }
  return out;
}

}  // namespace lorvix::ai::rag

namespace lorvix::ai::commands {

std::optional<std::string> normalize_rag_qid(std::string_view id) {
  std::string_view trimmed = utf8::trim(id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace lorvix::ai::commands
