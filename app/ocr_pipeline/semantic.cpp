/*
 * Turns a page group's raw candidates into ones a reviewer can judge, mostly by adding flags
 * rather than removing questions. The embedding pass collects subject and text per candidate, lets
 * `index::dedup_scan` snapshot, evaluate and apply them, and writes the outcome back by list
 * position, so the candidate order must hold throughout. Shared state is the `IndexState` mutex,
 * taken twice with the network calls in between. The seam functions form a pair: one loads the
 * previous page's keys, the other drops the candidates that match. The low-confidence check works
 * on plain candidates and needs no index.
 */
#include "app/ocr_pipeline/semantic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/ai/consent.hpp"
#include "app/ai/key.hpp"
#include "app/import_ai/check_semantic.hpp"
#include "app/import_model/flags.hpp"
#include "app/logging/log.hpp"
#include "app/ocr/error.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ocr::pipeline::semantic {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ocr::pipeline";
constexpr std::string_view kScanUnavailable = "候选或题库在语义查重期间发生变化、缺少必要输入，结果未采用，需人工审核";

using Kind = ai::types::Provider::Kind;

// Kinds outside the list get false, so a newly added provider is flagged as unavailable until it
// is listed here. Ollama takes that path.
bool embeds(Kind kind) {
  switch (kind) {
    case Kind::OpenAi:
    case Kind::DeepSeek:
    case Kind::Qwen:
    case Kind::Zhipu:
    case Kind::KimiCn:
    case Kind::KimiIntl:
    case Kind::MiLm:
      return true;
    default:
      return false;
  }
}

void add_flag(import::CandidateQuestion& c, std::string_view code, std::string reason, std::string_view severity) {
  c.flags.push_back({std::string(code), std::move(reason), std::string(severity)});
}

using plan::failed;

// Absent, empty and whitespace-only text count alike: a model of "  " is as missing as nullopt.
bool blank(const std::optional<std::string>& s) { return !s || utf8::trim(*s).empty(); }

}  // namespace

// The candidates sit inside a larger struct and are not contiguous, hence a span of one for each.
void add_paged_semantic_flag(std::vector<plan::PreparedPagedCandidate>& candidates, std::string_view reason) {
  for (auto& c : candidates) import::commands::add_semantic_unavailable_flag(std::span(&c.candidate, 1), reason);
}

void apply_paged_semantic_scan(std::vector<plan::PreparedPagedCandidate>& candidates,
                               const index::dedup_scan::SemanticCandidateScan& scan) {
  // The loop indexes four lists, so the shortest sets the limit: with 3 candidates and 2 scan
  // entries n is 2, and the third candidate gets no flag.
  const std::size_t n = std::min({candidates.size(), scan.matches.size(), scan.truncated.size(), scan.unavailable.size()});
  for (std::size_t i = 0; i < n; ++i) {
    auto& c = candidates[i].candidate;
    // The three tests are independent, so one candidate can collect a duplicate, a partial and an
    // unavailable flag, in that order. A score of 0.91234 is shown as 0.912. Flags are appended
    // without looking for earlier ones, so a scan is applied once.
    if (const auto& m = scan.matches[i])
      add_flag(c, kDuplicate, fmt::format("与题库题目 {} 的 embedding 语义相似度为 {:.3f}，请人工确认", m->qid, m->score),
               "warn");
    if (scan.truncated[i])
      add_flag(c, kPartial,
               "同学科题目超过 500 道或 embedding 调用未完整执行，本次语义查重覆盖不完整，请人工确认", "info");
    if (scan.unavailable[i]) add_flag(c, kUnavailable, std::string(kScanUnavailable), "info");
  }
}

Result<void, AppError> enrich_paged_group_semantic_duplicates(const fs::path& root,
                                                              std::vector<plan::PreparedPagedCandidate>& candidates,
                                                              const ai::types::Provider& provider,
                                                              const std::optional<std::string>& key_override,
                                                              IndexState& index_state) {
  if (candidates.empty()) return {};
  std::vector<index::dedup_scan::FragmentInput> pairs;
  for (const auto& c : candidates) pairs.push_back({c.candidate.subject, c.candidate.tex});

  // Flags the whole group and returns success, so the caller carries on with it. Nothing else in
  // this function changes the candidates before the scan is applied at the end.
  const auto unavailable = [&](std::string reason) -> Result<void, AppError> {
    add_paged_semantic_flag(candidates, reason);
    return {};
  };

  // Consent is settled before the key store is read or the index locked.
  auto settings = ai::consent::load(root);
  if (!settings) return unavailable("无法读取 AI 设置，未执行 embedding 语义查重：" + settings.error().text());
  if (!settings->consented) return unavailable("AI 未启用，未执行 embedding 语义查重");
  if (blank(settings->embedding_model)) return unavailable("没有设置向量模型，未做语义查重");
  const std::string model(utf8::trim(*settings->embedding_model));
  if (!embeds(provider.kind))
    return unavailable(fmt::format("当前 provider {} 不支持 embedding，未执行 embedding 语义查重", provider.ident()));
  // A non-blank override wins. A blank one such as " " falls back to the stored key, and the
  // result is tested again because a successful read can still yield nothing usable.
  std::optional<std::string> key = key_override;
  if (blank(key)) {
    auto stored = ai::key::get_key(provider);
    if (!stored) return unavailable("读取 AI key 失败，未执行 embedding 语义查重：" + stored.error().text());
    key = std::move(*stored);
  }
  if (blank(key)) return unavailable("未找到当前 AI provider 的 key，未执行 embedding 语义查重");

  index::dedup_scan::ImportSemanticSnapshot snapshot;
  // Remembers which library the snapshot came from, for the comparison after the embedding calls.
  fs::path scanned_root;
  {
    // A lock that cannot be taken is returned as an error, while an empty index only flags. The
    // braces end the guard's life before the slow calls start.
    auto guard = TRY(sync_util::lock_or_report(index_state));
    if (!guard->has_value()) return unavailable("题库索引尚未就绪，未执行 embedding 语义查重");
    scanned_root = (*guard)->root();
    auto taken = index::dedup_scan::snapshot_import_semantic_sources(**guard, pairs, provider.ident(), model);
    if (!taken) return fail(failed(taken.error().message));
    snapshot = std::move(*taken);
  }

  // The embedding calls: the index stays free for everyone else meanwhile.
  const std::string_view endpoint = utf8::trim(settings->milm_endpoint);
  auto evaluated = index::dedup_scan::evaluate_import_semantic_snapshot(
      std::move(snapshot), provider, model, *key,
      endpoint.empty() ? std::nullopt : std::optional<std::string_view>(endpoint));
  // From here a failed evaluation or apply is an error, and the candidates still carry no flags
  // from this run.
  if (!evaluated) return fail(failed(evaluated.error().message));

  index::dedup_scan::SemanticCandidateScan scan;
  {
    // Nothing from the first guard may be reused, since the index could have been replaced. The
    // comparison is by root path, so the same library reopened in between still passes.
    auto guard = TRY(sync_util::lock_or_report(index_state));
    // Another library loaded meanwhile counts as closed: its index must not
    // receive this library's vectors.
    if (!guard->has_value() || (*guard)->root() != scanned_root)
      return unavailable("题库索引在语义查重期间关闭，结果未采用，需人工审核");
    auto applied = index::dedup_scan::apply_import_semantic_resolution(**guard, std::move(*evaluated), pairs);
    if (!applied) return fail(failed(applied.error().message));
    scan = std::move(*applied);
  }
  apply_paged_semantic_scan(candidates, scan);
  return {};
}

SeamKeySet load_previous_page_seam_keys(const fs::path& root, std::string_view job_id, std::uint32_t first_page) {
  // Besides having no predecessor, page 0 would make the unsigned `first_page - 1` wrap to
  // 4294967295.
  if (first_page == 0) return {};
  auto store = jobs::OcrJobStore::open(root);
  // Both failures return an empty set, with which `dedup_adjacent_group_seam` drops nothing: a
  // repeated question may stay, but none is lost.
  if (!store) {
    log::warn(kLogTarget, "[ocr::pipeline] 打开相邻页 seam checkpoint 失败，保守不复用 key：" + store.error().message());
    return {};
  }
  auto keys = store->completed_page_seam_keys(job_id, first_page - 1);
  if (!keys) {
    log::warn(kLogTarget, "[ocr::pipeline] 读取相邻完成页 seam checkpoint 失败，保守不复用 key：" + keys.error().message());
    return {};
  }
  SeamKeySet out;
  // Trimming only decides whether a key is kept; the key itself is stored unchanged, since the
  // later match is exact.
  for (auto& k : *keys)
    if (!utf8::trim(k).empty()) out.insert(std::move(k));
  return out;
}

void dedup_adjacent_group_seam(std::vector<plan::PreparedPagedCandidate>& candidates, const SeamKeySet& seam_keys) {
  if (seam_keys.empty()) return;
  // A candidate without a seam key cannot be recognised as a repeat and stays. The others keep
  // their order.
  std::erase_if(candidates, [&](const auto& c) { return !c.seam_key.empty() && seam_keys.contains(c.seam_key); });
}

void apply_automatic_semantic_flags(std::vector<import::CandidateQuestion>& candidates, const AiContext& ai) {
  for (auto& c : candidates) {
    const bool model_made = c.source_type == "ocr" || c.source_type == "text-ai";
    const bool lint_error = std::any_of(c.lint.begin(), c.lint.end(), [](const auto& l) { return l.severity == "error"; });
    // Exactly 0.7 is already confident enough. A skipped candidate keeps all its flags, earlier
    // Layer-2 ones included.
    if (!model_made || c.confidence >= 0.7 || lint_error) continue;
    auto flags = import::check_semantic::check_semantic(ai.root, c, ai.provider, ai.model, ai.key);
    // A failed check counts as no flags (it has logged why).
    import::check_semantic::replace_semantic_flags(c, flags ? std::move(*flags) : std::vector<import::Flag>{});
  }
}

}  // namespace lorvix::ocr::pipeline::semantic
