#include "app/import/omml.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/import/word_xml.hpp"
#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"
#include "core/plain_text.hpp"

namespace lorvix::import::word::omml {

namespace {

using ascii::is_letter;
using ooxml::none;
using xml::first_attribute;
using xml::is_element;
using xml::is_empty_element;
using xml::local_name;

// OMML deeper than this is dropped rather than recursed into: no real formula
// comes near it, and a crafted one must not exhaust the stack.
constexpr int kMaxMathDepth = 256;

// Written after a control word that ends in a letter ("\sim"): what comes
// next is not known yet, and a letter would run into the word ("\simb").
// The formula's end makes it a blank before a letter and drops it elsewhere.
// Never a byte of the text: pieces that are not UTF-8 are skipped.
constexpr char kWordEnd = '\xFF';

void append_command(std::string& out, std::string_view tex) {
  out += tex;
  if (is_letter(tex.back())) out += kWordEnd;
}

void settle_word_ends(std::string& tex) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tex.size(); ++i) {
    if (tex[i] != kWordEnd) {
      tex[kept++] = tex[i];
      continue;
    }
    // XeTeX takes every character past ASCII for a letter too.
    const auto next = i + 1 < tex.size() ? static_cast<unsigned char>(tex[i + 1]) : 0;
    if (is_letter(static_cast<char>(next)) || (next >= 0x80 && next != 0xFF)) tex[kept++] = ' ';
  }
  tex.resize(kept);
}

// Where in a formula a piece stands.
struct Place {
  bool valid = true;           // the part is UTF-8 throughout
  bool function_name = false;  // within a function's name: a word is an operator's name
  bool* aligned = nullptr;     // within an equation array's rows: set when a run marks an alignment point
};

// Math text as TeX reads it: the characters TeX takes for its own are
// written as the commands that print them, so that a set's braces, a percent
// sign or an ampersand keep their meaning.
void append_math_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      case '%': out += "\\%"; break;
      case '#': out += "\\#"; break;
      case '&': out += "\\&"; break;
      case '$': out += "\\$"; break;
      case '_': out += "\\_"; break;
      case '^': out += "\\hat{}"; break;
      case '~': append_command(out, "\\sim"); break;
      case '\\': append_command(out, "\\backslash"); break;
      default: out += c;
    }
  }
}

// The words TeX writes as operators of their own name (\sin, \lim, …).
bool is_operator_name(std::string_view word) {
  static constexpr std::string_view kNames[] = {
      "arccos", "arcsin", "arctan", "arg", "cos", "cosh", "cot",    "coth",   "csc", "deg", "det",
      "dim",    "exp",    "gcd",    "hom", "inf", "ker",  "lg",     "lim",    "liminf", "limsup", "ln",
      "log",    "max",    "min",    "Pr",  "sec", "sin",  "sinh",   "sup",    "tan", "tanh",
  };
  return std::find(std::begin(kNames), std::end(kNames), word) != std::end(kNames);
}

bool is_word(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_letter(c); }); }

// Whether `tex` is one group opened by `head` ("\overbrace{") and closed at its end.
bool is_one_group(std::string_view tex, std::string_view head) {
  if (!tex.starts_with(head) || !tex.ends_with('}')) return false;
  int depth = 1;
  for (std::size_t i = head.size(); i < tex.size(); ++i) {
    if (tex[i] == '\\') {
      ++i;
      continue;
    }
    if (tex[i] == '{') ++depth;
    if (tex[i] == '}' && --depth == 0) return i + 1 == tex.size();
  }
  return false;
}

// Whether `tex` names an operator whose limits TeX sets below and above it.
bool is_operator(std::string tex) {
  std::erase(tex, kWordEnd);
  if (is_one_group(tex, "\\operatorname{")) return true;
  return tex.starts_with('\\') && is_word(std::string_view(tex).substr(1)) && is_operator_name(tex.substr(1));
}

// The text of every run below `n`, as the document holds it.
std::string raw_text(const pugi::xml_node& n, const Place& at) {
  std::string text;
  xml::for_each_descendant(n, [&](const pugi::xml_node& d) {
    if (is_element(d) && local_name(d) == "t") xml::append_text_until(text, d, at.valid);
  });
  return text;
}

// A property's value (its "val"), `absent` when the property has none.
std::optional<std::string> property(const pugi::xml_node& properties, std::string_view name, std::string absent = {}) {
  for (auto p = properties.first_child(); !none(p); p = p.next_sibling())
    if (is_element(p) && local_name(p) == name) return first_attribute(p, "val").value_or(absent);
  return std::nullopt;
}

// The first child element of this name, or none.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c = n.first_child(); !none(c); c = c.next_sibling())
    if (is_element(c) && local_name(c) == name) return c;
  return ooxml::no_node();
}

bool is_on(const std::optional<std::string>& flag) { return flag && *flag != "0" && *flag != "off" && *flag != "false"; }

std::string content(const pugi::xml_node& parent, int depth, const Place& at);

// A run of math text by its properties: normal text, double-struck
// letters, an operator's name, an upright letter, or math text.
std::string run(const pugi::xml_node& r, const Place& at) {
  std::string text;
  bool normal = false, align = false;
  std::string style, script;
  for (auto c = r.first_child(); !none(c); c = c.next_sibling()) {
    if (!is_element(c)) continue;
    const std::string_view name = local_name(c);
    if (name == "t") {
      xml::append_text_until(text, c, at.valid);
    } else if (name == "rPr") {  // the math run's, or the text run's that names none of these
      normal = normal || is_on(property(c, "nor", "on"));
      align = align || is_on(property(c, "aln", "on"));
      style = property(c, "sty").value_or(style);
      script = property(c, "scr").value_or(script);
    }
  }
  std::string out;
  if (align && at.aligned) {
    out += '&';
    *at.aligned = true;
  }
  if (text.empty()) return out;
  if (normal) return out + "\\text{" + plain_text::literal(text) + "}";
  if (script == "double-struck") {
    out += "\\mathbb{";
    append_math_text(out, text);
    return out + "}";
  }
  if (is_word(text) && text.size() > 1 && is_operator_name(text)) {
    append_command(out, "\\" + text);
    return out;
  }
  // A word set upright, or a function's name: an operator TeX does not know.
  if (is_word(text) && text.size() > 1 && (at.function_name || style == "p"))
    return out + "\\operatorname{" + text + "}";
  if (is_word(text) && style == "p") return out + "\\mathrm{" + text + "}";
  append_math_text(out, text);
  return out;
}

// ---- Accents, bars, braces and limits ------------------------------------

// The accent a character names: over one letter, and over more.
struct Accent {
  std::string_view narrow, wide;
};

std::optional<Accent> accent_of(std::string_view chr) {
  // Each as the combining mark, and as the spacing characters writers use.
  static constexpr std::pair<std::string_view, Accent> kAccents[] = {
      {"\u20D7", {"\\vec", "\\overrightarrow"}},  {"\u2192", {"\\vec", "\\overrightarrow"}},
      {"\u20D6", {"\\overleftarrow", "\\overleftarrow"}}, {"\u2190", {"\\overleftarrow", "\\overleftarrow"}},
      {"\u20E1", {"\\overleftrightarrow", "\\overleftrightarrow"}}, {"\u2194", {"\\overleftrightarrow", "\\overleftrightarrow"}},
      {"\u0302", {"\\hat", "\\widehat"}},         {"^", {"\\hat", "\\widehat"}},        {"\u02C6", {"\\hat", "\\widehat"}},
      {"\u0304", {"\\bar", "\\overline"}},        {"\u0305", {"\\bar", "\\overline"}},  {"\u00AF", {"\\bar", "\\overline"}},
      {"\u203E", {"\\bar", "\\overline"}},        {"\u02C9", {"\\bar", "\\overline"}},
      {"\u0307", {"\\dot", "\\dot"}},             {"\u02D9", {"\\dot", "\\dot"}},
      {"\u0308", {"\\ddot", "\\ddot"}},           {"\u00A8", {"\\ddot", "\\ddot"}},     {"\u20DB", {"\\dddot", "\\dddot"}},
      {"\u0303", {"\\tilde", "\\widetilde"}},     {"~", {"\\tilde", "\\widetilde"}},    {"\u02DC", {"\\tilde", "\\widetilde"}},
      {"\u030C", {"\\check", "\\check"}},         {"\u02C7", {"\\check", "\\check"}},
      {"\u0306", {"\\breve", "\\breve"}},         {"\u02D8", {"\\breve", "\\breve"}},
      {"\u0301", {"\\acute", "\\acute"}},         {"\u00B4", {"\\acute", "\\acute"}},   {"\u02CA", {"\\acute", "\\acute"}},
      {"\u0300", {"\\grave", "\\grave"}},         {"`", {"\\grave", "\\grave"}},        {"\u02CB", {"\\grave", "\\grave"}},
  };
  for (const auto& [c, accent] : kAccents)
    if (chr == c) return accent;
  return std::nullopt;
}

// `base` under the accent `chr` names; the base alone for a character that names none.
std::string accented(std::string_view chr, std::string base) {
  const auto accent = accent_of(chr);
  if (!accent) return base;
  std::string letters = base;
  std::erase(letters, kWordEnd);
  const bool narrow = utf8::count_scalars(letters) == 1;
  return std::string(narrow ? accent->narrow : accent->wide) + "{" + base + "}";
}

constexpr std::string_view kOverBrace = "\u23DE", kUnderBrace = "\u23DF";

// The text of a limit that is one character alone: a mark set over or under
// its base (as some writers set an accent).
std::optional<std::string> lone_mark(const pugi::xml_node& lim, const Place& at) {
  std::string text = raw_text(lim, at);
  if (utf8::count_scalars(text) != 1) return std::nullopt;
  return text;
}

// A base with a limit above or below it ("limUpp", "limLow").
std::string limit(const std::string& base, const std::string& lim, const std::optional<std::string>& mark, bool upper) {
  if (utf8::trim(lim).empty()) return base;
  if (mark && upper) {
    if (accent_of(*mark)) return accented(*mark, base);
    if (*mark == kOverBrace) return "\\overbrace{" + base + "}";
  }
  if (mark && !upper) {
    if (*mark == "_" || *mark == "\u0332") return "\\underline{" + base + "}";
    if (*mark == kUnderBrace) return "\\underbrace{" + base + "}";
  }
  // A brace's label, an operator's limits: as TeX's scripts of them.
  if (is_one_group(base, upper ? "\\overbrace{" : "\\underbrace{") || is_operator(base))
    return base + (upper ? "^{" : "_{") + lim + "}";
  return std::string(upper ? "\\overset{" : "\\underset{") + lim + "}{" + base + "}";
}

// A group character ("groupChr"): a brace over or under its base, or another
// character set there.
std::string group_character(const pugi::xml_node& n, const std::string& base) {
  const pugi::xml_node pr = child(n, "groupChrPr");
  const std::string chr = property(pr, "chr").value_or(std::string(kUnderBrace));
  const bool top = property(pr, "pos").value_or("bot") == "top";
  if (chr == kOverBrace) return "\\overbrace{" + base + "}";
  if (chr == kUnderBrace) return "\\underbrace{" + base + "}";
  std::string mark;
  append_math_text(mark, chr);
  return std::string(top ? "\\overset{" : "\\underset{") + mark + "}{" + base + "}";
}

// ---- Delimiters, matrices and equation arrays ----------------------------

// The TeX delimiter for a character a formula's delimiter names; "." for
// none; nothing when TeX has no delimiter of that shape.
std::optional<std::string_view> tex_delimiter(std::string_view chr) {
  static constexpr std::pair<std::string_view, std::string_view> kDelimiters[] = {
      {"", "."},           {"(", "("},           {")", ")"},           {"[", "["},          {"]", "]"},
      {"{", "\\{"},        {"}", "\\}"},         {"|", "|"},           {"\u2223", "|"},     {"\u2016", "\\|"},
      {"\u2225", "\\|"},    {"\u27E8", "\\langle"}, {"\u27E9", "\\rangle"}, {"\u2329", "\\langle"}, {"\u232A", "\\rangle"},
      {"<", "\\langle"},   {">", "\\rangle"},    {"\u230A", "\\lfloor"}, {"\u230B", "\\rfloor"}, {"\u2308", "\\lceil"},
      {"\u2309", "\\rceil"}, {"/", "/"},           {"\\", "\\backslash"}, {"\u2191", "\\uparrow"}, {"\u2193", "\\downarrow"},
      {"\u2195", "\\updownarrow"}, {"\u21D1", "\\Uparrow"}, {"\u21D3", "\\Downarrow"}, {"\u21D5", "\\Updownarrow"},
  };
  for (const auto& [from, to] : kDelimiters)
    if (chr == from) return to;
  return std::nullopt;
}

// Rows joined by "\\"; a row that begins with "[" is kept from reading as
// the row break's optional space.
void append_row(std::string& out, std::string_view row, bool first) {
  if (!first) {
    out += "\\\\";
    if (row.starts_with('[')) out += "{}";
  }
  out += row;
}

// Whether a matrix's columns alternate right and left, as aligned equations do.
bool aligned_columns(const pugi::xml_node& m) {
  std::vector<std::string> justified;
  for (auto mc = child(child(child(m, "mPr"), "mcs"), "mc"); !none(mc); mc = mc.next_sibling()) {
    if (!is_element(mc) || local_name(mc) != "mc") continue;
    const pugi::xml_node pr = child(mc, "mcPr");
    const std::string jc = property(pr, "mcJc").value_or("center");
    const std::size_t count = std::clamp<std::size_t>(std::strtoul(property(pr, "count").value_or("1").c_str(), nullptr, 10), 1, 64);
    justified.insert(justified.end(), count, jc);
  }
  if (justified.size() < 2) return false;
  for (std::size_t i = 0; i < justified.size(); ++i)
    if (justified[i] != (i % 2 == 0 ? "right" : "left")) return false;
  return true;
}

// The body of a matrix: "&" between the cells of a row, "\\" between rows.
std::string matrix_body(const pugi::xml_node& m, int depth, Place at) {
  at.aligned = nullptr;  // a cell's "&" is its text
  std::string out;
  bool first = true;
  for (auto row = m.first_child(); !none(row); row = row.next_sibling()) {
    if (!is_element(row) || local_name(row) != "mr") continue;
    std::string line;
    bool first_cell = true;
    for (auto cell = row.first_child(); !none(cell); cell = cell.next_sibling()) {
      if (!is_element(cell) || local_name(cell) != "e") continue;
      if (!first_cell) line += '&';
      line += content(cell, depth + 2, at);
      first_cell = false;
    }
    append_row(out, line, first);
    first = false;
  }
  return out;
}

// The body of an equation array, one row a line; `aligned` is set when a
// run marks where the rows align.
std::string equation_rows(const pugi::xml_node& arr, int depth, Place at, bool& aligned) {
  aligned = false;
  at.aligned = &aligned;
  std::string out;
  bool first = true;
  for (auto row = arr.first_child(); !none(row); row = row.next_sibling()) {
    if (!is_element(row) || local_name(row) != "e") continue;
    append_row(out, content(row, depth + 1, at), first);
    first = false;
  }
  return out;
}

std::string environment(std::string_view name, std::string_view body) {
  return "\\begin{" + std::string(name) + "}" + std::string(body) + "\\end{" + std::string(name) + "}";
}

// A matrix or an equation array on its own, or what its delimiters make of
// it (`begin`, `end` the characters named; none: not within a delimiter):
// the environment they stand for, or the body between sized delimiters.
std::optional<std::string> array_tex(const pugi::xml_node& n, int depth, const Place& at, const std::string* begin,
                                     const std::string* end) {
  const bool matrix = local_name(n) == "m";
  bool aligned = false;
  std::string body;
  if (matrix) {
    body = matrix_body(n, depth, at);
    aligned = aligned_columns(n);
  } else {
    body = equation_rows(n, depth, at, aligned);
  }
  if (!begin) return environment(aligned ? "aligned" : matrix ? "matrix" : "gathered", body);
  auto is = [](const std::string& chr, std::initializer_list<std::string_view> any) {
    return std::find(any.begin(), any.end(), chr) != any.end();
  };
  if (!aligned) {
    std::string_view name;
    if (*begin == "{" && end->empty()) name = "cases";
    else if (matrix && *begin == "(" && *end == ")") name = "pmatrix";
    else if (matrix && *begin == "[" && *end == "]") name = "bmatrix";
    else if (matrix && *begin == "{" && *end == "}") name = "Bmatrix";
    else if (matrix && is(*begin, {"|", "\u2223"}) && is(*end, {"|", "\u2223"})) name = "vmatrix";
    else if (matrix && is(*begin, {"\u2016", "\u2225"}) && is(*end, {"\u2016", "\u2225"})) name = "Vmatrix";
    if (!name.empty()) return environment(name, body);
  }
  const auto left = tex_delimiter(*begin), right = tex_delimiter(*end);
  if (!left || !right) return std::nullopt;
  std::string out = "\\left";
  append_command(out, *left);
  out += environment(aligned ? "aligned" : matrix ? "matrix" : "gathered", body);
  out += "\\right";
  append_command(out, *right);
  return out;
}

// The one matrix or equation array a delimiter's argument holds, or none.
pugi::xml_node lone_array(const pugi::xml_node& e) {
  pugi::xml_node found = ooxml::no_node();
  for (auto c = e.first_child(); !none(c); c = c.next_sibling()) {
    if (!is_element(c)) continue;
    const std::string_view name = local_name(c);
    if (name == "ctrlPr" || name == "argPr") continue;
    if ((name != "m" && name != "eqArr") || !none(found)) return ooxml::no_node();
    found = c;
  }
  return found;
}

// A delimiter ("d"): its arguments between the begin and end characters the
// document names, parentheses when it names none, the separator (a bar
// unless named) between them. Sized with \left and \right when TeX has both
// shapes, else the characters are written as they are. A matrix or
// equation array alone in it takes the environment they make.
std::string delimiter(const pugi::xml_node& n, int depth, const Place& at) {
  std::string begin = "(", end = ")", separator = "|";
  auto take_chr = [&](const pugi::xml_node& c) {
    if (!is_empty_element(c)) return;
    const std::string_view name = local_name(c);
    std::string* into = name == "begChr" ? &begin : name == "endChr" ? &end : name == "sepChr" ? &separator : nullptr;
    if (into)
      if (auto v = first_attribute(c, "val")) *into = std::move(*v);
  };
  std::vector<pugi::xml_node> args;
  for (auto c = n.first_child(); !none(c); c = c.next_sibling()) {
    take_chr(c);
    if (!is_element(c)) continue;
    if (local_name(c) == "dPr")
      for (auto p = c.first_child(); !none(p); p = p.next_sibling()) take_chr(p);
    else if (local_name(c) == "e")
      args.push_back(c);
  }
  if (args.size() == 1)
    if (const auto array = lone_array(args[0]); !none(array))
      if (auto tex = array_tex(array, depth + 2, at, &begin, &end)) return std::move(*tex);

  std::string between;
  if (const auto sized = tex_delimiter(separator); sized && !separator.empty()) append_command(between, *sized);
  else append_math_text(between, separator);
  std::string out;
  const auto left = tex_delimiter(begin), right = tex_delimiter(end);
  if (left && right) {
    out = "\\left";
    append_command(out, *left);
  } else {
    append_math_text(out, begin);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += between;
    out += content(args[i], depth + 1, at);
  }
  if (left && right) {
    out += "\\right";
    append_command(out, *right);
  } else {
    append_math_text(out, end);
  }
  return out;
}

// ---- Elements ---------------------------------------------------------------

std::string_view nary_operator(const pugi::xml_node& n) {
  std::optional<std::string> chr;
  auto take_chr = [&](const pugi::xml_node& c) {
    if (is_empty_element(c) && local_name(c) == "chr")
      if (auto v = first_attribute(c, "val")) chr = std::move(v);
  };
  for (auto c = n.first_child(); !none(c); c = c.next_sibling()) {
    take_chr(c);
    if (is_element(c) && local_name(c) == "naryPr")
      for (auto p = c.first_child(); !none(p); p = p.next_sibling()) take_chr(p);
  }
  if (!chr) return "\\int";
  if (*chr == "\u2211") return "\\sum";
  if (*chr == "\u220F") return "\\prod";
  if (*chr == "\u222E") return "\\oint";
  if (*chr == "\u22C3") return "\\bigcup";
  if (*chr == "\u22C2") return "\\bigcap";
  return "\\int";
}

// One element met inside a formula.
std::string element(const pugi::xml_node& n, int depth, const Place& at) {
  if (depth > kMaxMathDepth || !is_element(n) || is_empty_element(n)) return {};
  const std::string_view name = local_name(n);
  if (name == "r") return run(n, at);
  if (name == "t") {
    std::string text, tex;
    xml::append_text_until(text, n, at.valid);
    append_math_text(tex, text);
    return tex;
  }

  // The named children of a structure; any other child is converted and dropped.
  auto part_at = [&](std::string_view of, const Place& place) {
    std::string last;
    for (auto c = n.first_child(); !none(c); c = c.next_sibling())
      if (is_element(c) && local_name(c) == of) last = content(c, depth + 1, place);
    return last;
  };
  auto part = [&](std::string_view of) { return part_at(of, at); };
  if (name == "f") return "\\frac{" + part("num") + "}{" + part("den") + "}";
  if (name == "sSup") return part("e") + "^{" + part("sup") + "}";
  if (name == "sSub") return part("e") + "_{" + part("sub") + "}";
  if (name == "sSubSup") return part("e") + "_{" + part("sub") + "}^{" + part("sup") + "}";
  if (name == "rad") {
    const std::string deg = part("deg");
    if (utf8::trim(deg).empty()) return "\\sqrt{" + part("e") + "}";
    return "\\sqrt[" + deg + "]{" + part("e") + "}";
  }
  if (name == "nary") return std::string(nary_operator(n)) + "_{" + part("sub") + "}^{" + part("sup") + "}" + part("e");
  if (name == "d") return delimiter(n, depth, at);
  if (name == "m" || name == "eqArr") return *array_tex(n, depth, at, nullptr, nullptr);
  if (name == "acc") {
    const std::string chr = property(child(n, "accPr"), "chr").value_or("\u0302");  // a hat unless named
    return accented(chr, part("e"));
  }
  if (name == "bar") {
    const bool top = property(child(n, "barPr"), "pos").value_or("bot") == "top";
    return std::string(top ? "\\overline{" : "\\underline{") + part("e") + "}";
  }
  if (name == "groupChr") return group_character(n, part("e"));
  if (name == "limUpp" || name == "limLow")
    return limit(part("e"), part("lim"), lone_mark(child(n, "lim"), at), name == "limUpp");
  if (name == "func") {
    Place named = at;
    named.function_name = true;
    return part_at("fName", named) + part("e");
  }
  return content(n, depth + 1, at);
}

std::string content(const pugi::xml_node& parent, int depth, const Place& at) {
  std::string out;
  for (auto c = parent.first_child(); !none(c); c = c.next_sibling()) out += element(c, depth, at);
  return out;
}

}  // namespace

std::string formula_tex(const pugi::xml_node& o_math, bool valid) {
  std::string tex = content(o_math, 0, Place{.valid = valid});
  settle_word_ends(tex);
  return tex;
}

}  // namespace lorvix::import::word::omml
