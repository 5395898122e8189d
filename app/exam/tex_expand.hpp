// The exam's LaTeX source made whole: every question reference
// `\lorvixq{qid}{score}` the source writer emitted is replaced, in order, by
// the question's own text (student copy, with answers, or the answers alone,
// as the paper variant asks), each wrapped so that its pictures resolve in
// its own folder. Shared with the handout renderer: the answer sections and
// the graphics wrapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/exam/preview_document.hpp"
#include "core/answer_projection.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam::render {

namespace fs = std::filesystem;

// One plan item: id, score and the source file (none for a missing question).
using QuestionRef = preview::ResolvedQuestion;

// The refusal of a file-access primitive in a text fed to xelatex.
CodedError unsafe_tex_message(std::string_view label, std::string_view primitive);

// `plan_refs` is the plan's number of items; `resolved` pairs with the
// `\lorvixq` references by position; `root` is the library the questions
// lie in; `taken` hears them read and projected. Nothing partial on failure.
Result<std::string, CodedError> expand_exam_tex(const fs::path& root, std::string_view source, std::size_t plan_refs,
                                                const std::vector<QuestionRef>& resolved, ExamVariant variant,
                                                const lorvix::preview::QuestionsTaken& taken = {});

// Each section: its escaped title in bold, its body, a medium skip.
std::string answer_sections_tex(const std::vector<answer_projection::AnswerSection>& sections);

// `text` in a group whose \graphicspath is the question file's folder,
// named from the library root `root`, where TeX runs: TeX opens no absolute
// path, so a folder outside the library keeps its whole path and its
// pictures stay unread. Every question text reaches the paper or handout
// through here, so Chinese typed inside its formulas becomes \text here.
Result<std::string, CodedError> with_question_graphics(const fs::path& root, const fs::path& question_source,
                                                       std::string_view text);

// The folder of `question_source`, its links resolved, and the name the
// wrapper gives it: relative to the library `root` ("" for the root itself);
// none for a folder outside the library or one that cannot be read.
struct WrappedFolder {
  fs::path real;
  std::string name;
};
std::optional<WrappedFolder> wrapped_folder(const fs::path& root, const fs::path& question_source);

// A part of a document that such a wrapper holds: the question's folder as
// the wrapper names it ("" for the library root) and the text from the line
// after that name to the wrapper's last \endgroup (to the next wrapper when
// it has none), which starts at line `first_line` (from 1) and ends at
// `last_line`.
struct PrintedPart {
  std::string_view folder;
  std::string_view text;
  std::size_t first_line = 0;
  std::size_t last_line = 0;
};
std::vector<PrintedPart> printed_parts(std::string_view document);

}  // namespace lorvix::exam::render
