// Text that a teacher typed as plain text (a Word paragraph, a workbook cell)
// written as question source, which is TeX: it then prints as it was typed.
// The one rule for every reader of plain text; pasted text and text files
// are the teacher's own TeX and do not come here.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::plain_text {

// Outside formulas, what TeX would not print as typed is written as the
// command that prints it: "%", "#", "&", "_", "^", "~", a brace that belongs
// to no command, a backslash that begins none, and a "$" that opens no
// formula. Formulas ($…$, $$…$$, \(…\), \[…\]) and commands are left as
// written, with the groups that follow a command. A "$" opens a formula when
// a non-blank follows it and a later "$" closes it: one after a non-blank
// and before no digit, within the same paragraph ("$5 和 $3" is no formula).
// Text made so already stays as it is.
std::string to_tex(std::string_view text);
// The same appended to `out`.
void append_tex(std::string& out, std::string_view text);
// Writes text[from…] in place as to_tex writes it.
void to_tex_in_place(std::string& text, std::size_t from = 0);

// Every character literal, formulas and commands too (a line feed becomes
// the break "\\"): for text that is only ever text, such as a formula's
// normal text or a heading.
std::string literal(std::string_view text);

}  // namespace lorvix::plain_text
