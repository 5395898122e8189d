/*
 * Searches the index for questions that match each candidate, and turns the results of an
 * embedding scan into flags. For the hints, find_duplicates merges hash hits and near duplicates
 * into one ranked list, and fill_local_duplicate_hints then fetches the source texts and replaces
 * the candidate's hits. Errors are handled per candidate, so one failed search does not stop the
 * next. apply_semantic_candidate_scan is independent of that path and only appends flags.
 */
#include "app/import/text/dup_hints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/index/duplicates.hpp"
#include "app/index/fetch.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"

namespace lorvix::import {

namespace {

constexpr std::string_view kLogTarget = "import::stage";
constexpr std::size_t kTopHits = 3;

struct Ranked {
  std::string qid;
  double score = 0;
};

// A missing key, a value with no scalar form and an empty string all give nullopt. find_duplicates
// then skips the near search and relies on the hash alone.
std::optional<std::string> subject_of(std::string_view tex) {
  const MetaParse meta = meta::parse_meta(tex);
  const auto it = meta.map.find("subject");
  if (it == meta.map.end()) return std::nullopt;
  auto subject = it->second.as_scalar_string();
  if (!subject || subject->empty()) return std::nullopt;
  return subject;
}

Result<std::vector<Ranked>, index::Error> find_duplicates(index::Index& idx, std::string_view tex,
                                                          index::NearDuplicateCache& cache) {
  // Keyed by question id, so a question that both searches find takes one place in the ranking,
  // not two.
  std::map<std::string, double> scores;
  const std::string blanked = parser::blank_comments(tex);
  for (const index::ContentHashHit& hit :
       TRY(index::find_by_content_hash(idx, dedup::body_content_hash(tex, blanked), "")))
    scores[hit.qid] = 1.0;
  if (const auto subject = subject_of(tex)) {
    // The body alone: over the blanked META block the sampled terms would
    // fall on white space, and the few left in the body would match too
    // much of a large subject. Blanks count for nothing once normalised, so
    // the comparison is the same as over the whole text.
    const std::size_t body = tex.size() - parser::content_after_meta(tex).size();
    // The offset is measured in tex but applied to blanked, so this needs blank_comments to keep
    // every byte position. With 200 bytes of text and 150 after the META block, body is 50.
    const std::string_view blanked_body = std::string_view(blanked).substr(body);
    for (const index::NearDuplicate& near :
         TRY(index::find_duplicates_for(idx, *subject, blanked_body, "", &cache))) {
      // try_emplace leaves an existing score alone, so the higher one must be chosen by hand: a
      // hash hit of 1.0 that is also near at 0.8 stays at 1.0.
      auto [it, fresh] = scores.try_emplace(near.qid, near.score);
      if (!fresh) it->second = std::max(it->second, near.score);
    }
  }
  std::vector<Ranked> ranked;
  for (auto& [qid, score] : scores) ranked.push_back({qid, score});
  // `scores` is ordered by id, so a stable sort by score keeps ties in id order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  // Cut only after sorting, so the weakest go: of 1.0, 0.9, 0.8 and 0.76 the last is dropped.
  if (ranked.size() > kTopHits) ranked.resize(kTopHits);
  return ranked;
}

}  // namespace

void fill_local_duplicate_hints(index::Index* idx, std::span<CandidateQuestion> candidates,
                                index::NearDuplicateCache* cache) {
  if (idx == nullptr) return;
  // The candidates of one import mostly draw the same library rows.
  index::NearDuplicateCache own;
  for (CandidateQuestion& c : candidates) {
    // Without a cache from the caller, the local one is shared by the candidates of this call and
    // ends with it.
    auto ranked = find_duplicates(*idx, c.tex, cache != nullptr ? *cache : own);
    if (!ranked) {
      log::warn(kLogTarget, "[import stage] 候选查重失败：" + ranked.error().message);
      continue;
    }
    if (ranked->empty()) continue;
    std::vector<std::string> ids;
    for (const Ranked& r : *ranked) ids.push_back(r.qid);
    // Looked up by id below, so the order in which the rows come back does not matter and the
    // ranking is kept.
    std::map<std::string, std::string> texts;
    if (auto raws = idx->get(ids)) {
      for (index::browse::QuestionRaw& q : *raws) texts.emplace(std::move(q.qid), std::move(q.raw));
    } else {
      // Not fatal for the candidate: its hits are still recorded, with empty source texts.
      log::warn(kLogTarget, "[import stage] 读取疑似重复题原文失败：" + raws.error().message);
    }
    // Cleared only here, past the failure and no-hit exits, so old hits give way only to new ones.
    // At least one hit exists from here on, which front() below requires.
    c.duplicates.clear();
    for (const Ranked& r : *ranked) {
      const auto it = texts.find(r.qid);
      c.duplicates.push_back(DuplicateHit{.qid = r.qid,
                                          .similarity = r.score,
                                          .source = "local",
                                          .raw = it == texts.end() ? std::string() : it->second});
    }
    c.dup_hint = DupHint{.qid = ranked->front().qid, .similarity = ranked->front().score};
  }
}

void apply_semantic_candidate_scan(std::span<CandidateQuestion> candidates,
                                   index::dedup_scan::SemanticCandidateScan scan) {
  const std::size_t n =
      std::min({candidates.size(), scan.matches.size(), scan.truncated.size(), scan.unavailable.size()});
  // The three checks do not exclude each other: one candidate can get all three flags, appended in
  // this order after those it already has.
  for (std::size_t i = 0; i < n; ++i) {
    CandidateQuestion& c = candidates[i];
    if (const auto& match = scan.matches[i]) {
      c.flags.push_back(Flag{
          .code = "SEMANTIC_DUPLICATE",
          .reason = fmt::format("与题库题目 {} 的 embedding 语义相似度为 {:.3f}，请人工确认", match->qid, match->score),
          .severity = "warn"});
    }
    if (scan.truncated[i]) {
      c.flags.push_back(Flag{.code = "SEMANTIC_DEDUP_PARTIAL",
                             .reason = "同学科题目超过 500 道，本次 embedding 语义查重仅覆盖前 500 道，请人工确认",
                             .severity = "info"});
    }
    if (scan.unavailable[i]) {
      c.flags.push_back(Flag{.code = "SEMANTIC_DEDUP_UNAVAILABLE",
                             .reason = "候选缺少可用于 embedding 语义查重的学科或正文，需人工审核",
                             .severity = "info"});
    }
  }
}

}  // namespace lorvix::import
