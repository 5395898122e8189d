// Answer projection: the student copy of a question body with every answer
// taken out (layout kept) and the ordered answer sections for teacher and
// answer copies. A pure function of the source text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::answer_projection {

// A source the projection cannot take apart safely, with the reason in
// Chinese; its text is "[E_ANSWER_PROJECTION] " + the reason.
struct ProjectionError : WordedError<ProjectionError> {
  std::string reason;
  std::string text() const;
};

struct AnswerSection {
  std::string title;  // shown in bold above the answer, e.g. "(2.1) 填空答案"
  std::string body;   // TeX markup
  bool operator==(const AnswerSection&) const = default;
};

struct QuestionProjection {
  std::string student_body;
  std::vector<AnswerSection> answer_sections;  // never empty
};

// Takes the whole source (metadata block included). Fails for sources it
// cannot project safely: executable conditionals, dynamic macro definitions,
// unbalanced structure, or choice answers that do not fit.
Result<QuestionProjection, ProjectionError> project_question_answers(std::string_view source);

}  // namespace lorvix::answer_projection
