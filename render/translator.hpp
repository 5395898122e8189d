// Question markup into Typst source for the embedded typesetting engine. A
// fixed, small set of constructs is accepted and everything else refused, so
// a question translates completely or fails with a coded error, never half.
// Pure functions over text: no files, no state, no threads.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer_projection.hpp"
#include "render/translator_checks.hpp"
#include "render/translator_error.hpp"
#include "render/translator_math.hpp"

namespace lorvix::translator {

template <class T>
using Translated = std::expected<T, TranslationError>;

struct TranslatedQuestion {
  std::string kind;                         // as the parser classifies the source
  std::string typst;                        // stem, choices, material and sub-problems; no answers
  std::vector<std::string> answer_letters;  // starred items, "A".."Z", in item order
  bool operator==(const TranslatedQuestion&) const = default;
};

struct TranslatorEnvironment {
  std::string_view content;  // strictly between the two tags
  std::size_t outer_start = 0;
  std::size_t outer_end = 0;  // just behind the closing tag
};

struct Argument {
  std::string_view text;  // between the brackets
  std::size_t end = 0;    // just behind the closing bracket
};

struct Fragment {
  std::string typst;
  std::vector<std::string> answer_letters;
};

// A whole source (metadata block and body); callers pass the student copy of
// its answer projection. `allow_assets` permits \includegraphics.
Translated<TranslatedQuestion> translate_question_inner(std::string_view source, bool allow_assets);

// Every section whose body converts to something, as labelled blocks; pictures
// are never allowed here.
Translated<std::string> translate_answer_sections(std::span<const answer_projection::AnswerSection> sections);

// One piece of markup. Loose fragments go through shield_blank_comments and a
// trim first.
Translated<std::string> convert_markup(std::string_view markup, bool allow_assets);

// Comments blanked to spaces, byte length kept; passthrough blocks untouched.
std::string shield_blank_comments(std::string_view text);

Translated<Fragment> render_fragment(std::string_view content, std::string_view label, bool is_choice,
                                     bool allow_assets);

// The label goes in unchanged: callers escape it when it needs escaping.
std::string render_block(std::string_view label, std::string_view body);

std::optional<TranslatorEnvironment> find_environment(std::string_view text, std::string_view name);

// A bracketed argument at `start` (whitespace skipped); a backslash hides the
// character behind it and same-kind brackets nest.
Translated<Argument> required_argument(std::string_view text, std::size_t start, char open, char close,
                                       std::string_view command);

// The end of \fillin's brackets from `start` (after its star): its answer,
// or its options and then its answer ("\fillin[width=3em][x]"); both dropped.
Translated<std::size_t> fillin_end(std::string_view text, std::size_t start);

// Plain text into Typst markup, escaping the characters markup gives meaning to.
void append_text_character(std::string& out, char32_t c);

}  // namespace lorvix::translator
