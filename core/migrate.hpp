// Brings one question written in older conventions up to the current source
// format: enumerate lists become problems, a missing metadata block gets a
// scaffold to finish by hand, and short type names get their final 题.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvix::migrate {

struct Migration {
  std::string text;                // the whole rewritten source
  std::vector<std::string> notes;  // one per change, in order
};

// None when nothing changed. Pure: `path` is only used for the id and subject.
std::optional<Migration> migrate_file(std::string_view path, std::string_view text);

// The first whole path segment (split at "/" and "\") that is a subject name.
std::optional<std::string> infer_subject(std::string_view path);

// One entry per "\fillin", in order: the trimmed text of its "[…]", or empty.
std::vector<std::string> extract_fillin_answers(std::string_view text);

// The META answer text derived from a question content, if any.
std::optional<std::string> infer_answer(std::string_view question_content);

}  // namespace lorvix::migrate
