// Chinese typed inside a formula: a math font has no glyph for CJK or
// full-width characters, and TeX drops them with only a line in its log
// ("x=1或x=2" printed "x=1 x=2"). Both engines print them as text instead;
// this is the one rule of which characters those are, and the TeX side of it
// (the Typst side is the translator's).
#pragma once

#include <string>
#include <string_view>

namespace lorvix::math_text {

// CJK ideographs, radicals, kana, hangul, bopomofo, CJK symbols and
// punctuation, CJK compatibility and vertical forms, full-width forms.
bool prints_as_text(char32_t c);

// The TeX as written, except that each run of such characters met in math
// mode ($…$, $$…$$, \(…\), \[…\], the display environments) becomes
// `{\text{…}}`. Text inside math that is text already (\text{…}, \mbox{…},
// \label{…} and the like) stays, and so do comments, verbatim, Typst blocks
// and a formula that never closes. No line is added or removed.
std::string tex_with_math_text(std::string_view tex);

}  // namespace lorvix::math_text
