// The windows an imported text is split into before the model cuts it into
// questions: about 8,000 characters with a 400-character overlap for every
// model, and one window per question for one model behind a custom provider.
// Sizes count characters; window starts and ends are byte offsets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "core/segment.hpp"

namespace lorvix::import::ai_split {

// A line whose first characters after spaces and tabs are decimal digits and
// one of . ) 、 ． ）; "(1)" and "第1题" lines are not question lines.
inline constexpr std::string_view QUESTION_LINE_START = R"((?m)^[\t ]*\p{Nd}+[.)、．）])";

struct WindowRange {
  std::size_t start = 0;  // byte offsets, end exclusive
  std::size_t end = 0;

  bool operator==(const WindowRange&) const = default;
};

// The byte offset of each line start that begins a question, ascending.
std::vector<std::size_t> question_line_starts(std::string_view text);

// One window of the whole text (the empty text too) up to 8,000 characters;
// otherwise windows of about 8,000 characters cut after a blank line near
// the target, each starting 400 characters before the end of the one before.
std::vector<segment::Window> default_import_windows(std::string_view text);

// A custom provider whose model, trimmed, is "xiaomi/mimo-v2.5" in any ASCII
// letter case.
bool is_command_code_mimo_v2_5(const ai::types::Provider& provider, std::string_view model);

// None for the empty text; the default windows unless the model test holds;
// then one window per question block (the preamble goes with the first),
// a block over 400 characters cut every 400 with a 50-character overlap, and
// without question lines the same fixed cuts over the whole text.
std::vector<segment::Window> select_import_windows(std::string_view text, const ai::types::Provider& provider,
                                                   std::string_view model);

// The selection's count with both a provider and a model, else the default
// windows' count.
std::size_t window_count_for_import(std::string_view text, const std::optional<ai::types::Provider>& provider,
                                    std::optional<std::string_view> model);

std::vector<WindowRange> import_window_ranges_for_cleaned_content(std::string_view text,
                                                                  const ai::types::Provider& provider,
                                                                  std::string_view model);

// The text without any Unicode white space, for recognising a question cut
// in two by a window overlap.
std::string normalize_for_overlap(std::string_view text);

}  // namespace lorvix::import::ai_split
