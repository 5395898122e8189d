// The passthrough filter refuses by plain substring and byte tests, so code,
// strings and comments of a block are all held to the same rules.
#include "render/translator_checks.hpp"

#include <array>
#include <optional>

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::translator {

namespace {

using ascii::is_alnum;
using ascii::is_digit;
using ascii::is_letter;
using ascii::is_lower;

// In refusal order: the first one found names the reason.
constexpr std::array<std::string_view, 24> kForbidden = {
    "#include", "#image", "#read",  "#bibliography", "#csv",  "#json",  "#yaml",  "#toml",
    "#xml",     "#plugin", "#import", "#sys",        "plugin(", "include(", "image(", "read(",
    "bibliography(", "csv(", "json(", "yaml(", "toml(", "xml(", "import(", "$$",
};

// Names that reach a file, also where no call or "#" follows them: a block
// may bind one to another name (`let i = image`), wrap it (`(image)(…)`) or
// derive from it (`image.with(…)`).
constexpr std::array<std::string_view, 13> kFileNames = {
    "image", "read", "csv", "json", "yaml", "toml", "xml", "cbor", "plugin", "bibliography", "include", "import", "pdf",
};

bool is_identifier_char(char c) { return is_alnum(c) || c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80; }

// The first of kFileNames that the block uses as a whole identifier.
std::optional<std::string_view> file_name_used(std::string_view block) {
  for (const std::string_view name : kFileNames) {
    for (std::size_t at = block.find(name); at != std::string_view::npos; at = block.find(name, at + 1)) {
      const bool starts = at == 0 || !is_identifier_char(block[at - 1]);
      const std::size_t end = at + name.size();
      if (starts && (end == block.size() || !is_identifier_char(block[end]))) return name;
    }
  }
  return std::nullopt;
}

std::size_t count_non_overlapping(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Base-prefixed and exponent literals would slip past the digit-run budget.
bool has_big_number_notation(std::string_view b) {
  const std::size_t n = b.size();
  const auto at = [&](std::size_t i) { return i < n ? b[i] : '\0'; };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = b[i];
    if (c == '0') {
      const char base = at(i + 1);
      const bool prefix = base == 'b' || base == 'o' || base == 'x' || base == 'B' || base == 'O' || base == 'X';
      const bool starts_number = i == 0 || !(b[i - 1] == '_' || is_alnum(b[i - 1]));
      if (prefix && is_alnum(at(i + 2)) && starts_number) return true;
    } else if ((c == 'e' || c == 'E') && i > 0 && is_digit(b[i - 1])) {
      const char next = at(i + 1);
      const bool exponent = is_digit(next) || ((next == '+' || next == '-') && is_digit(at(i + 2)));
      if (!exponent) continue;
      std::size_t run = i;
      while (run > 0 && (is_digit(b[run - 1]) || b[run - 1] == '_')) --run;
      if (run == 0 || !is_letter(b[run - 1])) return true;
    }
  }
  return false;
}

// Every digit run, and every chain of runs joined by `*`, stays below 10000,
// which bounds loop ranges and array sizes a block can ask for.
bool within_literal_budget(std::string_view block) {
  bool pending = false;
  std::int64_t literal = 0;
  // The chain's value so far; a flag beside it, since g++ -O3 takes an
  // optional here for one read before it is set.
  std::int64_t product = 0;
  bool chained = false;
  bool star = false;
  const auto settle = [&]() -> bool {
    if (!pending) return true;
    std::int64_t value = literal;
    if (star && chained && __builtin_mul_overflow(value, product, &value)) return false;
    if (value > kMaxTypstLiteral) return false;
    product = value;
    chained = true;
    star = false;
    pending = false;
    literal = 0;
    return true;
  };
  for (std::size_t i = 0; i < block.size();) {
    const utf8::Decoded d = utf8::decode(block, i);
    i += d.length;
    const char32_t c = d.scalar;
    if (is_digit(c)) {
      const auto digit = static_cast<std::int64_t>(c - '0');
      if (__builtin_mul_overflow(literal, 10, &literal) || __builtin_add_overflow(literal, digit, &literal)) {
        literal = INT64_MAX;
      }
      pending = true;
    } else if (c == '_' && pending) {
      // a digit separator: part of the literal, not of its value
    } else if (utf8::is_white_space(c)) {
      if (!settle()) return false;
    } else if (c == '*') {
      if (!settle()) return false;
      if (chained) star = true;
    } else {
      if (!settle()) return false;
      chained = false;
    }
  }
  return settle();
}

}  // namespace

Check validate_typst_block(std::string_view raw) {
  const std::string_view block = utf8::trim(raw);
  if (block.empty()) return std::unexpected(TranslationError::disallowed("empty"));
  if (utf8::count_scalars(block) > kMaxTypstBlockChars) return std::unexpected(TranslationError::disallowed("too_long"));
  for (const std::string_view word : kForbidden) {
    if (block.find(word) != std::string_view::npos) return std::unexpected(TranslationError::disallowed(word));
  }
  if (auto name = file_name_used(block)) return std::unexpected(TranslationError::disallowed(*name));
  if (count_non_overlapping(block, "for ") > kMaxTypstForLoops) {
    return std::unexpected(TranslationError::disallowed("budget_loop_count"));
  }
  if (has_big_number_notation(block)) return std::unexpected(TranslationError::disallowed("budget_int_notation"));
  if (!within_literal_budget(block)) return std::unexpected(TranslationError::disallowed("budget_int_literal"));
  std::size_t open = 0, close = 0;
  for (const char c : block) {
    open += c == '[';
    close += c == ']';
  }
  if (open != close) return std::unexpected(TranslationError::disallowed("unbalanced_brackets"));
  return {};
}

Check validate_asset_name(std::string_view name) {
  if (utf8::count_scalars(name) > kMaxAssetNameChars) return std::unexpected(TranslationError::invalid_asset("name_too_long"));
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(TranslationError::invalid_asset("extension"));
  const std::string_view ext = name.substr(dot + 1);
  if (ext != "png" && ext != "jpg") return std::unexpected(TranslationError::invalid_asset("extension"));
  const std::string_view stem = name.substr(0, dot);
  const auto stem_char = [](char c) { return is_lower(c) || is_digit(c) || c == '-'; };
  bool ok = !stem.empty() && stem[0] != '-';
  for (const char c : stem) ok = ok && stem_char(c);
  if (!ok) return std::unexpected(TranslationError::invalid_asset("name_charset"));
  return {};
}

Check validate_asset_width(std::string_view width) {
  const auto refuse = [] { return std::unexpected(TranslationError::invalid_asset("width")); };
  constexpr std::array<std::string_view, 4> kUnits = {"cm", "mm", "pt", "em"};
  bool has_unit = false;
  for (const std::string_view unit : kUnits) has_unit = has_unit || width.ends_with(unit);
  if (!has_unit) return refuse();
  const std::string_view number = width.substr(0, width.size() - 2);
  if (number.empty() || number.size() > 8) return refuse();
  const std::size_t dot = number.find('.');
  if (dot != std::string_view::npos && (dot == 0 || dot + 1 == number.size())) return refuse();
  for (std::size_t i = 0; i < number.size(); ++i) {
    if (i != dot && !is_digit(number[i])) return refuse();
  }
  return {};
}

}  // namespace lorvix::translator
