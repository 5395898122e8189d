// Handout plan rules. Blocks are checked one by one even when the block count
// is already out of range, so the teacher sees every problem in one pass.
#include "core/handout_plan.hpp"

#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/debug_text.hpp"
#include "core/base/utf8.hpp"
#include "core/exam_plan.hpp"

namespace lorvix::handout_plan {
namespace {

// Turns a handout wire record into a checked plan, or into one error holding the failures found.
// try_from refuses a wrong document kind at once, then moves the fields over and runs validate,
// which walks the blocks once in order. The set of question IDs and the reference count live for
// that whole walk, so validate_qid finds repeats between blocks as well as within one.
constexpr std::string_view kParse = "[E_CMD_PARSE] ";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Moving past the inserted text keeps a replacement from being searched again. from must not be
  // empty: an empty search matches everywhere and the loop would not end.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

void validate_text(std::string_view field, std::string_view text, bool required, std::size_t max_chars,
                   std::vector<std::string>& failures) {
  if (text.find('\0') != std::string_view::npos) failures.push_back(fmt::format("{}{} 不能包含 NUL", kParse, field));
  const bool too_long = utf8::count_scalars(text) > max_chars;
  // Length is counted in scalars on the untrimmed text, while a required text of blanks alone
  // counts as empty. Both cases share one message; a NUL adds its own.
  if (too_long || (required && utf8::trim(text).empty())) {
    failures.push_back(fmt::format("{}{} {}且最多 {} 字符", kParse, field, required ? "必须非空" : "", max_chars));
  }
}

void validate_qid(std::string_view qid, std::unordered_set<std::string>& seen, std::uint32_t& references,
                  std::vector<std::string>& failures) {
  if (!exam_plan::is_valid_id(qid)) {
    failures.push_back(fmt::format("{}handout qid {} 非法字符集", kParse, debug_text::quoted(qid)));
  }
  // IDs with bad characters are recorded too, so using one twice gives both messages.
  if (!seen.emplace(qid).second) {
    failures.push_back(fmt::format("{}handout qid {} 重复引用", kParse, debug_text::quoted(qid)));
  }
  // Repeated and malformed IDs count as well. Stopping at the maximum keeps the counter from
  // wrapping to 0 and slipping under the limit.
  if (references < std::numeric_limits<std::uint32_t>::max()) ++references;
}

Result<HandoutPlan, exam::PlanError> HandoutPlan::try_from(handout::HandoutPlanWire wire) {
  using exam::PlanError;
  // Has to be checked here, since the kind is not carried into the plan that validate sees.
  if (wire.document_kind != "handout") {
    return fail(PlanError{{}, PlanError::Kind::invalid_kind, fmt::format("documentKind {} 无效，讲义命令仅接受 handout",
                                                                      debug_text::quoted(wire.document_kind))});
  }
  HandoutPlan plan{
      .title = std::move(wire.title),
      .subject = std::move(wire.subject),
      .blocks = std::move(wire.blocks),
      .document_id = std::move(wire.document_id),
      .answer_display = wire.answer_display,
      .show_source = wire.show_source,
      .show_difficulty = wire.show_difficulty,
  };
  const std::vector<std::string> failures = plan.validate();
  // Each failure already begins with the code, and PlanError::text() puts it in front once more.
  if (!failures.empty()) return fail(PlanError{{}, PlanError::Kind::broken_rules, fmt::format("{}", fmt::join(failures, "; "))});
  return plan;
}

std::vector<std::string> HandoutPlan::validate() const {
  std::vector<std::string> out;
  validate_text("title", title, true, kMaxTitleChars, out);
  validate_text("subject", subject, true, kMaxSubjectChars, out);
  if (document_id) {
    if (auto ok = exam_plan::validate_id(*document_id); !ok) {
      // validate_id words its message for exams, so the field name in it is swapped.
      out.push_back(replace_all(ok.error().text(), "exam_id", "document_id"));
    }
  }
  if (blocks.empty() || blocks.size() > kMaxBlocks) {
    out.push_back(fmt::format("{}handout.blocks 数量必须在 1..={} 之间", kParse, kMaxBlocks));
  }

  std::unordered_set<std::string> seen;
  std::uint32_t references = 0;
  std::size_t covers = 0;
  for (std::size_t position = 0; position < blocks.size(); ++position) {
    const HandoutBlock& block = blocks[position];
    if (const auto* cover = std::get_if<handout::CoverBlock>(&block)) {
      // Covers at positions 0 and 1 give two messages: this one for the second, and the one after
      // the loop for having more than one.
      if (position != 0) out.push_back(fmt::format("{}cover 只能作为第一块", kParse));
      ++covers;
      if (cover->subtitle) validate_text("cover.subtitle", *cover->subtitle, false, kMaxBlockTextChars, out);
    } else if (const auto* heading = std::get_if<handout::HeadingBlock>(&block)) {
      validate_text("heading.text", heading->text, true, kMaxBlockTextChars, out);
      if (heading->level != 1 && heading->level != 2) {
        out.push_back(fmt::format("{}heading.level 必须为 1 或 2，实际为 {}", kParse, heading->level));
      }
    } else if (const auto* summary = std::get_if<handout::KnowledgeSummaryBlock>(&block)) {
      validate_text("knowledgeSummary.text", summary->text, true, kMaxBlockTextChars, out);
    } else if (const auto* example = std::get_if<handout::ExampleBlock>(&block)) {
      validate_qid(example->qid, seen, references, out);
      if (example->variation_qids.size() > kMaxVariationQids) {
        out.push_back(fmt::format("{}example.variationQids 最多 {} 题", kParse, kMaxVariationQids));
      }
      // Variations are checked even beyond the limit, and one equal to the example's own qid is a
      // repeat, since that was entered first.
      for (const std::string& qid : example->variation_qids) validate_qid(qid, seen, references, out);
    } else if (const auto* practice = std::get_if<handout::PracticeBlock>(&block)) {
      if (practice->qids.empty() || practice->qids.size() > kMaxPracticeQids) {
        out.push_back(fmt::format("{}practice.qids 数量必须在 1..={} 之间", kParse, kMaxPracticeQids));
      }
      for (const std::string& qid : practice->qids) validate_qid(qid, seen, references, out);
    } else if (position == 0) {
      // Reached by a block of none of the types above. A new block type needs its own branch, or
      // it would pass unchecked except at position 0, where the message would speak of a page
      // break.
      out.push_back(fmt::format("{}pageBreak 不能作为第一块", kParse));
    }
  }
  if (covers > 1) out.push_back(fmt::format("{}handout 最多包含一个 cover 块", kParse));
  if (references > kMaxQuestionRefs) {
    out.push_back(fmt::format("{}handout 引用题目总数不能超过 {}", kParse, kMaxQuestionRefs));
  }
  return out;
}

}  // namespace lorvix::handout_plan
