/*
 * Looks for staged candidates that resemble library questions in meaning, by way of embeddings,
 * and records the outcome as flags on the candidates. Both batch functions first pass through the
 * same settings check, and any obstacle there or later becomes an "unavailable" flag with its
 * reason, so an import goes on without the scan. One batch function locks the index itself, in two
 * short stretches around the embedding work; the other runs on an index its caller supplies. The
 * check of a single stored candidate differs: it returns errors and saves its result.
 */
#include "app/import_stage/semantic.hpp"

#include <variant>
#include <vector>

#include "app/ai/consent.hpp"
#include "app/ai/key.hpp"
#include "app/import/text/dup_hints.hpp"
#include "app/import_ai/check_semantic.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/flags.hpp"
#include "app/import_model/store.hpp"
#include "app/index/dedup_scan.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/error.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::commands {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import";
constexpr std::string_view kIndexNotReady = "题库索引尚未就绪，未执行 embedding 语义查重";
constexpr std::string_view kClosedMeanwhile = "题库索引在语义查重期间关闭，结果未采用，需人工审核";

using ai::types::Provider;
using utf8::trim;

// A list of the kinds that are accepted. A kind added to the enum falls to the default and is
// refused, with a flag saying so, until it is listed here.
bool can_embed(const Provider& p) {
  using K = Provider::Kind;
  switch (p.kind) {
    case K::OpenAi:
    case K::DeepSeek:
    case K::Qwen:
    case K::Zhipu:
    case K::KimiCn:
    case K::KimiIntl:
    case K::MiLm:
      return true;
    default:
      return false;
  }
}

// What the embedding requests go out with, once every setting allows them.
struct Ready {
  std::string model;
  std::string key;
  std::optional<std::string> endpoint;
};

// The settings, consent, model, provider and key, in this order; the first
// that is missing is the reason the scan does not run.
std::variant<Ready, std::string> scan_settings(const fs::path& root, const AiContext& ai) {
  // The string alternative of the result is the message for the user. No index work is done before
  // this check passes, so missing consent stops a scan before any text is handed on.
  auto settings = ai::consent::load(root);
  if (!settings) return "无法读取 AI 设置，未执行 embedding 语义查重：" + settings.error().text();
  if (!settings->consented) return std::string("AI 未启用，未执行 embedding 语义查重");
  // Trimmed first, so a model name of blanks counts as not set.
  const std::string model(trim(settings->embedding_model.value_or("")));
  if (model.empty()) return std::string("没有设置向量模型，未做语义查重");
  if (!can_embed(ai.provider)) return "当前 provider " + ai.provider.ident() + " 不支持 embedding，未执行语义查重";
  std::string key;
  // A key passed by the caller takes precedence over the stored one. Trimming only decides whether
  // there is a key at all; a blank one leads to the key store, and the chosen key is kept as it
  // was given.
  if (ai.api_key && !trim(*ai.api_key).empty()) {
    key = *ai.api_key;
  } else {
    auto stored = ai::key::get_key(ai.provider);
    if (!stored) return "读取 AI key 失败，未执行 embedding 语义查重：" + stored.error().text();
    // A store that could be read but holds no key gets its own message, apart from the read
    // failure above.
    if (!*stored || trim(**stored).empty()) return std::string("未找到当前 AI provider 的 key，未执行 embedding 语义查重");
    key = **stored;
  }
  const std::string endpoint(trim(settings->milm_endpoint));
  return Ready{model, key, endpoint.empty() ? std::nullopt : std::optional(endpoint)};
}

// One fragment per candidate in the same order, so position i stands for the same question in both
// lists.
std::vector<index::dedup_scan::FragmentInput> fragments_of(std::span<const CandidateQuestion> candidates) {
  std::vector<index::dedup_scan::FragmentInput> out;
  out.reserve(candidates.size());
  for (const CandidateQuestion& c : candidates) out.push_back({c.subject, c.tex});
  return out;
}

// Gives a command error as its code and detail, for example "E-CMD-LOCK: " followed by the reason,
// and falls back to the general text for other kinds.
std::string lock_text(const AppError& e) {
  const auto* cmd = e.as<error::Command>();
  return cmd ? cmd->code + ": " + cmd->detail : e.to_string();
}

}  // namespace

// Works in three steps: copy what is needed under the lock, evaluate it with the lock released,
// then lock again to apply the result. The slow middle step therefore does not hold up others who
// need the index.
void fill_semantic_duplicate_flags_nonblocking(const fs::path& root, SearchState& search,
                                               std::span<CandidateQuestion> candidates, const AiContext& ai) {
  if (candidates.empty()) return;
  auto settings = scan_settings(root, ai);
  if (auto* why = std::get_if<std::string>(&settings)) return add_semantic_unavailable_flag(candidates, *why);
  const Ready& ready = std::get<Ready>(settings);
  const auto fragments = fragments_of(candidates);

  // Remembers which library the snapshot came from, for the comparison after the second lock.
  fs::path scanned_root;
  // A placeholder error, overwritten inside the block. Declared out here so that the result
  // outlives the guard and is examined after the lock is released.
  Result<index::dedup_scan::ImportSemanticSnapshot, index::Error> snapshot = fail(index::Error::text(""));
  {
    auto guard = sync_util::lock_or_report(search.index);
    if (!guard) return add_semantic_unavailable_flag(candidates, lock_text(guard.error()));
    if (!(*guard)->has_value()) return add_semantic_unavailable_flag(candidates, kIndexNotReady);
    index::Index& idx = ***guard;
    scanned_root = idx.root();
    snapshot = index::dedup_scan::snapshot_import_semantic_sources(idx, fragments, ai.provider.ident(), ready.model);
  }
  if (!snapshot)
    return add_semantic_unavailable_flag(candidates, "创建语义查重快照失败：" + snapshot.error().message);

  // Runs without the lock, so from here on the index may be closed or exchanged; nothing may refer
  // to idx past the block above.
  auto evaluated = index::dedup_scan::evaluate_import_semantic_snapshot(
      std::move(*snapshot), ai.provider, ready.model, ready.key,
      ready.endpoint ? std::optional<std::string_view>(*ready.endpoint) : std::nullopt);
  if (!evaluated)
    return add_semantic_unavailable_flag(candidates, "embedding 语义查重失败，需人工审核：" + evaluated.error().message);

  Result<index::dedup_scan::SemanticCandidateScan, index::Error> applied = fail(index::Error::text(""));
  {
    auto guard = sync_util::lock_or_report(search.index);
    if (!guard) return add_semantic_unavailable_flag(candidates, lock_text(guard.error()));
    // Another library loaded meanwhile counts as closed: its index must not
    // receive this library's vectors.
    if (!(*guard)->has_value() || (***guard).root() != scanned_root)
      return add_semantic_unavailable_flag(candidates, kClosedMeanwhile);
    // Takes the same fragments the snapshot was made from, which still match the candidates
    // because neither list has changed in between.
    applied = index::dedup_scan::apply_import_semantic_resolution(***guard, std::move(*evaluated), fragments);
  }
  if (!applied)
    return add_semantic_unavailable_flag(candidates, "应用语义查重结果失败，需人工审核：" + applied.error().message);
  apply_semantic_candidate_scan(candidates, std::move(*applied));
}

// Takes no lock: the caller must keep the index valid and guarded for the whole scan, embedding
// requests included. A null pointer means no library is loaded and ends in a flag.
void fill_semantic_duplicate_flags_on_index(const fs::path& root, index::Index* idx,
                                            std::span<CandidateQuestion> candidates, const AiContext& ai) {
  if (candidates.empty()) return;
  if (!idx) return add_semantic_unavailable_flag(candidates, kIndexNotReady);
  auto settings = scan_settings(root, ai);
  if (auto* why = std::get_if<std::string>(&settings)) return add_semantic_unavailable_flag(candidates, *why);
  const Ready& ready = std::get<Ready>(settings);
  auto scan = index::dedup_scan::find_semantic_duplicates_for_fragments(
      *idx, fragments_of(candidates), ai.provider, ready.model, ready.key,
      ready.endpoint ? std::optional<std::string_view>(*ready.endpoint) : std::nullopt);
  if (!scan) {
    log::warn(kLogTarget, "[import semantic dedup] 候选语义查重失败：" + scan.error().message);
    return add_semantic_unavailable_flag(candidates, "embedding 语义查重失败，需人工审核：" + scan.error().message);
  }
  apply_semantic_candidate_scan(candidates, std::move(*scan));
}

Result<CandidateQuestion, AppError> check_semantic_candidate(const fs::path& root, std::string_view item_id,
                                                             const ai::types::Provider& provider,
                                                             std::string_view model,
                                                             const std::optional<std::string>& api_key) {
  auto candidate = store::load_candidate(root, item_id);
  if (!candidate) return fail(store::to_app_error(std::move(candidate).error()));
  // Comes before any change to the candidate, so a failed check leaves the stored flags as they
  // were.
  auto flags = check_semantic::check_semantic(root, *candidate, provider, model, api_key);
  if (!flags) return fail(ocr::error::to_app_error(std::move(flags).error()));
  // Has to run before the new flags are appended, so that it acts on the earlier ones alone.
  replace_layer2_flags(candidate->flags);
  candidate->flags.insert(candidate->flags.end(), flags->begin(), flags->end());
  candidate->updated_at = now_rfc3339();
  // The updated candidate is returned only once it is on disk; if saving fails, the caller gets
  // the error and not the new flags.
  if (auto saved = store::save_candidate(root, *candidate); !saved)
    return fail(store::to_app_error(std::move(saved).error()));
  return std::move(*candidate);
}

}  // namespace lorvix::import::commands
