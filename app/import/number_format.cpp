/*
 * Turns a spreadsheet's number format code into tokens and writes numbers, fractions, dates and
 * times by them. Reading comes first: Format::read splits the code at its semicolons, and
 * read_section makes a list of tokens from a part, settling for dates what depends on neighbouring
 * tokens. Format::show then picks a section by the value's sign and hands it to show_date or
 * show_number, which passes codes with a slash on to show_fraction. Showing leaves the sections
 * unchanged, so one Format serves many cells. An empty optional along the way means that the
 * format does not apply and the caller must write the number in the general manner.
 */
#include "app/import/number_format.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"
#include "core/time.hpp"

namespace lorvix::import::number_format {

namespace {

// The order matters: is_time_part takes Year and whatever follows it for a part of a date or time.
// A new kind for numbers belongs before Year, a new one for dates after it.
enum class Kind : std::uint8_t {
  Literal,
  General,
  Digit,     // c: '0', '#' or '?'
  Point,
  Group,     // ",": thousands, or a scale of 1000 after the last digit
  Percent,
  Exponent,  // c: '+' or '-'
  Slash,
  Year,      // count
  Month,     // count
  Day,       // count: 1-2 the day, 3 and more the weekday
  ChineseWeekday,
  Hour,
  Minute,
  Second,
  SubSecond,  // count: digits of a second's fraction
  AmPm,       // count: 0 "AM/PM", 1 "A/P", 2 "上午/下午"
  ElapsedHours,
  ElapsedMinutes,
  ElapsedSeconds,
};

// The fields in use depend on the kind. For AmPm the count is no length but a row of the name
// table in show_date, so it must stay within 0 to 2.
struct Token {
  Kind kind;
  std::string text;  // of a literal
  int count = 0;
  char c = 0;
};

bool is_time_part(Kind k) { return k >= Kind::Year; }

constexpr std::size_t kMaxCode = 255;  // bytes of a format code, as spreadsheet programs allow
// Caps the width handed to padded, so that a long run of one letter cannot ask for an equally long
// row of zeros.
constexpr int kMaxWidth = 12;          // digits of one part of a date or time

// When `unread` is set the tokens may be incomplete, so Format::show tests it before it looks at
// `date` or the tokens.
struct Section {
  std::vector<Token> tokens;
  bool date = false;
  bool unread = false;  // holds a part not read here
};

using ascii::to_lower;

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii::iequals(s.substr(0, prefix.size()), prefix);
}

// The bytes of the character at `i`.
std::size_t char_length(std::string_view s, std::size_t i) {
  // The cast is needed because a plain char may be signed, and a lead byte above 0x7F would then
  // compare as negative.
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A character cut off at the end of the text counts only the bytes that are there, so callers
  // never step past the end.
  return std::min(n, s.size() - i);
}

// Neighbouring literals merge into one token. show_fraction needs this: in "# ?/16" the "1" and
// the "6" arrive one by one, and only the joined "16" reads as the denominator.
void add_literal(std::vector<Token>& tokens, std::string_view text) {
  if (!tokens.empty() && tokens.back().kind == Kind::Literal) tokens.back().text += text;
  else tokens.push_back({Kind::Literal, std::string(text)});
}

// A bracketed part: elapsed time, a currency, a colour (no text), or a part
// not read here.
void read_bracket(Section& section, std::string_view inside) {
  auto& tokens = section.tokens;
  // One letter repeated, in either case, may be elapsed time: "[hh]" gives ElapsedHours with a
  // count of 2. Literal serves below as the mark for a letter that is none of the three.
  if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [&](char c) { return to_lower(c) == to_lower(inside[0]); })) {
    const char c = to_lower(inside[0]);
    const Kind kind = c == 'h' ? Kind::ElapsedHours : c == 'm' ? Kind::ElapsedMinutes : c == 's' ? Kind::ElapsedSeconds : Kind::Literal;
    if (kind != Kind::Literal) {
      tokens.push_back({kind, {}, std::min(static_cast<int>(inside.size()), kMaxWidth)});
      return;
    }
  }
  if (inside.starts_with('$')) {  // [$¥-804]: the currency, then the locale
    // Without a "-" find returns npos, and the length npos - 1 still takes everything after the
    // "$". For "[$-804]" the "-" stands at 1, so the length is 0 and no currency is added.
    const std::string_view currency = inside.substr(1, inside.find('-') - 1);
    if (!currency.empty()) add_literal(tokens, currency);
    return;
  }
  // A colour adds no token and leaves the section readable, so "[Red]0" shows the same text as
  // "0". The "color" prefix below covers the numbered ones, such as "[Color10]".
  static constexpr std::string_view kColours[] = {"black", "blue", "cyan", "green", "magenta", "red", "white", "yellow"};
  for (auto colour : kColours)
    if (ascii::iequals(inside, colour)) return;
  if (starts_with_nocase(inside, "color")) return;
  // Marking the section rather than failing the whole code keeps the other sections usable: only
  // values that fall to this one get no text.
  section.unread = true;  // a condition, other numerals, a calendar
}

// Works in two passes. The first cuts the text into tokens from left to right; the second, for
// dates only, tells minutes from months, finds fractions of a second and turns number marks into
// plain text. The order of the tests in the first pass matters, since the longer words must be
// tried before the single letters they contain.
Section read_section(std::string_view s) {
  Section section;
  auto& tokens = section.tokens;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const char l = to_lower(c);
    // Steps over the whole run of one letter, in either case, and returns its length. Only the
    // returned count is capped; `i` still moves past every letter, so the rest of a long run is
    // not read as a second part.
    auto run = [&](char of) {
      std::size_t j = i;
      while (j < s.size() && to_lower(s[j]) == of) ++j;
      const int n = std::min(static_cast<int>(j - i), kMaxWidth);
      i = j;
      return n;
    };
    if (c == '"') {
      // A quote that is never closed takes the rest of the section as its text.
      const std::size_t end = s.find('"', i + 1);
      add_literal(tokens, s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1));
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after the mark is taken with all its bytes, so an escaped Chinese character
      // stays whole. A mark at the very end has nothing after it, and n is 0.
      const std::size_t n = i + 1 < s.size() ? char_length(s, i + 1) : 0;
      if (c == '\\') add_literal(tokens, s.substr(i + 1, n));
      else if (c == '_') add_literal(tokens, " ");  // room as wide as the character: a blank
      i += 1 + n;                                  // "*": a fill, nothing
    } else if (c == '[') {
      const std::size_t end = s.find(']', i);
      // Reading stops here with the tokens unfinished, which is acceptable because an unread
      // section is never shown.
      if (end == std::string_view::npos) {
        section.unread = true;
        break;
      }
      read_bracket(section, s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '0' || c == '#' || c == '?') {
      tokens.push_back({Kind::Digit, {}, 0, c});
      ++i;
    } else if (c == '.' || c == ',' || c == '%' || c == '/') {
      tokens.push_back({c == '.' ? Kind::Point : c == ',' ? Kind::Group : c == '%' ? Kind::Percent : Kind::Slash});
      ++i;
    } else if (l == 'e' && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      tokens.push_back({Kind::Exponent, {}, 0, s[i + 1]});
      i += 2;
    } else if (starts_with_nocase(s.substr(i), "general")) {
      tokens.push_back({Kind::General});
      i += 7;
    } else if (starts_with_nocase(s.substr(i), "am/pm")) {
      tokens.push_back({Kind::AmPm, {}, 0});
      i += 5;
    } else if (starts_with_nocase(s.substr(i), "a/p")) {
      tokens.push_back({Kind::AmPm, {}, 1});
      i += 3;
    } else if (s.substr(i).starts_with("上午/下午")) {
      tokens.push_back({Kind::AmPm, {}, 2});
      i += std::string_view("上午/下午").size();
    } else if (l == 'y' || l == 'e') {
      tokens.push_back({Kind::Year, {}, run(l)});
    } else if (l == 'm') {
      tokens.push_back({Kind::Month, {}, run('m')});
    } else if (l == 'd') {
      tokens.push_back({Kind::Day, {}, run('d')});
    } else if (l == 'a') {
      tokens.push_back({Kind::ChineseWeekday, {}, run('a')});
    } else if (l == 'h') {
      tokens.push_back({Kind::Hour, {}, run('h')});
    } else if (l == 's') {
      tokens.push_back({Kind::Second, {}, run('s')});
    } else if (l == 'b' && i + 1 < s.size() && (s[i + 1] == '1' || s[i + 1] == '2')) {
      i += 2;  // the calendar: the Gregorian one is read here
    } else {
      // Whatever has no meaning of its own is shown as it stands, the digits 1 to 9 included, and
      // a whole character at a time.
      const std::size_t n = char_length(s, i);
      add_literal(tokens, s.substr(i, n));
      i += n;
    }
  }
  // A single date or time part makes the whole section a date.
  section.date = std::any_of(tokens.begin(), tokens.end(), [](const Token& t) { return is_time_part(t.kind); });
  // Number sections keep their tokens as read, because show_number and show_fraction still need
  // the point, comma, percent and slash as marks.
  if (!section.date) return section;
  // "m" is the minute after an hour or before a second, else the month;
  // ".0" after a second is its fraction.
  auto neighbour = [&](std::size_t at, int step) -> const Token* {
    // The index is signed so that a step to the left of the first token ends the loop instead of
    // wrapping round. Literals and number marks are passed over, so in "h:mm" the hour is found
    // across the colon.
    for (auto j = static_cast<std::ptrdiff_t>(at) + step; j >= 0 && j < static_cast<std::ptrdiff_t>(tokens.size()); j += step)
      if (is_time_part(tokens[static_cast<std::size_t>(j)].kind)) return &tokens[static_cast<std::size_t>(j)];
    return nullptr;
  };
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    Token& t = tokens[j];
    // Three or more letters are a month's name wherever they stand. With one or two, only the
    // nearest time part on either side counts: "mm:ss" has minutes, while in "yyyy-mm-dd hh:mm"
    // the first "mm" stays a month and the second becomes the minute.
    if (t.kind != Kind::Month || t.count > 2) continue;
    const Token* before = neighbour(j, -1);
    const Token* after = neighbour(j, 1);
    if ((before && (before->kind == Kind::Hour || before->kind == Kind::ElapsedHours)) ||
        (after && (after->kind == Kind::Second || after->kind == Kind::ElapsedSeconds)))
      t.kind = Kind::Minute;
  }
  std::vector<Token> settled;
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    const Token& t = tokens[j];
    // The point has to follow the seconds directly. "ss.000" becomes Second and one SubSecond with
    // a count of 3; a point elsewhere falls through to the switch and is plain text.
    if (t.kind == Kind::Point && !settled.empty() &&
        (settled.back().kind == Kind::Second || settled.back().kind == Kind::ElapsedSeconds) && j + 1 < tokens.size() &&
        tokens[j + 1].kind == Kind::Digit && tokens[j + 1].c == '0') {
      int zeros = 0;
      while (j + 1 < tokens.size() && tokens[j + 1].kind == Kind::Digit && tokens[j + 1].c == '0') ++zeros, ++j;
      settled.push_back({Kind::SubSecond, {}, zeros});
      continue;
    }
    // Beside time parts the number marks lose their meaning. They must become literals here, since
    // show_date writes nothing for a Slash or a Point and "yyyy/m/d" would lose its slashes.
    switch (t.kind) {
      case Kind::Point: add_literal(settled, "."); break;
      case Kind::Group: add_literal(settled, ","); break;
      case Kind::Percent: add_literal(settled, "%"); break;
      case Kind::Slash: add_literal(settled, "/"); break;
      case Kind::Digit: add_literal(settled, std::string(1, t.c)); break;
      case Kind::Literal: add_literal(settled, t.text); break;
      default: settled.push_back(t);
    }
  }
  tokens = std::move(settled);
  return section;
}

// ---- Numbers -------------------------------------------------------------

// A non-negative value's decimal digits, rounded half up at `decimals`
// places as a spreadsheet rounds the number it shows (1.005 → 1.01): the
// integer's digits ("0" for none) and exactly `decimals` digits after the point.
std::pair<std::string, std::string> decimal_digits(double v, int decimals) {
  // Rounding works on the decimal text rather than on the binary value, so a 5 that the text shows
  // is rounded as a 5. For "1.005" at two places the dropped digit is 5, and "100" becomes "101",
  // split again as "1" and "01".
  const std::string plain = number_text::format_plain(v);
  const auto point = plain.find('.');
  std::string whole = plain.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : plain.substr(point + 1);
  const auto keep = static_cast<std::size_t>(decimals);
  if (fraction.size() > keep) {
    const bool up = fraction[keep] >= '5';
    fraction.resize(keep);
    if (up) {
      std::string digits = whole + fraction;
      // The carry runs leftwards through the nines across the point. "9.995" at two places gives
      // "999", then "000", and the inserted 1 makes it "1000".
      std::size_t k = digits.size();
      while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
      if (k == 0) digits.insert(0, 1, '1');
      else ++digits[k - 1];
      // Split from the right, because the carry may have made the integer a digit longer: "1000"
      // with two decimals is "10" and "00".
      whole = digits.substr(0, digits.size() - keep);
      fraction = digits.substr(digits.size() - keep);
    }
  }
  fraction.resize(keep, '0');
  if (whole.empty()) whole = "0";
  return {whole, fraction};
}

std::string grouped(std::string digits) {
  // Goes from right to left, so an inserted comma does not shift the positions still to come:
  // 1234567 becomes "1234,567", then "1,234,567". The signed index ends the loop at once for three
  // digits or fewer.
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  return digits;
}

// The digits of `whole` laid into `places` (the placeholders in order, left
// to right): one digit a place from the right, the first place taking the
// digits left over, an empty place by its kind ("0" a zero, "?" a blank,
// "#" nothing). With `group`, the whole number is laid into the first place.
std::vector<std::string> lay_digits(std::string whole, const std::vector<char>& places, bool group) {
  // One string a place lets show_number write literals between the digits: 5551234 under
  // "000-0000" comes out as "555-1234".
  std::vector<std::string> out(places.size());
  if (places.empty()) return out;
  if (whole == "0") whole.clear();  // a zero is shown only by a "0" place
  const std::size_t n = places.size();
  if (group) {
    // The least number of digits is counted from the leftmost place that is not "#". For "#,##0"
    // it is 1, so zero shows "0"; for "0,000" it is 4, so 12 is filled up to "0012" and grouped as
    // "0,012".
    std::size_t min = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (places[k] != '#') {
        min = n - k;
        break;
      }
    if (whole.size() < min) whole.insert(0, min - whole.size(), '0');
    out[0] = grouped(whole);
    return out;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t from_right = n - 1 - k;
    // The first place takes the surplus: "1234" in two places is laid as "123" and "4".
    if (k == 0 && whole.size() > n) {
      out[0] = whole.substr(0, whole.size() - n + 1);
    } else if (from_right < whole.size()) {
      out[k] = std::string(1, whole[whole.size() - 1 - from_right]);
    } else {
      out[k] = places[k] == '0' ? "0" : places[k] == '?' ? " " : "";
    }
  }
  return out;
}

// The numerator and denominator nearest to `fraction` (0 ≤ fraction < 1)
// with a denominator of at most `max_denominator`, or exactly `fixed`: by
// its continued fraction, the last convergent within the bound or the
// semiconvergent beyond it, whichever is nearer.
std::pair<std::int64_t, std::int64_t> nearest_fraction(double fraction, std::int64_t max_denominator, std::int64_t fixed) {
  // The numerator may reach the denominator here: 0.99 in sixteenths is 15.84, rounded to 16/16.
  // show_fraction carries that into the integer when there is one.
  if (fixed > 0) return {std::llround(fraction * static_cast<double>(fixed)), fixed};
  // p1/q1 is the latest convergent and p0/q0 the one before it; 0/1 and 1/0 are the usual start.
  // For 0.333 and at most 9 the steps give 0/1 and 1/3, and the next denominator would be far
  // beyond 9.
  std::int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double rest = fraction;
  for (int step = 0; step < 64; ++step) {
    const double whole = std::floor(rest);
    if (whole > 1e15) break;
    const auto a = static_cast<std::int64_t>(whole);
    const std::int64_t q2 = q0 + a * q1;
    if (q2 > max_denominator) break;
    std::tie(p0, q0, p1, q1) = std::tuple(p1, q1, p0 + a * p1, q2);
    // The expansion has ended when nothing is left over; going on would divide by zero or by mere
    // rounding error.
    if (rest - whole < 1e-12) break;
    rest = 1 / (rest - whole);
  }
  if (q1 == 0) return {0, 1};
  // k is the largest multiple that keeps the denominator within the bound. For 0.333 it is (9 - 1)
  // / 3 = 2, giving 2/7, which is farther off than 1/3, so the convergent is returned. It also
  // wins a tie.
  const std::int64_t k = (max_denominator - q0) / q1;
  const std::pair<std::int64_t, std::int64_t> semi{p0 + k * p1, q0 + k * q1}, last{p1, q1};
  auto error = [&](const std::pair<std::int64_t, std::int64_t>& f) {
    return std::fabs(fraction - static_cast<double>(f.first) / static_cast<double>(f.second));
  };
  return error(semi) < error(last) ? semi : last;
}

// show_number calls this only for tokens with a slash, so `slash` below is never the end. `v`
// comes without its sign, which `minus` carries.
std::optional<std::string> show_fraction(const std::vector<Token>& tokens, double v, bool minus) {
  if (v >= 1e15) return std::nullopt;  // past what a whole number of 64 bits holds exactly
  const auto slash = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.kind == Kind::Slash; });
  // Before the slash: the integer's places and the numerator's, apart when
  // something stands between them.
  std::vector<std::vector<std::size_t>> groups;
  bool apart = true;
  for (auto it = tokens.begin(); it != slash; ++it) {
    if (it->kind == Kind::Digit) {
      if (apart) groups.emplace_back();
      groups.back().push_back(static_cast<std::size_t>(it - tokens.begin()));
      apart = false;
    } else {
      apart = true;
    }
  }
  if (groups.empty()) return std::nullopt;
  int denominator_places = 0;
  std::int64_t fixed = 0;
  // After the slash stand either places, whose number limits the denominator, or a literal
  // starting with 1 to 9, which fixes it.
  for (auto it = slash + 1; it != tokens.end(); ++it) {
    if (it->kind == Kind::Digit) ++denominator_places;
    else if (denominator_places == 0 && it->kind == Kind::Literal && !it->text.empty() && it->text[0] >= '1' && it->text[0] <= '9')
      fixed = std::atoll(it->text.c_str());
    else break;
  }
  // Two groups before the slash, as in "# ?/?", set the integer apart. With one group the whole
  // value goes into the numerator: 1.5 under "?/?" is "3/2".
  const bool has_whole = groups.size() > 1;
  double whole_part = has_whole ? std::floor(v) : 0;
  // One place allows denominators up to 9, two up to 99. The lower clamp covers a fixed
  // denominator, which has no places of its own.
  const std::int64_t max_d = static_cast<std::int64_t>(std::pow(10, std::clamp(denominator_places, 1, 9))) - 1;
  auto [n, d] = nearest_fraction(v - whole_part, max_d, fixed);
  // A fraction that rounds up to one is carried: 2.99 under "# ?/?" finds 1/1 and becomes 3 with
  // no fraction.
  if (has_whole && n == d) whole_part += 1, n = 0;
  const std::vector<std::size_t>& numerator = groups.back();
  std::string out = minus ? "-" : "";
  std::size_t denominator_left = static_cast<std::size_t>(denominator_places);
  // Zero itself keeps its fraction, 0/1, since the "#" place before it may show nothing.
  const bool hide = has_whole && n == 0 && whole_part != 0;  // a whole number: no fraction after it
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    const Token& t = tokens[j];
    if (t.kind == Kind::Literal) {
      // With the fraction hidden, literals after the numerator go too, among them the text of a
      // fixed denominator.
      if (!(hide && j > numerator.back())) out += t.text;
      continue;
    }
    if (t.kind == Kind::Slash) {
      if (!hide) out += '/';
      continue;
    }
    if (t.kind != Kind::Digit) continue;
    if (has_whole && std::find(groups.front().begin(), groups.front().end(), j) != groups.front().end()) {
      // The integer is written whole at its first place, and its later places add nothing. The
      // numerator and denominator below are handled the same way, without padding.
      if (j == groups.front().front()) {
        std::vector<char> places;
        for (auto k : groups.front()) places.push_back(tokens[k].c);
        for (const auto& piece : lay_digits(fmt::format("{}", static_cast<std::int64_t>(whole_part)), places, false))
          out += piece;
      }
    } else if (std::find(numerator.begin(), numerator.end(), j) != numerator.end()) {
      if (j == numerator.front() && !hide) out += fmt::format("{}", n);
    } else if (denominator_left > 0) {
      // The count equals the number of places only at the first of them, so the denominator is
      // written once.
      if (denominator_left-- == static_cast<std::size_t>(denominator_places) && !hide) out += fmt::format("{}", d);
    }
  }
  return out;
}

// Takes the absolute value and the sign apart. A first walk over the tokens collects the places,
// the scaling and the exponent; the digits are then worked out in full, because rounding can
// change their number, and a second walk writes them between the literals.
std::optional<std::string> show_number(const Section& section, double v, bool minus) {
  const auto& tokens = section.tokens;
  const auto has = [&](Kind k) { return std::any_of(tokens.begin(), tokens.end(), [k](const Token& t) { return t.kind == k; }); };
  if (has(Kind::General)) {
    std::string out = minus ? "-" : "";
    for (const Token& t : tokens)
      out += t.kind == Kind::Literal ? t.text : t.kind == Kind::General ? number_text::format_plain(v) : "";
    return out;
  }
  if (has(Kind::Slash) && has(Kind::Digit)) return show_fraction(tokens, v, minus);

  // The places before the point (or the exponent), after it, and of the exponent.
  std::vector<char> whole_places, fraction_places, exponent_places;
  bool group = false, after_point = false, in_exponent = false;
  int percents = 0, scale = 0;
  char exponent_sign = 0;
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    const Token& t = tokens[j];
    switch (t.kind) {
      case Kind::Digit:
        (in_exponent ? exponent_places : after_point ? fraction_places : whole_places).push_back(t.c);
        break;
      case Kind::Point: after_point = true; break;
      case Kind::Exponent:
        in_exponent = true;
        exponent_sign = t.c;
        break;
      case Kind::Percent: ++percents; break;
      case Kind::Group: {
        // Between places it groups thousands; after the last it divides by 1000.
        const bool place_follows = j + 1 < tokens.size() && tokens[j + 1].kind == Kind::Digit;
        const bool place_later = std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(j) + 1, tokens.end(),
                                             [](const Token& u) { return u.kind == Kind::Digit; });
        // "#,##0," holds both uses: its first comma has a place right after it and groups, its
        // last has none after it and divides by 1000.
        if (!after_point && place_follows) group = true;
        else if (!place_later) ++scale;
        break;
      }
      default: break;
    }
  }
  // Scaling comes before the exponent and the rounding, so that both see the number as shown: 0.25
  // under "0%" is 25, and 1234567 under "0.0,," is 1.234567, shown as "1.2".
  for (int i = 0; i < percents; ++i) v *= 100;
  for (int i = 0; i < scale; ++i) v /= 1000;

  const int decimals = static_cast<int>(fraction_places.size());
  int exponent = 0;
  // Zero has no logarithm and keeps the exponent 0.
  if (in_exponent && v != 0) {
    const int whole_digits = std::max<int>(1, static_cast<int>(whole_places.size()));
    // 12345 has the exponent 4. "0.00E+00" shows it as "1.23E+04", while "##0.0E+0" lowers it to
    // the multiple 3 and shows "12.3E+3". The remainder is taken twice because it is negative for
    // small numbers: -4 gives 2, and the exponent becomes -6.
    exponent = static_cast<int>(std::floor(std::log10(v)));
    // "##0.0E+0": the exponent a multiple of the places before the point.
    if (!whole_places.empty() && whole_places.front() == '#') exponent -= ((exponent % whole_digits) + whole_digits) % whole_digits;
    else exponent -= whole_digits - 1;
    v /= std::pow(10.0, exponent);
  }
  auto [whole, fraction] = decimal_digits(v, decimals);
  if (in_exponent && whole.size() > std::max<std::size_t>(1, whole_places.size()) && (whole_places.empty() || whole_places.front() != '#')) {
    // Rounding carried over (9.995 → 10.00): one place to the exponent.
    ++exponent;
    std::tie(whole, fraction) = decimal_digits(v / 10, decimals);
  }
  // Trailing zeros of "#" places go, of "?" places become blanks.
  for (std::size_t k = fraction.size(); k > 0 && fraction[k - 1] == '0' && fraction_places[k - 1] != '0'; --k)
    fraction[k - 1] = fraction_places[k - 1] == '?' ? ' ' : '\0';
  // Dropped zeros were only marked until now, so that the digits and fraction_places kept the same
  // positions during the loop. 1.5 under "0.0#" ends as "1.5".
  std::erase(fraction, '\0');
  const std::vector<std::string> laid = lay_digits(whole, whole_places, group);
  std::string exponent_text;
  if (in_exponent) {
    exponent_text = fmt::format("{}", std::abs(exponent));
    const std::size_t zeros = static_cast<std::size_t>(std::count(exponent_places.begin(), exponent_places.end(), '0'));
    // Only the "0" places of the exponent set its least width: 4 under "E+00" is "04".
    if (exponent_text.size() < zeros) exponent_text.insert(0, zeros - exponent_text.size(), '0');
    // A negative exponent always shows its sign; a positive one shows "+" only if the code says
    // "E+".
    exponent_text.insert(0, exponent < 0 ? "E-" : exponent_sign == '+' ? "E+" : "E");
  }

  // The sign goes before everything, literals included: -5 under a quoted "¥" and "0" is "-¥5".
  std::string out = minus ? "-" : "";
  std::size_t whole_at = 0;
  bool fraction_written = false, whole_overflow = whole_places.empty() && whole != "0";
  if (whole_overflow) out += whole;  // ".00" still shows what is before the point
  after_point = in_exponent = false;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Kind::Literal: out += t.text; break;
      case Kind::Percent: out += '%'; break;
      case Kind::Point:
        // The point is written even when no digit is left after it: 1 under "0.#" shows "1.".
        out += '.';
        after_point = true;
        break;
      case Kind::Exponent:
        out += exponent_text;
        in_exponent = true;
        break;
      case Kind::Digit:
        // The places of the exponent are already part of exponent_text.
        if (in_exponent) break;
        if (!after_point) {
          // Both walks sort the places by the same rule, so whole_at stays within `laid`.
          out += laid[whole_at++];
        } else if (!fraction_written) {
          out += fraction;
          fraction_written = true;
        }
        break;
      default: break;
    }
  }
  return out;
}

// ---- Dates and times -----------------------------------------------------

constexpr std::int64_t kDays1899_12_30 = -25569;  // from 1970-01-01
// Day 0 of the reckoning from 1904. The reckoning from 1900 gives the same date the serial 1462:
// -25569 + 1462 = -24107.
constexpr std::int64_t kDays1904_01_01 = -24107;
// An exclusive bound: the last day shown is 9999-12-31.
constexpr double kLastSerial = 2958466;  // 10000-01-01

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};
// Starts with Sunday, as kChineseWeekdays does, because one weekday index serves both tables.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kChineseWeekdays = {"日", "一", "二", "三", "四", "五", "六"};

// The width is a minimum; a longer number keeps all its digits, as elapsed hours need.
std::string padded(std::int64_t n, int width) { return fmt::format("{:0{}}", n, width); }

// Rounds the serial once to whole units of the finest part shown, then takes day, hour, minute and
// second from that one integer, so the parts always agree with each other.
std::optional<std::string> show_date(const Section& section, double v, bool from_1904) {
  if (v < 0 || v >= kLastSerial || !std::isfinite(v)) return std::nullopt;
  const auto& tokens = section.tokens;
  int sub_digits = 0;
  // Has to be known before anything is written, because the marker usually follows the hour, as in
  // "h:mm AM/PM".
  bool twelve_hours = false;
  for (const Token& t : tokens) {
    if (t.kind == Kind::SubSecond) sub_digits = std::max(sub_digits, t.count);
    if (t.kind == Kind::AmPm) twelve_hours = true;
  }
  sub_digits = std::min(sub_digits, 3);
  // The time is rounded to the finest unit shown, a second at least.
  const auto per_second = static_cast<std::int64_t>(std::pow(10, sub_digits));
  const std::int64_t per_day = 86400 * per_second;
  // Rounding the whole value lets a carry run into the next day: 1.999999 in seconds is 172799.91,
  // rounded to 172800, so it shows day 2 at 0:00:00 and never a 60th second.
  const std::int64_t units = std::llround(v * static_cast<double>(per_day));
  const std::int64_t serial = units / per_day;
  const std::int64_t of_day = units % per_day;
  const std::int64_t seconds = of_day / per_second, sub = of_day % per_second;
  const std::int64_t hour = seconds / 3600, minute = seconds / 60 % 60, second = seconds % 60;

  time::CivilDate date{};
  std::int64_t days = 0;  // from 1970-01-01, for the weekday
  if (from_1904) {
    days = kDays1904_01_01 + serial;
    date = time::civil_from_days(days);
  } else if (serial <= 60) {
    // The reckoning counts a 29 February 1900 that never was, and a day 0.
    days = kDays1899_12_30 + serial + 1;
    // The days 60 and 0 are no real dates, so civil_from_days cannot yield them. Their month still
    // lies within 1 to 12, as the lookup in kMonths requires.
    date = serial == 60 ? time::CivilDate{1900, 2, 29} : serial == 0 ? time::CivilDate{1900, 1, 0} : time::civil_from_days(days);
  } else {
    days = kDays1899_12_30 + serial;
    date = time::civil_from_days(days);
  }
  // 11 is 4, the index of Thursday, plus 7 to lift the negative remainders of days before 1970: -1
  // gives 10 % 7 = 3, a Wednesday.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

  std::string out;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Kind::Literal: out += t.text; break;
      case Kind::Year: out += t.count <= 2 ? padded(date.year % 100, 2) : padded(date.year, 4); break;
      case Kind::Month:
        if (t.count <= 2) out += padded(date.month, t.count);
        else if (t.count == 3) out += kMonths[date.month - 1].substr(0, 3);
        else if (t.count == 5) out += kMonths[date.month - 1].substr(0, 1);
        else out += kMonths[date.month - 1];
        break;
      case Kind::Day:
        if (t.count <= 2) out += padded(date.day, t.count);
        else if (t.count == 3) out += kWeekdays[weekday].substr(0, 3);
        else out += kWeekdays[weekday];
        break;
      // Three letters give the bare character, "三", and four or more put "星期" before it.
      case Kind::ChineseWeekday: out += (t.count >= 4 ? "星期" : "") + std::string(kChineseWeekdays[weekday]); break;
      case Kind::Hour: {
        // Both midnight and noon show as 12, and 13 as 1.
        const std::int64_t h = twelve_hours ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
        out += padded(h, std::min(t.count, 2));
        break;
      }
      case Kind::Minute: out += padded(minute, std::min(t.count, 2)); break;
      case Kind::Second: out += padded(second, std::min(t.count, 2)); break;
      // `sub` counts the finest unit of the whole format, so it is padded to that width first and
      // then cut to this part's own digits: 5 thousandths are "005", not "5".
      case Kind::SubSecond: out += "." + padded(sub, sub_digits).substr(0, static_cast<std::size_t>(t.count)); break;
      case Kind::AmPm: {
        static constexpr std::string_view kNames[3][2] = {{"AM", "PM"}, {"A", "P"}, {"上午", "下午"}};
        out += kNames[t.count][hour >= 12 ? 1 : 0];
        break;
      }
      // Elapsed parts include the whole days: 1.5 under "[h]:mm" is 1 * 24 + 12, shown as "36:00".
      case Kind::ElapsedHours: out += padded(serial * 24 + hour, t.count); break;
      case Kind::ElapsedMinutes: out += padded((serial * 24 + hour) * 60 + minute, t.count); break;
      case Kind::ElapsedSeconds: out += padded(serial * 86400 + seconds, t.count); break;
      default: break;
    }
  }
  return out;
}

// Splits at the ";" that are not quoted, escaped or bracketed.
std::vector<std::string_view> split_sections(std::string_view code) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  bool quoted = false, bracketed = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      quoted = c != '"';
    } else if (bracketed) {
      bracketed = c != ']';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      bracketed = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Skipping one byte is enough even for a longer character, since its remaining UTF-8 bytes
      // never equal an ASCII mark.
      ++i;
    } else if (c == ';') {
      out.push_back(code.substr(from, i - from));
      from = i + 1;
    }
  }
  // The last part is added even when empty, so the result has at least one element, which
  // Format::show relies on for sections[0].
  out.push_back(code.substr(from));
  return out;
}

}  // namespace

// Holds one to three sections, filled by Format::read and only read afterwards.
struct Compiled {
  std::vector<Section> sections;  // for numbers: positive, negative, zero
};

// The views refer to string literals, so they stay valid for the whole run. The codes use the
// syntax that Format::read takes.
std::optional<std::string_view> builtin_code(std::uint32_t id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"¥\"#,##0;\"¥\"\\-#,##0";
    case 6: return "\"¥\"#,##0;[Red]\"¥\"\\-#,##0";
    case 7: return "\"¥\"#,##0.00;\"¥\"\\-#,##0.00";
    case 8: return "\"¥\"#,##0.00;[Red]\"¥\"\\-#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/??";
    case 14: return "yyyy/m/d";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "yyyy/m/d h:mm";
    case 27: case 36: case 50: case 52: case 57: return "yyyy\"年\"m\"月\"";
    case 28: case 29: case 51: case 53: case 54: case 58: return "m\"月\"d\"日\"";
    case 30: return "m-d-yy";
    case 31: return "yyyy\"年\"m\"月\"d\"日\"";
    case 32: return "h\"时\"mm\"分\"";
    case 33: return "h\"时\"mm\"分\"ss\"秒\"";
    case 34: case 55: return "上午/下午h\"时\"mm\"分\"";
    case 35: case 56: return "上午/下午h\"时\"mm\"分\"ss\"秒\"";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 41: return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42: return "_(\"¥\"* #,##0_);_(\"¥\"* \\(#,##0\\);_(\"¥\"* \"-\"_);_(@_)";
    case 43: return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"?\?_);_(@_)";
    case 44: return "_(\"¥\"* #,##0.00_);_(\"¥\"* \\(#,##0.00\\);_(\"¥\"* \"-\"?\?_);_(@_)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return std::nullopt;
  }
}

// These members are defined here because unique_ptr needs the complete Compiled to delete it. A
// Format that has been moved from holds a null pointer, and show must not be called on it.
Format::Format(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
Format::Format(Format&&) noexcept = default;
Format& Format::operator=(Format&&) noexcept = default;
Format::~Format() = default;

std::optional<Format> Format::read(std::string_view code) {
  const std::string_view trimmed = utf8::trim(code);
  // No program writes a code longer than this; each cell would show it all.
  if (trimmed.empty() || trimmed == "@" || ascii::iequals(trimmed, "general") ||
      code.size() > kMaxCode)
    return std::nullopt;
  auto compiled = std::make_unique<Compiled>();
  // Splits the code untrimmed, because blanks at its ends are literals and part of what is shown.
  // read_section copies the texts it keeps, so the Format does not depend on `code` afterwards.
  const auto parts = split_sections(code);
  // A fourth section is for text, which is shown as it is.
  for (std::size_t i = 0; i < parts.size() && i < 3; ++i) compiled->sections.push_back(read_section(parts[i]));
  return Format(std::move(compiled));
}

// A section of its own for negative numbers brings its own sign: -5 under "0;(0)" is "(5)", while
// under "0" alone it is "-5". Zero uses the first section unless there is a third.
std::optional<std::string> Format::show(double value, bool from_1904) const {
  const auto& sections = compiled_->sections;
  if (!std::isfinite(value)) return std::nullopt;
  const Section* section = &sections[0];
  bool minus = value < 0;
  if (value < 0 && sections.size() >= 2) {
    section = &sections[1];
    minus = false;
  } else if (value == 0 && sections.size() >= 3) {
    section = &sections[2];
  }
  if (section->unread) return std::nullopt;
  // A negative value without its own section stays negative, so show_date refuses it; with one,
  // its absolute value is shown as a date.
  if (section->date) return show_date(*section, minus ? value : std::fabs(value), from_1904);
  return show_number(*section, std::fabs(value), minus);
}

}  // namespace lorvix::import::number_format
