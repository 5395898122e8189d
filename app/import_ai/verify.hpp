// Answer verification: the answer of every objective candidate is checked by
// a model that solves the question again without seeing it; a disagreement
// goes to a second provider. Advisory only: the answer is never changed, and
// every failed call becomes the status "unavailable".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/ai/types.hpp"
#include "app/base/runtime.hpp"
#include "app/import_model/candidate.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::verify {

namespace fs = std::filesystem;
using ai::types::Provider;

inline constexpr std::size_t kBatchCap = 50;
inline constexpr std::size_t kVerifyBatch = 4;  // verifications at once
inline constexpr double kMinConfidence = 0.92;

AnswerVerification result(std::string_view status, std::optional<std::string> verifier_answer,
                          std::string_view reason);
// Always "mismatch".
AnswerVerification result(std::optional<std::string> verifier_answer, std::string reason);

struct VerificationPlan {
  enum class Kind : std::uint8_t { Skip, ToVerify, OverBudget };
  Kind kind = Kind::ToVerify;
  std::optional<AnswerVerification> skip;  // Skip only
};

// Only `answer` is read; null as absent.
struct SolverReply {
  std::optional<std::string> answer;
};
// Only `equivalent` is read; null as absent.
struct EquivalenceReply {
  std::optional<bool> equivalent;
};
Result<void> read_value(const json_strict::Value& v, SolverReply& out);
Result<void> read_value(const json_strict::Value& v, EquivalenceReply& out);

// "选" in the type, or "choice" in its ASCII lower case.
bool is_choice_type(std::string_view type);

// Low confidence, no objective type, no answer, a lint error: in this order.
std::optional<AnswerVerification> verification_skip_reason(const CandidateQuestion& candidate);

// After every `opener` the text up to the next "]" removed; an opener
// without a "]" after it stays as it is.
std::string blank_bracket_value(std::string_view line, std::string_view opener);

// The candidate's text without id and answer lines, solution, analysis and
// the marks of the correct answer.
std::string blind_question(std::string_view tex);

// The JSON text of a reply (a fence tagged json stripped, else the span of
// its braces, else the whole); none for a bare fence or braces out of order.
std::optional<std::string_view> reply_json_text(std::string_view reply);

// The solver's answer (as given, untrimmed), or the finished "unavailable".
using Solved = std::variant<std::string, AnswerVerification>;
Solved independent_solve(const fs::path& library_root, std::string_view question, const Provider& provider,
                         std::string_view model, const std::optional<std::string>& api_key);

// Equivalent or not, or the finished "unavailable".
using Judged = std::variant<bool, AnswerVerification>;
Judged check_equivalence(const fs::path& library_root, std::string_view question, const Provider& provider,
                         std::string_view model, const std::optional<std::string>& api_key, std::string_view a,
                         std::string_view b);

// The first of the eleven built-in kinds, then the library's custom
// providers, that is not the primary, not a local server and has a key.
std::optional<Provider> select_arbitration_providers_with(const Provider& primary,
                                                          std::span<const std::string> custom_names,
                                                          const std::function<bool(const Provider&)>& has_keys);
std::optional<Provider> select_arbitration_providers(const fs::path& library_root, const Provider& primary);

// The arbiter's own model, never the run's (a model name one provider knows
// another refuses, after a paid call): the library's selected model when the
// arbiter is its default provider, else the user's first fallback model of
// that provider, else the provider's recommended model. Empty for a custom
// provider, whose call sends its entry's model.
std::string arbiter_model(const fs::path& library_root, const Provider& arbiter);

struct ArbiterAnswer {
  std::optional<Provider> provider;
  std::string model;                   // the model the arbiter was asked with
  std::optional<std::string> answer;   // none when no provider or its solve failed
  std::optional<std::string> failure;  // why the chosen arbiter gave no answer
};
// With no key of the caller's and the arbiter's own model.
ArbiterAnswer arbiter_solve(const fs::path& library_root, std::string_view question, const Provider& primary);

// The reason of a disagreement that no arbiter settled: `disagreement`
// alone when no provider was left to ask, else with why the arbitration did
// not run, so that a failed call never reads like a second opinion.
std::string unarbitrated_reason(std::string_view disagreement, const ArbiterAnswer& arbiter);

// The judge and choice paths: both answers normalised, the arbiter on a disagreement.
using Normaliser = std::function<std::optional<std::string>(std::string_view)>;
AnswerVerification verify_by_normalized_answer(const fs::path& library_root, std::string_view question,
                                               std::string_view answer, const std::string& solver_answer,
                                               const Normaliser& normalise, const Provider& provider);
AnswerVerification verify_judge(const fs::path& library_root, std::string_view question, std::string_view answer,
                                const std::string& solver_answer, const Provider& provider);
// The semantic path: equivalence checks instead of normalised values.
AnswerVerification verify_fillin(const fs::path& library_root, std::string_view question, std::string_view answer,
                                 const std::string& solver_answer, const Provider& provider, std::string_view model,
                                 const std::optional<std::string>& api_key);
AnswerVerification arbitration_unavailable(std::string_view against, const AnswerVerification& failed,
                                           const std::string& solver_answer);

// Sorted labels joined by ",": [A, C], C、A and a,c all give A,C.
std::string normalize_choice_answer(std::string_view answer);

AnswerVerification verify_candidate_answer(const fs::path& library_root, const CandidateQuestion& candidate,
                                           const Provider& provider, std::string_view model,
                                           const std::optional<std::string>& api_key);

// Every candidate gets its verification: at most min(budget, 50) are
// verified, four at a time; the budget goes down by that number.
void verify_candidates_with_remaining_budget(runtime::Runtime* pool, const fs::path& library_root,
                                             std::span<CandidateQuestion> candidates, const Provider& provider,
                                             std::string_view model, const std::optional<std::string>& api_key,
                                             std::size_t& remaining_budget);

}  // namespace lorvix::import::verify
