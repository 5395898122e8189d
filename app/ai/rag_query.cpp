// The command body: the refusals, then one audited call under "rag".
#include <algorithm>

#include "app/ai/audited_call.hpp"
#include "app/ai/rag.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::commands {

Result<rag::RagQueryResponse, AppError> ai_rag_query(const std::string& lib_path, const rag::RagQueryRequest& request) {
  // The prompt is tested before the model, so a request with both blank reports the prompt.
  if (utf8::trim(request.prompt).empty()) return fail(AppError::io("RAG prompt 不能为空"));
  if (utf8::trim(request.model).empty()) return fail(AppError::io("RAG model 不能为空"));
  std::set<std::string, std::less<>> allowed;
  // Ids are trimmed as the citation scan trims them, so a candidate " q1 " matches "[Q:q1]". Blank
  // ids add nothing and therefore do not count as grounds.
  auto allow = [&](const std::string& id) {
    if (auto n = normalize_rag_qid(id)) allowed.insert(std::move(*n));
  };
  for (const auto& id : request.candidate_qids) allow(id);
  for (const auto& turn : request.conversation)
    for (const auto& id : turn.validated_qids) allow(id);
  // A statistics context lifts this refusal. The allowed set may then be empty, and any citation
  // in the answer comes back as not valid.
  if (allowed.empty() && !request.stats_context)
    return fail(AppError::io("RAG 缺少候选题目，拒绝在无依据时生成回答"));

  // A vector with a linear search keeps the order of first appearance: "h1", " h2", "h1", "  "
  // becomes h1, h2.
  std::vector<std::string> hashes;
  for (const auto& h : request.candidate_qid_hashes) {
    std::string trimmed(utf8::trim(h));
    if (!trimmed.empty() && std::find(hashes.begin(), hashes.end(), trimmed) == hashes.end())
      hashes.push_back(std::move(trimmed));
  }
  // The prompt goes out untrimmed, and the conversation's text is not added to it; earlier turns
  // contribute only their validated ids.
  types::CallRequest call{.provider = request.provider,
                          .model = request.model,
                          .prompt = request.prompt,
                          .system_prompt = std::nullopt,
                          .temperature = request.temperature,
                          .max_tokens = request.max_tokens,
                          .response_format = std::nullopt,
                          .purpose = types::Purpose::Explain,
                          .qid_hash = std::nullopt};
  auto reply = TRY(ai_invoke_with_log_purpose(lib_path, call, "rag", hashes));
  rag::RagQueryResponse out{.text = std::move(reply.text), .citations = {}, .usage = reply.usage,
                            .cost_cny = reply.cost_cny};
  // Scans out.text because the reply's own text was moved into it above.
  out.citations = rag::scan_citations(out.text, allowed);
  return out;
}

}  // namespace lorvix::ai::commands
