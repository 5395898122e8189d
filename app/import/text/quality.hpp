// Cleaning of imported text before it is split into questions: page numbers
// and short confidentiality marks become empty lines, so that line numbers
// of the cleaned text are line numbers of the source.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::import::quality {

// A dash-framed page number (- 3 -) or 第3页 / 第 3 页 共 12 页 on its own.
inline constexpr std::string_view PAGE_NUMBER = R"(^\s*(?:-\s*\d+\s*-|第\s*\d+\s*页(?:\s*共\s*\d+\s*页)?)\s*$)";

// Lines at line feeds (a carriage return before one goes with it); a line
// that is a page number, or of at most 20 characters made only of the marks
// 仅供内部使用, 版权所有, 内部资料, 翻印必究, 严禁外传 between the separators
// , ; | 、 ； ，, becomes empty; the others stay as they were. Joined with line feeds.
std::string clean_import_text(std::string_view text);

}  // namespace lorvix::import::quality
