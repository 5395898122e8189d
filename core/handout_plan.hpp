// The validated handout plan: conversion from the wire form and every rule of
// a plan (text lengths, block order and counts, question references), all
// failures reported at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/result.hpp"
#include "core/exam_wire.hpp"
#include "core/handout_wire.hpp"

namespace lorvix::handout_plan {

// Blocks and answer placement carry over unchanged from the wire form.
using HandoutBlock = handout::HandoutBlockWire;
using AnswerDisplay = handout::HandoutAnswerDisplayWire;

inline constexpr std::size_t kMaxTitleChars = 200;
inline constexpr std::size_t kMaxSubjectChars = 100;
inline constexpr std::size_t kMaxBlocks = 100;
inline constexpr std::size_t kMaxBlockTextChars = 8000;
inline constexpr std::size_t kMaxVariationQids = 30;
inline constexpr std::size_t kMaxPracticeQids = 100;
inline constexpr std::uint32_t kMaxQuestionRefs = 300;

struct HandoutPlan {
  std::string title;
  std::string subject;
  std::vector<HandoutBlock> blocks;
  std::optional<std::string> document_id;
  AnswerDisplay answer_display = AnswerDisplay::hidden;
  bool show_source = false;
  bool show_difficulty = false;

  // Stops at a document kind other than "handout"; otherwise the whole plan
  // or every failure joined with "; ".
  static Result<HandoutPlan, exam::PlanError> try_from(handout::HandoutPlanWire wire);

  // Every failure in check order; empty when the plan is valid.
  std::vector<std::string> validate() const;
};

// Appends the failures of one text field.
void validate_text(std::string_view field, std::string_view text, bool required, std::size_t max_chars,
                   std::vector<std::string>& failures);

// Appends the failures of one question reference, remembers it and counts it.
void validate_qid(std::string_view qid, std::unordered_set<std::string>& seen, std::uint32_t& references,
                  std::vector<std::string>& failures);

}  // namespace lorvix::handout_plan
