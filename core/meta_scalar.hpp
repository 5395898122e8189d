// Scalar values of the metadata block: reading a possibly quoted value and
// writing a text as a double-quoted scalar that reads back exactly.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::meta_scalar {

// Trims, removes one level of single or double quotes (double quotes honour
// \" and \\), and turns the zero-width-space-guarded markers back into
// "%%END-META" and "%%LORVIX-META".
std::string unquote(std::string_view text);

// `"` + text with `"` and `\` escaped + `"`; everything else copied as is.
std::string quote(std::string_view text);

}  // namespace lorvix::meta_scalar
