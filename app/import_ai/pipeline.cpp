// The pipeline's steps in their fixed order; the candidate pass and the
// verification run four candidates at a time.
#include "app/import_ai/pipeline.hpp"

#include <algorithm>
#include <atomic>

#include "app/base/bounded_parallel_map.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/text/answer_pairing.hpp"
#include "app/import/text/candidate.hpp"
#include "app/import/text/quality.hpp"
#include "app/import_ai/check_semantic.hpp"
#include "app/import_ai/verify.hpp"
#include "app/storage/library.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::ai_split {

namespace {

// Takes a text to finished candidates in one pass and returns early when the text is blank, the
// split fails or it yields nothing. Split results become candidates one after the other, because
// answer pairing shares state between questions; only then are they enriched in parallel, and
// verification works on the finished list. Window sources and candidates are filled at different
// steps but both follow the split's order, so index i means the same question in both.
void report(const ProgressFn& progress, std::string_view stage) {
  if (progress) progress(stage);
}

}  // namespace

std::size_t window_limit_for(const ai::types::Provider& provider, std::string_view model) {
  return is_command_code_mimo_v2_5(provider, model) ? 80 : kDefaultWindowLimit;
}

bool needs_semantic_check(const CandidateQuestion& c) {
  // The bound is strict: 0.69 is checked, 0.7 is not. A lint warning does not stop the check, only
  // severity "error" does.
  return (c.source_type == "ocr" || c.source_type == "text-ai") && c.confidence < 0.7 &&
         std::ranges::none_of(c.lint, [](const LintItem& l) { return l.severity == "error"; });
}

CandidateQuestion enrich_candidate(CandidateQuestion candidate, const std::optional<TikzRenderDirs>& tikz,
                                   const fs::path& root, const ai::types::Provider& provider, std::string_view model,
                                   const std::optional<std::string>& api_key) {
  // Figures come first, so the semantic check reads the candidate that the figure step returned.
  if (tikz) candidate = enrich_candidate_with_tikz(std::move(candidate), *tikz, root, provider, model, api_key);
  if (needs_semantic_check(candidate)) {
    auto flags = check_semantic::check_semantic(root, candidate, provider, model, api_key);
    // Runs after a failed check too, with an empty list, so results of an earlier check do not
    // stay on the candidate.
    check_semantic::replace_semantic_flags(candidate, flags ? std::move(*flags) : std::vector<Flag>{});
  }
  return candidate;
}

Result<StructuredCandidates, SplitError> structure_text_to_candidates_with_warning_mode(
    runtime::Runtime* pool, const fs::path& root, std::string_view text, std::string_view source_ref,
    const ai::types::Provider& provider, std::string_view model, const std::optional<std::string>& api_key,
    bool count_warnings_off, bool skip_cleaning, const std::optional<TikzRenderDirs>& tikz,
    const ProgressFn& progress) {
  report(progress, "cleaning");
  const std::string cleaned = skip_cleaning ? std::string(text) : quality::clean_import_text(text);
  if (utf8::trim(cleaned).empty()) return fail(SplitError{.kind = SplitError::Kind::EmptyText});

  // A library that cannot be read does not end the import: the subject becomes the placeholder and
  // `!library` tells the candidate builder so.
  const auto library = library::read_library(root);
  const std::string subject = library ? library->subject : std::string(kSubjectPlaceholder);

  std::atomic<std::uint32_t> extra_calls{0};
  std::vector<SplitWithWarning> split =
      TRY(split_content_windowed_with_limit(pool, root, cleaned, provider, model, api_key, count_warnings_off,
                                            window_limit_for(provider, model), progress, extra_calls));
  if (split.empty()) return fail(SplitError{.kind = SplitError::Kind::NoQuestions});

  StructuredCandidates out;
  out.window_sources.reserve(split.size());
  for (const SplitWithWarning& s : split)
    out.window_sources.push_back(CandidateWindowSource{.images = s.result.images, .window_index = s.window_index});

  report(progress, "validating");
  // The key is built from the whole cleaned text, not per window, so a question can be paired with
  // an answer that stands in another window.
  const answer_pairing::SourceText sources[] = {{cleaned, 0}};
  const auto key = answer_pairing::AnswerKey::build(sources);
  // One record for all questions: what one pairing notes here is seen by the next, so the loop
  // below has to stay sequential and in split order.
  answer_pairing::UsedEntries used;
  std::vector<CandidateQuestion> built;
  built.reserve(split.size());
  for (SplitWithWarning& s : split) {
    // Pairing works on the split result, before a candidate exists; its outcome is kept aside and
    // attached once the candidate is built.
    auto pairing = key.apply_in(used, s.result, 0, 0, 0);
    auto candidate = candidate::candidate_from_split(s.result, "text-ai", source_ref, subject, !library,
                                                     std::move(s.warning), {})
                         .candidate;
    (void)std::move(pairing).attach_to(candidate);
    built.push_back(std::move(candidate));
  }

  out.candidates = concurrency::bounded_parallel_map_owned(
      pool, std::move(built), kParallelBatch, [&](CandidateQuestion c) {
        return enrich_candidate(std::move(c), tikz, root, provider, model, api_key);
      });

  report(progress, "verifying");
  // One budget for all candidates of this call, not one for each; the next call starts again with
  // the full amount.
  std::size_t budget = kVerifyBudget;
  verify::verify_candidates_with_remaining_budget(pool, root, out.candidates, provider, model, api_key, budget);
  return out;
}

Result<StructuredCandidates, SplitError> structure_text_to_candidates_for_resplit_with_tikz(
    runtime::Runtime* pool, const fs::path& root, std::string_view text, std::string_view source_ref,
    const ai::types::Provider& provider, std::string_view model, const std::optional<std::string>& api_key,
    const std::optional<TikzRenderDirs>& tikz) {
  // The two `true` are count_warnings_off and skip_cleaning, in that order. A blank text still
  // fails with EmptyText here.
  return structure_text_to_candidates_with_warning_mode(pool, root, text, source_ref, provider, model, api_key, true,
                                                        true, tikz, ProgressFn{});
}

}  // namespace lorvix::import::ai_split
