// Scanner of question bodies: comment blanking, environment matching and the
// small structural tests used by the lint, projection, migration and index.
// Every position is a byte offset into the text the function was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvix::parser {

// The body: everything after the line that closes the first metadata block,
// or the whole text when there is no complete block.
std::string_view content_after_meta(std::string_view text);

// Same byte length as the input; every comment character becomes spaces.
std::string blank_comments(std::string_view text);

// A byte range [first, second).
using Span = std::pair<std::size_t, std::size_t>;

// The Typst passthrough blocks of a comment-blanked text: from each
// "\begin{lrqtypst}" through its "\end{lrqtypst}", or to the end of the
// text when it has none. Their "%" is no comment.
std::vector<Span> typst_blocks(std::string_view blanked);

// The words of each comment of `text` outside passthrough blocks: from just
// after its "%" to the end of its line. Without them (the "%" kept) the text
// reads as TeX read it.
std::vector<Span> comment_words(std::string_view text);

struct EnvSpan {
  std::size_t begin = 0;          // start of "\begin{name}"
  std::size_t content_start = 0;  // just after "\begin{name}"
  std::size_t content_end = 0;    // start of the matching "\end{name}"
  bool operator==(const EnvSpan&) const = default;
};

// The first `name` environment with its matching end (same-name nesting).
std::optional<EnvSpan> find_env(std::string_view text, std::string_view name);

struct ChoiceItems {
  std::size_t count = 0;
  std::vector<std::string> starred;  // one-letter texts, in order
  bool operator==(const ChoiceItems&) const = default;
};

ChoiceItems choices_items(std::string_view text);

// The judgement of the first "\paren[…]": true, false or none.
std::optional<bool> paren_judge(std::string_view text);

// "choice", "judge", "fill", "solve", "material" or "unknown".
std::string_view classify_kind(std::string_view source);

// "single" or "multi" for a non-material choice question with starred items.
std::optional<std::string_view> choice_arity(std::string_view source);

struct AnalysisTag {
  std::string_view kind;  // "text", "audio" or "video"
  std::optional<std::string> label;
  std::uint32_t line = 0;
  bool operator==(const AnalysisTag&) const = default;
};

// Tags of "%%ANALYSIS:" markers; pass the source before blanking.
std::vector<AnalysisTag> analysis_tags(std::string_view text);

// Text before the first "\item" of a choices content (one "[…]" allowed).
bool choices_has_preamble(std::string_view text);

// Two or more "\begin{question}" outside comments.
bool has_multiple_question_envs(std::string_view source);

// The files a comment-blanked text shows by \includegraphics, in order, as
// written: the first "{…}" after the command and its "[…]" options, trimmed,
// backslashes as "/"; an empty argument names nothing.
std::vector<std::string> graphics_paths(std::string_view blanked);

}  // namespace lorvix::parser
