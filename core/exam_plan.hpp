// The validated exam paper plan: conversion from the wire form with every rule
// checked at once, the shared id check, LaTeX escaping of plain text, new exam
// ids and the LaTeX source of a whole paper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam_plan {

using exam::ExamVariant;

// One question of a group: qid, score and blank space after it in millimetres.
using ExamItem = exam::ExamItemWire;

struct ExamGroup {
  std::string title;
  std::vector<ExamItem> items;
  std::optional<std::string> instruction;

  static ExamGroup from(exam::ExamGroupWire wire);
};

struct ExamPlan {
  std::string name;
  std::string subject;
  std::vector<ExamGroup> groups;
  std::optional<std::string> exam_id;
  std::optional<std::string> exam_date;
  std::optional<std::string> notice;
  std::optional<std::string> template_id;
  std::optional<std::int32_t> duration_min;
  std::int32_t total_score = 0;
  bool allow_missing = false;
  ExamVariant variant = ExamVariant::student;

  // Layout and variant failures come alone; the rule failures all together,
  // "[E_CMD_PARSE] " + each failure joined with "; ".
  static Result<ExamPlan> try_from(exam::ExamPlanWire wire);

  // Every failure in check order; empty when the plan is valid.
  std::vector<std::string> validate() const;
};

// 1 to 64 bytes of a-z, 0-9 and "-": the rule of exam, handout and document
// ids and of question ids in plans.
bool is_valid_id(std::string_view id);
Result<void> validate_id(std::string_view id);

// Plain text made literal for LaTeX; a line feed becomes the break "\\".
std::string latex_escape(std::string_view text);

// A plan text, LaTeX source, with what would break the paper made literal:
// a "%", "#" or "&" not escaped already (a "%" would comment out the brace
// that closes the field), "_" and "^" outside a formula, and a brace or "$"
// left without its partner. Commands, groups and formulas stay as written,
// so the check for unsafe primitives reads them as the teacher wrote them.
std::string escape_breaking_tex(std::string_view text);

// slug-of-name (or of the fallback, or "exam") + "-" + six base-36 digits.
std::string generate_exam_id(std::string_view name, std::string_view fallback, std::uint64_t number);

// "student", "teacher", "answers_only", "mixed".
std::string_view variant_name(ExamVariant variant);

// The paper's LaTeX source: metadata header, preamble, paper macros and one
// \lorvixq line per question for the renderer to expand.
std::string render_exam_source_with_title_preset(const ExamPlan& plan, std::string_view preamble,
                                                 std::string_view created_at, std::string_view title_preset);

}  // namespace lorvix::exam_plan
