// The handout plan as the interface sends it and handout records store it
// (camelCase JSON, blocks tagged by `kind`), with its strict readers. Kept in
// core beside the validated plan so that both core and the app layer use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::handout {

// Written "hidden", "inline", "appendix".
enum class HandoutAnswerDisplayWire { hidden, inline_, appendix };

struct CoverBlock {
  std::optional<std::string> subtitle;
  bool operator==(const CoverBlock&) const = default;
};
struct HeadingBlock {
  std::uint8_t level = 0;  // any 0..=255 reads; validation allows 1 and 2
  std::string text;
  bool operator==(const HeadingBlock&) const = default;
};
struct KnowledgeSummaryBlock {
  std::string text;
  bool operator==(const KnowledgeSummaryBlock&) const = default;
};
struct ExampleBlock {
  std::string qid;
  std::vector<std::string> variation_qids;
  bool operator==(const ExampleBlock&) const = default;
};
struct PracticeBlock {
  std::vector<std::string> qids;
  bool operator==(const PracticeBlock&) const = default;
};
struct PageBreakBlock {
  bool operator==(const PageBreakBlock&) const = default;
};

// Alternatives in the fixed kind order: cover, heading, knowledgeSummary,
// example, practice, pageBreak.
using HandoutBlockWire =
    std::variant<CoverBlock, HeadingBlock, KnowledgeSummaryBlock, ExampleBlock, PracticeBlock, PageBreakBlock>;

struct HandoutPlanWire {
  std::string document_kind;
  std::optional<std::string> document_id;
  std::string title;
  std::string subject;
  HandoutAnswerDisplayWire answer_display = HandoutAnswerDisplayWire::hidden;
  bool show_source = false;
  bool show_difficulty = false;
  std::vector<HandoutBlockWire> blocks;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, HandoutBlockWire& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, HandoutPlanWire& out);

// From record text: a key repeated in one object fails, with a position.
json_strict::ReadResult<HandoutPlanWire> plan_from_text(std::string_view text);
// From an already parsed value (the compose command's `plan` argument).
json_strict::ReadResult<HandoutPlanWire> plan_from_value(const nlohmann::json& value);

// Every key in the written order (subtitle null when absent, `[]` for no
// variation questions).
nlohmann::ordered_json to_json(const HandoutBlockWire& block);
nlohmann::ordered_json to_json(const HandoutPlanWire& plan);
void to_json(nlohmann::ordered_json& j, const HandoutPlanWire& plan);

}  // namespace lorvix::handout
