// LaTeX math between dollar signs into Typst math. The vocabulary is small on
// purpose: anything outside it refuses the whole question, so that callers
// take their other route instead of printing wrong formulas. CJK and
// full-width characters print as text, as the TeX route prints them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "render/translator_error.hpp"

namespace lorvix::translator {

// Digits, ASCII letters and ' ( ) * + , - . / : < = > ? |
bool is_math_literal(char32_t c);

// One literal with the letter spacing rule; "/" becomes "\/".
void append_math_literal(std::string& out, char32_t c);

// A cursor over one math text; one converter serves one conversion.
class MathConverter {
 public:
  using Converted = std::expected<std::string, TranslationError>;

  explicit MathConverter(std::string_view input) : input_(input) {}

  // Up to `stop` (consumed) or, without one, to the end of the input.
  Converted convert_until(std::optional<char32_t> stop);
  // At a backslash: one command with its arguments.
  Converted convert_command();
  Converted convert_atom();
  Converted convert_argument();

  std::optional<char32_t> take();
  std::optional<char32_t> peek() const;
  void skip_whitespace();

 private:
  Converted group_until_close();

  std::string_view input_;
  std::size_t pos_ = 0;
  int depth_ = 0;  // open groups and command arguments, bounded against stack exhaustion
};

}  // namespace lorvix::translator
