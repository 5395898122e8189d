// Readers and writer of the handout plan wire form. A block is read like an
// internally tagged enumeration: `kind` may stand anywhere in the object and
// selects which further keys are read; other keys are skipped.
#include "core/handout_wire.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace lorvix::handout {
namespace {

constexpr std::array<std::string_view, 6> kKinds = {"cover", "heading", "knowledgeSummary",
                                                    "example", "practice", "pageBreak"};

json_strict::ReadResult<> read_display(const json_strict::Value& v, HandoutAnswerDisplayWire& out) {
  return json_strict::read_enum(v, out,
                                {{"hidden", HandoutAnswerDisplayWire::hidden},
                                 {"inline", HandoutAnswerDisplayWire::inline_},
                                 {"appendix", HandoutAnswerDisplayWire::appendix}});
}

std::string_view display_name(HandoutAnswerDisplayWire d) {
  switch (d) {
    case HandoutAnswerDisplayWire::hidden: return "hidden";
    case HandoutAnswerDisplayWire::inline_: return "inline";
    case HandoutAnswerDisplayWire::appendix: return "appendix";
  }
  return "hidden";
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, HandoutBlockWire& out) {
  if (!v.get().is_object()) return fail(v.invalid_type("internally tagged enum HandoutBlockWire"));
  std::optional<std::size_t> kind;
  for (const auto& m : v.members()) {
    if (m.key != "kind") continue;
    if (kind) return fail(m.key_error("duplicate field `kind`", json_strict::Error::Kind::duplicate_field));
    if (!m.value.get().is_string()) return fail(m.value.invalid_type("variant identifier"));
    const auto& name = m.value.get().get_ref<const std::string&>();
    const auto it = std::find(kKinds.begin(), kKinds.end(), name);
    if (it == kKinds.end()) {
      return fail(m.value.error(
          json_strict::detail::unknown_variant(name, std::vector<std::string_view>(kKinds.begin(), kKinds.end())),
          json_strict::Error::Kind::unknown_variant));
    }
    kind = static_cast<std::size_t>(it - kKinds.begin());
  }
  if (!kind) return fail(v.error("missing field `kind`", json_strict::Error::Kind::missing_field));

  json_strict::ObjectReader r(v, "internally tagged enum HandoutBlockWire");
  switch (*kind) {
    case 0: {
      auto& b = out.emplace<CoverBlock>();
      r.optional("subtitle", b.subtitle);
      break;
    }
    case 1: {
      auto& b = out.emplace<HeadingBlock>();
      r.required("level", b.level);
      r.required("text", b.text);
      break;
    }
    case 2: r.required("text", out.emplace<KnowledgeSummaryBlock>().text); break;
    case 3: {
      auto& b = out.emplace<ExampleBlock>();
      r.required("qid", b.qid);
      r.optional("variationQids", b.variation_qids);
      break;
    }
    case 4: r.required("qids", out.emplace<PracticeBlock>().qids); break;
    default: out.emplace<PageBreakBlock>(); break;
  }
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, HandoutPlanWire& out) {
  json_strict::ObjectReader r(v, "struct HandoutPlanWire");
  r.required("documentKind", out.document_kind);
  r.optional("documentId", out.document_id);
  r.required("title", out.title);
  r.required("subject", out.subject);
  r.required("answerDisplay", out.answer_display, read_display);
  r.optional("showSource", out.show_source);
  r.optional("showDifficulty", out.show_difficulty);
  r.required("blocks", out.blocks);
  return r.finish();
}

json_strict::ReadResult<HandoutPlanWire> plan_from_text(std::string_view text) { return json_strict::read<HandoutPlanWire>(text); }

json_strict::ReadResult<HandoutPlanWire> plan_from_value(const nlohmann::json& value) {
  return json_strict::from_value<HandoutPlanWire>(value);
}

nlohmann::ordered_json to_json(const HandoutBlockWire& block) {
  nlohmann::ordered_json j;
  j["kind"] = kKinds[block.index()];
  if (const auto* b = std::get_if<CoverBlock>(&block)) {
    j["subtitle"] = b->subtitle ? nlohmann::ordered_json(*b->subtitle) : nlohmann::ordered_json(nullptr);
  } else if (const auto* b = std::get_if<HeadingBlock>(&block)) {
    j["text"] = b->text;
    j["level"] = b->level;
  } else if (const auto* b = std::get_if<KnowledgeSummaryBlock>(&block)) {
    j["text"] = b->text;
  } else if (const auto* b = std::get_if<ExampleBlock>(&block)) {
    j["qid"] = b->qid;
    j["variationQids"] = b->variation_qids;
  } else if (const auto* b = std::get_if<PracticeBlock>(&block)) {
    j["qids"] = b->qids;
  }
  return j;
}

nlohmann::ordered_json to_json(const HandoutPlanWire& plan) {
  nlohmann::ordered_json j;
  j["documentKind"] = plan.document_kind;
  j["documentId"] = plan.document_id ? nlohmann::ordered_json(*plan.document_id) : nlohmann::ordered_json(nullptr);
  j["title"] = plan.title;
  j["subject"] = plan.subject;
  j["answerDisplay"] = display_name(plan.answer_display);
  j["showSource"] = plan.show_source;
  j["showDifficulty"] = plan.show_difficulty;
  auto blocks = nlohmann::ordered_json::array();
  for (const auto& block : plan.blocks) blocks.push_back(to_json(block));
  j["blocks"] = std::move(blocks);
  return j;
}

void to_json(nlohmann::ordered_json& j, const HandoutPlanWire& plan) { j = to_json(plan); }

}  // namespace lorvix::handout
