// Question lines of imported text, where the split may cut a window whose
// reply ran out of tokens, and the one custom model that gets its own token
// bound.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"

namespace lorvix::import::ai_split {

// A line whose first characters after spaces and tabs are decimal digits and
// one of . ) 、 ． ）; "(1)" and "第1题" lines are not question lines.
inline constexpr std::string_view QUESTION_LINE_START = R"((?m)^[\t ]*\p{Nd}+[.)、．）])";

// The byte offset of each line start that begins a question, ascending.
std::vector<std::size_t> question_line_starts(std::string_view text);

// A custom provider whose model, trimmed, is "xiaomi/mimo-v2.5" in any ASCII
// letter case.
bool is_command_code_mimo_v2_5(const ai::types::Provider& provider, std::string_view model);

}  // namespace lorvix::import::ai_split
