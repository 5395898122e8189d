// Planning, the blind question, the solve and equivalence calls, the reply
// reading shared by both, and the three decision paths.
#include "app/import_ai/verify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/ai/custom_provider.hpp"
#include "app/ai/key.hpp"
#include "app/base/bounded_parallel_map.hpp"
#include "app/import/text/candidate.hpp"
#include "app/import_ai/arbitration.hpp"
#include "app/ocr/ai_split.hpp"
#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::verify {

namespace {

using Kind = Provider::Kind;

// The question text is appended directly, so the prompt must end with its label and line feed. The
// key "answer" has to match the one read into SolverReply.
constexpr std::string_view kSolvePrompt =
    "你是一位学科解题专家。请只根据下列题面独立解答，不要猜测原始答案。输出 JSON 对象："
    R"({"answer":"答案","reason":"不超过三句的理由"})"
    "。选择题只输出选项字母，多个选项用英文逗号分隔。\n\n题面：\n";
constexpr std::string_view kEquivalencePrompt =
    "你是一位阅卷专家。根据题面判断两个答案是否语义等价；只输出 JSON 对象："
    R"({"equivalent":true 或 false,"reason":"一句中文理由"})"
    "。\n\n题面：\n";

// Shared by the solve and equivalence calls, for the primary provider and the arbiter alike.
constexpr ocr::ai_split::InvokeOptions kSolveOptions{
    .max_tokens = 2048, .purpose = ai::types::Purpose::Solve, .response_format = ocr::ai_split::ReplyFormat::JsonObject};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool blank(const std::optional<std::string>& s) { return !s || utf8::trim(*s).empty(); }

// The reply as a record of type T: an object, or a one-element array.
template <class T>
Result<T> read_reply(std::string_view reply) {
  auto text = reply_json_text(reply);
  if (!text) return fail(std::string("invalid"));
  return json_strict::read<T>(*text);
}

// Maps a judge answer to "true" or "false", so that different wordings of the same verdict compare
// equal as votes. An answer that cannot be read as a verdict gives no value.
std::optional<std::string> judge_value(std::string_view answer) {
  auto v = candidate::normalize_judge_answer(answer);
  if (!v) return std::nullopt;
  return std::string(*v ? "true" : "false");
}

// Adapts normalize_choice_answer to the Normaliser signature; unlike judge_value it returns a
// value for every input.
std::optional<std::string> choice_value(std::string_view answer) { return normalize_choice_answer(answer); }

// Puts the solver's answer on a failed equivalence verdict, which check_equivalence creates
// without one, so the reviewer still sees what the independent solve gave.
AnswerVerification with_solver(AnswerVerification v, const std::string& solver_answer) {
  v.verifier_answer = solver_answer;
  return v;
}

}  // namespace

// The three-argument form takes any status; the two-argument form below is fixed to "mismatch".
// Calls are told apart by argument count, so dropping the status from a call silently turns it
// into a mismatch.
AnswerVerification result(std::string_view status, std::optional<std::string> verifier_answer,
                          std::string_view reason) {
  return AnswerVerification{.status = std::string(status), .verifier_answer = std::move(verifier_answer),
                            .reason = std::string(reason)};
}

AnswerVerification result(std::optional<std::string> verifier_answer, std::string reason) {
  return AnswerVerification{.status = "mismatch", .verifier_answer = std::move(verifier_answer),
                            .reason = std::move(reason)};
}

// Only the answer is kept from the reply. It stays optional, so that independent_solve can report
// a missing answer separately from invalid JSON.
Result<void> read_value(const json_strict::Value& v, SolverReply& out) {
  json_strict::ObjectReader r(v, "struct SolverReply");
  r.accept_array();
  r.optional("answer", out.answer);
  return r.finish();
}

// The verdict is optional for the same purpose: a missing one must not be read as "not
// equivalent".
Result<void> read_value(const json_strict::Value& v, EquivalenceReply& out) {
  json_strict::ObjectReader r(v, "struct EquivalenceReply");
  r.accept_array();
  r.optional("equivalent", out.equivalent);
  return r.finish();
}

// Matches by substring, with the case of ASCII letters ignored: "单选题" and "Multiple_Choice" both
// count.
bool is_choice_type(std::string_view type) { return contains(type, "选") || contains(ascii::to_lower(type), "choice"); }

// The checks run from confidence to type, answer and lint, and the first that fails supplies the
// reason. No value means the candidate may be verified, and it also guarantees that type and
// answer are present, which verify_candidate_answer relies on when it dereferences them.
std::optional<AnswerVerification> verification_skip_reason(const CandidateQuestion& c) {
  if (c.confidence < kMinConfidence)
    return result("skipped", std::nullopt,
                  fmt::format("置信度低于 {:.2f}，跳过自动答案核验，需人工审核", kMinConfidence));
  if (!c.type || !(is_choice_type(*c.type) || candidate::is_judge_type(*c.type) || candidate::is_fill_type(*c.type)))
    return result("skipped", std::nullopt, "题型不属于可客观核验范围，需人工审核");
  if (blank(c.answer)) return result("skipped", std::nullopt, "题目没有可核验的客观答案，需人工审核");
  // Only lint items of severity "error" block verification; others, such as warnings, let it go
  // ahead.
  if (std::ranges::any_of(c.lint, [](const LintItem& l) { return l.severity == "error"; }))
    return result("skipped", std::nullopt, "结构校验未通过，无法可靠执行答案核验");
  return std::nullopt;
}

// Empties the brackets but keeps the command, so the solver still sees where the blank is. With
// the opener "\paren[", the line "\paren[A] or \paren[B]" becomes "\paren[] or \paren[]".
std::string blank_bracket_value(std::string_view line, std::string_view opener) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = line.find(opener, at);
    if (open == std::string_view::npos) break;
    const std::size_t after = open + opener.size();
    const std::size_t close = line.find(']', after);
    // Without a closing bracket on this line nothing is blanked from here on; the remainder is
    // copied unchanged after the loop.
    if (close == std::string_view::npos) break;
    out.append(line.substr(at, after - at));
    // Resumes at the bracket itself, not after it, so that the next append copies it to the
    // output.
    at = close;
  }
  out.append(line.substr(at));
  return out;
}

// Removes what would give the answer away: solution and analysis blocks, answer and id lines, the
// star on a correct item, and the contents of answer brackets. It works line by line, so a line
// that opens or closes a block is dropped whole, including any other text on it.
std::string blind_question(std::string_view tex) {
  std::vector<std::string> kept;
  bool in_solution = false, in_analysis = false;
  // The bound includes size(), so a trailing line feed yields a last empty line and the join
  // restores it: "a\n" gives "a" and "", which join to "a\n" again. After the last line at becomes
  // size() + 1, which ends the loop.
  for (std::size_t at = 0; at <= tex.size();) {
    const std::size_t nl = tex.find('\n', at);
    std::string_view line = tex.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // A carriage return is dropped only before a line feed, so text with CRLF line ends comes out
    // with plain line feeds.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    at = nl == std::string_view::npos ? tex.size() + 1 : nl + 1;
    const std::string_view look = utf8::trim_start(line);
    if (in_solution) {
      in_solution = !contains(look, "\\end{solution}");
      continue;
    }
    if (in_analysis) {
      in_analysis = !contains(look, "\\fi");
      continue;
    }
    if (look.starts_with("%% answer:") || look.starts_with("%% id:")) continue;
    if (contains(look, "\\begin{solution}")) {
      // A solution that opens and closes on one line must not leave the flag set, or the lines
      // after it would vanish as well.
      in_solution = !contains(look, "\\end{solution}");
      continue;
    }
    // Both marks must stand on the same line; an \iffalse block without the analysis mark is kept
    // in the question.
    if (contains(look, "\\iffalse") && contains(look, "%%ANALYSIS:")) {
      in_analysis = !contains(look, "\\fi");
      continue;
    }
    std::string out(line);
    // Offset 5 is the star in "\item*". Erasing it leaves "\item", so a correct choice looks like
    // the others. Each pass shortens the line, so the loop ends.
    for (std::size_t p = 0; (p = out.find("\\item*", p)) != std::string::npos;) out.erase(p + 5, 1);
    out = blank_bracket_value(out, "\\paren[");
    out = blank_bracket_value(out, "\\fillin*[");
    kept.push_back(std::move(out));
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

// Finds the JSON in a reply that may carry a fence or prose around it. For example, 'Result:
// {"answer":"B"} done' gives '{"answer":"B"}'. The returned view points into reply, so it must not
// outlive that text.
std::optional<std::string_view> reply_json_text(std::string_view reply) {
  std::string_view t = utf8::trim(reply);
  if (t.starts_with("```json")) {
    // Seven is the length of the opening fence with its json tag. The closing fence is optional,
    // so a reply that lacks it can still be read.
    t.remove_prefix(7);
    if (t.ends_with("```")) t.remove_suffix(3);
    return utf8::trim(t);
  }
  // A fence with another tag, or with none, is refused rather than searched for braces.
  if (t.starts_with("```")) return std::nullopt;
  const std::size_t open = t.find('{');
  // Text without an opening brace is passed on whole and left to the strict reader to accept or
  // reject.
  if (open == std::string_view::npos) return t;
  // The last closing brace is used, so nested objects stay complete. A closing brace that stands
  // only before the opening one is no object.
  const std::size_t close = t.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  return t.substr(open, close - open + 1);
}

// Holds either the answer text or a finished "unavailable" verdict. Failed calls, unreadable JSON
// and blank answers all take the second form, so callers can hand the verdict on without knowing
// which step failed.
Solved independent_solve(const fs::path& root, std::string_view question, const Provider& provider,
                         std::string_view model, const std::optional<std::string>& api_key) {
  auto reply = ocr::ai_split::invoke_for_purpose(root, std::nullopt, std::string(kSolvePrompt) + std::string(question),
                                                 provider, model, api_key, kSolveOptions);
  if (!reply) return result("unavailable", std::nullopt, "答案核验调用失败：" + reply.error().display_zh());
  auto read = read_reply<SolverReply>(reply->text);
  if (!read) return result("unavailable", std::nullopt, "答案核验模型返回了无效 JSON");
  if (blank(read->answer)) return result("unavailable", std::nullopt, "答案核验模型没有给出答案");
  // The optional is known to be filled here, because blank() also covers an absent answer.
  return std::move(*read->answer);
}

// Returns a bool when the model decided, otherwise an "unavailable" verdict. Callers must test for
// the verdict first, since std::get<bool> throws when the other alternative is held.
Judged check_equivalence(const fs::path& root, std::string_view question, const Provider& provider,
                         std::string_view model, const std::optional<std::string>& api_key, std::string_view a,
                         std::string_view b) {
  const std::string prompt =
      fmt::format("{}{}\n\n候选答案：{}\n独立解答：{}", kEquivalencePrompt, question, a, b);
  auto reply = ocr::ai_split::invoke_for_purpose(root, std::nullopt, prompt, provider, model, api_key, kSolveOptions);
  if (!reply) return result("unavailable", std::nullopt, "答案等价性判断失败：" + reply.error().display_zh());
  auto read = read_reply<EquivalenceReply>(reply->text);
  if (!read) return result("unavailable", std::nullopt, "答案等价性判断返回了无效 JSON");
  if (!read->equivalent) return result("unavailable", std::nullopt, "答案等价性判断未给出结论");
  return *read->equivalent;
}

// The first provider that has keys and is not the primary wins, so the order of the list is the
// order of preference: built-in kinds first, then the custom names as given. The key lookup is
// passed in, which lets the choice be made without reading stored keys.
std::optional<Provider> select_arbitration_providers_with(const Provider& primary,
                                                          std::span<const std::string> custom_names,
                                                          const std::function<bool(const Provider&)>& has_keys) {
  std::vector<Provider> candidates;
  for (Kind kind : {Kind::OpenAi, Kind::Anthropic, Kind::Gemini, Kind::DeepSeek, Kind::Qwen, Kind::Zhipu,
                    Kind::KimiCn, Kind::KimiIntl, Kind::MiLm, Kind::Ollama, Kind::LmStudio})
    candidates.push_back(Provider::of(kind));
  for (const std::string& name : custom_names) candidates.push_back(Provider::custom(name));
  for (const Provider& p : candidates) {
    // The arbiter must differ from the primary to count as another opinion. The two local kinds
    // are passed over even though they are in the list.
    if (p == primary || p.kind == Kind::Ollama || p.kind == Kind::LmStudio) continue;
    if (has_keys(p)) return p;
  }
  return std::nullopt;
}

std::optional<Provider> select_arbitration_providers(const fs::path& root, const Provider& primary) {
  std::vector<std::string> names;
  for (auto& c : ai::custom_provider::list(root)) names.push_back(std::move(c.name));
  return select_arbitration_providers_with(primary, names, [](const Provider& p) {
    // A provider qualifies only if its pool can be read, exists and holds at least one key.
    auto pool = ai::key::read_key_pool(p);
    return pool && *pool && !(*pool)->empty();
  });
}

// Looks for a model in order: the selected one if the arbiter is the default provider, then the
// first fallback entry with a non-blank model for it, then the provider's recommended one. If the
// settings cannot be loaded, only the last applies.
std::string arbiter_model(const fs::path& root, const Provider& arbiter) {
  // Custom providers get an empty model name here, without a look at the settings.
  if (arbiter.kind == Kind::Custom) return {};
  if (auto settings = ai::consent::load(root)) {
    if (settings->default_provider == arbiter && !blank(settings->selected_model))
      return std::string(utf8::trim(*settings->selected_model));
    for (const auto& fallback : settings->fallback_models)
      if (fallback.provider == arbiter && !utf8::trim(fallback.model).empty())
        return std::string(utf8::trim(fallback.model));
  }
  return std::string(arbiter.recommended_model().value_or(std::string_view()));
}

// Has three outcomes: no provider at all, a provider with an answer, or a provider with a failure
// text. unarbitrated_reason tells the first from the last, so the provider stays set even when the
// solve fails.
ArbiterAnswer arbiter_solve(const fs::path& root, std::string_view question, const Provider& primary) {
  ArbiterAnswer out{.provider = select_arbitration_providers(root, primary), .model = {}, .answer = std::nullopt,
                    .failure = std::nullopt};
  if (!out.provider) return out;
  out.model = arbiter_model(root, *out.provider);
  // No explicit key is passed, because the caller's key belongs to the primary provider, not to
  // the arbiter.
  auto solved = independent_solve(root, question, *out.provider, out.model, std::nullopt);
  if (auto* answer = std::get_if<std::string>(&solved)) out.answer = std::move(*answer);
  else out.failure = std::get<AnswerVerification>(solved).reason;
  return out;
}

// Names the arbiter and its failure only when one was asked and failed; otherwise the reason
// states the disagreement alone.
std::string unarbitrated_reason(std::string_view disagreement, const ArbiterAnswer& arbiter) {
  if (!arbiter.provider || !arbiter.failure) return fmt::format("{}，需人工审核", disagreement);
  return fmt::format("{}，仲裁未执行（{} 未给出解答：{}），需人工审核", disagreement, arbiter.provider->ident(),
                     *arbiter.failure);
}

// Makes answers comparable whatever their order or repetition: the labels B, A, B give "A,B". An
// answer without labels gives an empty string.
std::string normalize_choice_answer(std::string_view answer) {
  std::string_view t = utf8::trim(answer);
  // The size check keeps a lone bracket from counting as both ends, which would make size() - 2
  // wrap around.
  if (t.size() > 1 && t.starts_with('[') && t.ends_with(']')) t = utf8::trim(t.substr(1, t.size() - 2));
  std::vector<std::string> labels;
  for (const std::string& token : candidate::answer_tokens(t)) labels.push_back(candidate::normalize_label(token));
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(labels);
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::string out;
  for (const std::string& l : labels) {
    if (!out.empty()) out += ',';
    out += l;
  }
  return out;
}

// Decides by comparing normalised values and asks the arbiter only on disagreement, so an agreeing
// pair costs no further call. With A from the candidate and B from the solver, an arbiter
// answering A makes the candidate verified, while B marks its answer as doubtful.
AnswerVerification verify_by_normalized_answer(const fs::path& root, std::string_view question,
                                               std::string_view answer, const std::string& solver_answer,
                                               const Normaliser& normalise, const Provider& provider) {
  const std::string primary = normalise(answer).value_or(std::string());
  std::vector<arbitration::Vote> votes{{"primary", primary}, {"verify", normalise(solver_answer).value_or(std::string())}};
  if (votes[0].value == votes[1].value) return result("verified", solver_answer, "独立解答与原答案一致");
  const ArbiterAnswer arbiter = arbiter_solve(root, question, provider);
  if (arbiter.answer)
    if (auto value = normalise(*arbiter.answer)) votes.push_back({"arbiter", std::move(*value)});
  // The votes are moved away here, so the code below reads them from outcome.
  const auto outcome = arbitration::arbitrate(std::move(votes));
  if (outcome.final_value) {
    if (*outcome.final_value == primary) return result("verified", solver_answer, "仲裁多数与原答案一致");
    return result(solver_answer, "仲裁多数与原答案不一致，原答案疑似错误，需人工审核");
  }
  // Three votes without a final value mean that the arbiter took part and settled nothing, so the
  // reason lists every vote. With fewer, the reason explains the missing arbitration instead.
  if (outcome.votes.size() == 3)
    return result(solver_answer,
                  fmt::format("三方仲裁仍无法达成共识，需人工审核（{}）", arbitration::describe_votes(outcome.votes)));
  return result(solver_answer, unarbitrated_reason("独立解答与原答案不一致", arbiter));
}

// Expects both answers to be readable as judge values, which verify_candidate_answer checks before
// calling.
AnswerVerification verify_judge(const fs::path& root, std::string_view question, std::string_view answer,
                                const std::string& solver_answer, const Provider& provider) {
  return verify_by_normalized_answer(root, question, answer, solver_answer, judge_value, provider);
}

// A failure in arbitration is "unavailable", not "mismatch": the arbiter has answered, but its
// comparison with one side is not known.
AnswerVerification arbitration_unavailable(std::string_view against, const AnswerVerification& failed,
                                           const std::string& solver_answer) {
  return result("unavailable", solver_answer, fmt::format("仲裁阶段与{}的等价性判断失败：{}", against, failed.reason));
}

// Free text cannot be compared as strings, since "1/2" and "0.5" may be the same answer, so a
// model judges equivalence. Only a clear "no" brings in the arbiter, whose answer is then compared
// with each side in turn.
AnswerVerification verify_fillin(const fs::path& root, std::string_view question, std::string_view answer,
                                 const std::string& solver_answer, const Provider& provider, std::string_view model,
                                 const std::optional<std::string>& api_key) {
  Judged first = check_equivalence(root, question, provider, model, api_key, answer, solver_answer);
  // An unusable judgement ends here without arbitration, because no disagreement has been
  // established.
  if (auto* failed = std::get_if<AnswerVerification>(&first)) return with_solver(std::move(*failed), solver_answer);
  if (std::get<bool>(first)) return result("verified", solver_answer, "独立解答与原答案语义等价");
  const ArbiterAnswer arbiter = arbiter_solve(root, question, provider);
  if (!arbiter.answer) return result(solver_answer, unarbitrated_reason("独立解答与原答案不等价", arbiter));
  // The arbiter also judges the comparisons with its own answer, using its own model and no
  // explicit key.
  Judged with_answer =
      check_equivalence(root, question, *arbiter.provider, arbiter.model, std::nullopt, answer, *arbiter.answer);
  if (auto* failed = std::get_if<AnswerVerification>(&with_answer))
    return arbitration_unavailable("原答案", *failed, solver_answer);
  Judged with_solver_answer =
      check_equivalence(root, question, *arbiter.provider, arbiter.model, std::nullopt, solver_answer, *arbiter.answer);
  if (auto* failed = std::get_if<AnswerVerification>(&with_solver_answer))
    return arbitration_unavailable("独立解答", *failed, solver_answer);
  // Exactly one agreement settles the matter. If the arbiter matches both sides, it contradicts
  // the earlier verdict that they differ; if it matches neither, there are three answers. Both
  // cases go to the reviewer with all the answers in the reason.
  const bool agrees_answer = std::get<bool>(with_answer), agrees_solver = std::get<bool>(with_solver_answer);
  if (agrees_answer && !agrees_solver) return result("verified", solver_answer, "仲裁与原答案语义一致");
  if (agrees_solver && !agrees_answer)
    return result(solver_answer, "仲裁与独立解答语义一致，原答案疑似错误，需人工审核");
  return result(solver_answer, fmt::format("三方仲裁仍无法达成共识，需人工审核（原答案「{}」，独立解答「{}」，仲裁解答「{}」）",
                                           answer, solver_answer, *arbiter.answer));
}

// Checks, hides the answer, solves, then compares by question type. The solver is given only the
// blinded text; the candidate's answer enters with the comparison.
AnswerVerification verify_candidate_answer(const fs::path& root, const CandidateQuestion& c, const Provider& provider,
                                           std::string_view model, const std::optional<std::string>& api_key) {
  // Must stay ahead of the dereferences of c.answer and c.type below, which it guards.
  if (auto skip = verification_skip_reason(c)) return std::move(*skip);
  const std::string question = blind_question(c.tex);
  Solved solved = independent_solve(root, question, provider, model, api_key);
  if (auto* failed = std::get_if<AnswerVerification>(&solved)) return std::move(*failed);
  const std::string& solver_answer = std::get<std::string>(solved);
  const std::string& answer = *c.answer;
  if (candidate::is_judge_type(*c.type)) {
    // If either answer is not a readable verdict, control leaves the whole chain and reaches
    // verify_fillin, where a model compares the texts instead.
    if (judge_value(answer) && judge_value(solver_answer))
      return verify_judge(root, question, answer, solver_answer, provider);
  } else if (is_choice_type(*c.type)) {
    return verify_by_normalized_answer(root, question, answer, solver_answer, choice_value, provider);
  }
  return verify_fillin(root, question, answer, solver_answer, provider, model, api_key);
}

// Works in three passes: plan every candidate, verify the chosen ones in parallel, then write the
// verdicts back. The candidates are not changed until the parallel pass has returned, so its
// workers only read them.
void verify_candidates_with_remaining_budget(runtime::Runtime* pool, const fs::path& root,
                                             std::span<CandidateQuestion> candidates, const Provider& provider,
                                             std::string_view model, const std::optional<std::string>& api_key,
                                             std::size_t& remaining_budget) {
  // Applies the batch cap and the caller's remaining budget together: with 3 left, at most 3 are
  // verified even if the cap is higher.
  const std::size_t cap = std::min(remaining_budget, kBatchCap);
  std::vector<VerificationPlan> plans;
  std::vector<std::size_t> to_verify;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A skipped candidate takes no place under the cap. With a cap of 2 and candidates good,
    // skipped, good, good, the first and third are verified and the fourth is over budget.
    if (auto skip = verification_skip_reason(candidates[i])) {
      plans.push_back({VerificationPlan::Kind::Skip, std::move(skip)});
    } else if (to_verify.size() < cap) {
      plans.push_back({VerificationPlan::Kind::ToVerify, std::nullopt});
      to_verify.push_back(i);
    } else {
      plans.push_back({VerificationPlan::Kind::OverBudget, std::nullopt});
    }
  }
  auto verified = concurrency::bounded_parallel_map(pool, to_verify.size(), kVerifyBatch, [&](std::size_t k) {
    // k counts the chosen candidates, so to_verify turns it back into a position in the span.
    return verify_candidate_answer(root, candidates[to_verify[k]], provider, model, api_key);
  });
  std::size_t next = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    switch (plans[i].kind) {
      case VerificationPlan::Kind::Skip: candidates[i].answer_verification = std::move(plans[i].skip); break;
      // next follows the order in which to_verify was filled. Both loops walk the candidates
      // upwards, so each result meets the candidate it was computed for.
      case VerificationPlan::Kind::ToVerify: candidates[i].answer_verification = std::move(verified[next++]); break;
      case VerificationPlan::Kind::OverBudget:
        candidates[i].answer_verification = result(
            "skipped", std::nullopt, fmt::format("本批次最多自动核验 {} 道题，超过批次上限，需人工审核", kBatchCap));
        break;
    }
  }
  // The budget is charged for each candidate sent to verification, even if its verdict is
  // "unavailable". The min keeps the unsigned subtraction from wrapping.
  remaining_budget -= std::min(remaining_budget, to_verify.size());
}

}  // namespace lorvix::import::verify
