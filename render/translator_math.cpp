// One pass with one character of look-ahead. Whitespace of the input is
// dropped; the only spaces in the output come from the letter spacing rule,
// from the fixed command results and between operator characters that Typst
// would otherwise join.
#include "render/translator_math.hpp"

#include <array>
#include <algorithm>

#include "core/base/ascii.hpp"
#include "core/base/result.hpp"
#include "core/base/utf8.hpp"
#include "core/math_text.hpp"
#include "render/translator.hpp"

namespace lorvix::translator {

namespace {

// Deeper nesting than any formula needs would only exhaust the stack.
constexpr int kMaxDepth = 100;

constexpr std::array<std::string_view, 32> kGreek = {
    "alpha", "beta",  "gamma", "delta", "epsilon", "zeta",  "eta",    "theta",  "iota",   "kappa", "lambda",
    "mu",    "nu",    "xi",    "pi",    "rho",     "sigma", "tau",    "phi",    "chi",    "psi",   "omega",
    "Gamma", "Delta", "Theta", "Lambda", "Xi",     "Pi",    "Sigma",  "Phi",    "Psi",    "Omega",
};

struct Fixed {
  std::string_view name;
  std::string_view typst;
};

constexpr Fixed kFixed[] = {
    {"sin", "sin "},   {"cos", "cos "},    {"tan", "tan "},       {"ln", "ln "},
    {"ge", " >= "},    {"geq", " >= "},    {"geqslant", " >= "},  {"le", " <= "},
    {"leq", " <= "},   {"leqslant", " <= "}, {"ne", " != "},      {"neq", " != "},
    {"gt", " > "},     {"lt", " < "},      {"in", " in "},        {"times", " times "},
    {"infty", "infinity"}, {"circ", "compose"}, {"ldots", "dots"},
};

// What \circ alone gives; as the whole of a superscript it is the degree sign.
constexpr std::string_view kRing = "compose";

// Pairs of operator characters that Typst joins into one symbol ("<-" an
// arrow, "<=" less-or-equal, "||" a norm, "..." an ellipsis) where TeX
// prints both characters.
bool typst_joins(char before, char32_t next) {
  switch (before) {
    case '<': return next == '-' || next == '=' || next == '<';
    case '>': return next == '=' || next == '>';
    case '-': return next == '>';
    case '=': return next == '>' || next == ':';
    case ':': return next == '=';
    case '|': return next == '|';
    case '.': return next == '.';
    default: return false;
  }
}

// Letters run together into one name in Typst math, so a space keeps them apart.
void append_spaced(std::string& out, std::string_view piece) {
  if (!piece.empty() && ascii::is_letter(static_cast<unsigned char>(piece.front())) && !out.empty() &&
      (ascii::is_letter(static_cast<unsigned char>(out.back())) || out.back() == ')')) {
    out.push_back(' ');
  }
  out += piece;
}

TranslationError unsupported_char(char32_t c) { return TranslationError::unsupported(utf8::encode(c)); }

// A character a math font has no glyph for, as a Typst string.
std::string quoted_text(char32_t c) {
  std::string out = "\"";
  utf8::append(out, c);
  out += '"';
  return out;
}

}  // namespace

bool is_math_literal(char32_t c) {
  if (ascii::is_alnum(c)) return true;
  constexpr std::string_view kPunct = "'()*+,-./:<=>?|";
  return c < 0x80 && kPunct.find(static_cast<char>(c)) != std::string_view::npos;
}

void append_math_literal(std::string& out, char32_t c) {
  if (!out.empty() && typst_joins(out.back(), c)) {
    // A space keeps two symbols apart; between two bars Typst would also
    // show it, so the second bar is escaped instead.
    out += c == '|' ? '\\' : ' ';
  }
  if (c == '/') {
    out += "\\/";
  } else if (ascii::is_letter(c)) {
    const char letter = static_cast<char>(c);
    append_spaced(out, std::string_view(&letter, 1));
  } else {
    utf8::append(out, c);
  }
}

std::optional<char32_t> MathConverter::peek() const {
  if (pos_ >= input_.size()) return std::nullopt;
  return utf8::decode(input_, pos_).scalar;
}

std::optional<char32_t> MathConverter::take() {
  if (pos_ >= input_.size()) return std::nullopt;
  const utf8::Decoded d = utf8::decode(input_, pos_);
  pos_ += d.length;
  return d.scalar;
}

void MathConverter::skip_whitespace() {
  while (const auto c = peek()) {
    if (!utf8::is_white_space(*c)) break;
    take();
  }
}

MathConverter::Converted MathConverter::group_until_close() {
  if (depth_ >= kMaxDepth) return std::unexpected(TranslationError::unsupported("{"));
  ++depth_;
  Converted inner = convert_until(U'}');
  --depth_;
  return inner;
}

MathConverter::Converted MathConverter::convert_until(std::optional<char32_t> stop) {
  std::string out;
  if (!stop) out.reserve(input_.size());
  // The scripts just appended run from script_start to script_end; a prime
  // behind them belongs to their base, as in TeX.
  std::size_t script_start = 0;
  std::size_t script_end = std::string::npos;
  // Where the last string of CJK text ends, so that a run stays one string.
  std::size_t text_end = std::string::npos;
  while (true) {
    const auto c = peek();
    if (!c) {
      if (stop) return std::unexpected(TranslationError::missing_argument("math group"));
      return out;
    }
    if (stop && *c == *stop) {
      take();
      return out;
    }
    if (utf8::is_white_space(*c)) {
      take();
    } else if (*c == '\\') {
      append_spaced(out, TRY(convert_command()));
    } else if (*c == '^' || *c == '_') {
      take();
      skip_whitespace();
      std::string script;
      if (peek() == U'{') {
        take();
        script = TRY(group_until_close());
      } else {
        script = TRY(convert_atom());
      }
      if (*c == '^' && script == kRing) {
        append_spaced(out, "degree");
        continue;
      }
      if (script_end != out.size()) script_start = out.size();
      out.push_back(static_cast<char>(*c));
      out.push_back('(');
      out += script;
      out.push_back(')');
      script_end = out.size();
    } else if (*c == '{') {
      take();
      const std::string inner = TRY(group_until_close());
      out.push_back('(');
      out += inner;
      out.push_back(')');
    } else if (*c == '}') {
      return std::unexpected(TranslationError::missing_argument("math group"));
    } else if (*c == '\'' && script_end == out.size()) {
      take();
      out.insert(script_start++, 1, '\'');
      script_end = out.size();
    } else if (is_math_literal(*c)) {
      take();
      append_math_literal(out, *c);
    } else if (math_text::prints_as_text(*c)) {
      take();
      if (text_end == out.size()) {
        out.pop_back();
        utf8::append(out, *c);
        out.push_back('"');
      } else {
        out += quoted_text(*c);
      }
      text_end = out.size();
    } else {
      return std::unexpected(unsupported_char(*c));
    }
  }
}

MathConverter::Converted MathConverter::convert_argument() {
  skip_whitespace();
  if (peek() == U'{') {
    take();
    return group_until_close();
  }
  return convert_atom();
}

MathConverter::Converted MathConverter::convert_atom() {
  skip_whitespace();
  const auto c = peek();
  if (!c) return std::unexpected(TranslationError::missing_argument("math atom"));
  if (*c == '\\') return convert_command();
  if (math_text::prints_as_text(*c)) {
    take();
    return quoted_text(*c);
  }
  if (!is_math_literal(*c)) return std::unexpected(unsupported_char(*c));
  take();
  std::string out;
  append_math_literal(out, *c);
  return out;
}

MathConverter::Converted MathConverter::convert_command() {
  take();  // the backslash
  const auto first = peek();
  if (!first) return std::unexpected(TranslationError::unsupported(""));
  if (!ascii::is_letter(*first)) {
    take();
    switch (*first) {
      case '#': case '&': case '_': case '{': case '}':
        return std::string{'\\', static_cast<char>(*first)};
      case '%':
        return std::string("%");
      case ',': case ' ':
        return std::string(" ");
      default:
        return std::unexpected(unsupported_char(*first));
    }
  }
  const std::size_t start = pos_;
  while (pos_ < input_.size() && ascii::is_letter(static_cast<unsigned char>(input_[pos_]))) ++pos_;
  const std::string_view name = input_.substr(start, pos_ - start);

  if (std::find(kGreek.begin(), kGreek.end(), name) != kGreek.end()) return std::string(name);
  for (const Fixed& f : kFixed) {
    if (f.name == name) return std::string(f.typst);
  }
  if (name == "fillin") {
    if (peek() == U'*') take();
    pos_ = TRY(required_argument(input_, pos_, '[', ']', "fillin")).end;
    return std::string("?");
  }
  const bool takes_arguments = name == "frac" || name == "dfrac" || name == "sqrt" || name == "mathrm" || name == "mathbb";
  if (!takes_arguments) return std::unexpected(TranslationError::unsupported(name));
  if (depth_ >= kMaxDepth) return std::unexpected(TranslationError::unsupported(name));
  ++depth_;
  Converted out = [&]() -> Converted {
    const std::string a = TRY(convert_argument());
    if (name == "frac" || name == "dfrac") {
      const std::string b = TRY(convert_argument());
      return "frac(" + a + "," + b + ")";
    }
    if (name == "sqrt") return "sqrt(" + a + ")";
    if (name == "mathrm") return "upright(" + a + ")";
    if (a.size() == 1 && std::string_view("CNQRZ").find(a[0]) != std::string_view::npos) return a + a;
    return std::unexpected(TranslationError::unsupported("mathbb"));
  }();
  --depth_;
  return out;
}

}  // namespace lorvix::translator
