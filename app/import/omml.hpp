// Office Math (OMML), the formulas of a Word document, as LaTeX: fractions,
// scripts, radicals, sums, delimiters, matrices and equation arrays in their
// environments, accents, bars and braces, functions by their names, normal
// text as text and double-struck letters as such. Math text is written so
// that TeX prints it: its braces, percent signs and ampersands are escaped.
#pragma once

#include <string>

#include <pugixml.hpp>

namespace lorvix::import::word::omml {

// The LaTeX of one math zone ("oMath"), without its dollar signs. `valid`
// tells that the whole part is UTF-8.
std::string formula_tex(const pugi::xml_node& o_math, bool valid);

}  // namespace lorvix::import::word::omml
