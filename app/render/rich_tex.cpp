#include "app/render/rich_tex.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/render/tex_engine.hpp"
#include "app/render/tool_discovery.hpp"
#include "core/base/ascii.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"
#include "core/math_text.hpp"
#include "core/parser.hpp"

namespace lorvix::render {
namespace {

constexpr std::string_view kUnsafePrimitives[] = {
    "input",   "@@input", "@input",   "openout",  "write",             "closeout", "include",         "includeonly",
    "openin",  "read",    "readline", "InputIfFileExists", "import", "subimport", "lstinputlisting", "verbatiminput",
    // Builds any command, these among them, from the letters of its name.
    "csname",
    // Hands the PDF driver a command of its own: it opens any file it is
    // told, past TeX's paranoid setting.
    "special",
    // Read text again as TeX source, or make another character the escape
    // character: every name above could then be spelled anew.
    "scantokens", "catcode", "everyeof",
    // Read a file's bytes, size or digest into the text.
    "filedump", "mdfivesum", "filesize",
    // Build a command from a name as \csname does; switch on the syntax in
    // which countless commands do; or change which letter a case change
    // makes, and with it the name a builder below is given.
    "cs:w", "ExpandArgs", "ExplSyntaxOn", "lccode", "uccode",
};

// What a template may use that question text may not: its own character
// codes and its own syntax.
constexpr std::string_view kTemplatePrimitives[] = {"catcode", "lccode", "uccode", "ExplSyntaxOn"};

// Commands that run the command their argument names (an environment runs
// the command of its name): a name given them counts as written out, and
// one they are given by anything but its letters, as built.
constexpr std::string_view kNameBuilders[] = {"begin", "end", "UseName", "@nameuse", "use:c"};

constexpr std::string_view kBeginLrqtypst = "\\begin{lrqtypst}";
constexpr std::string_view kEndLrqtypst = "\\end{lrqtypst}";
constexpr std::size_t kMaxDiagnostics = 6;
constexpr std::size_t kLookAhead = 15;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_tex_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The value of `n` lower-case hex digits at `at`, when they are there.
std::optional<char32_t> hex_at(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_tex_hex(text[i])) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(text[i] <= '9' ? text[i] - '0' : text[i] - 'a' + 10);
  }
  return v;
}

bool repeats(std::string_view text, std::size_t at, std::size_t n, char c) {
  if (at + n > text.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (text[i] != c) return false;
  return true;
}

struct Made {
  char32_t c;
  std::size_t end;  // where the text goes on
};

// The character that a doubled superscript character `sup` makes with the
// text from `at` (just after the pair): six of them and six hex digits,
// four and four, two and two, or one character below 128 moved by 64.
std::optional<Made> superscript_notation(std::string_view text, std::size_t at, char sup) {
  if (repeats(text, at, 4, sup)) {
    if (auto v = hex_at(text, at + 4, 6); v && *v <= 0x10FFFF) return Made{*v, at + 10};
  }
  if (repeats(text, at, 2, sup)) {
    if (auto v = hex_at(text, at + 2, 4)) return Made{*v, at + 6};
  }
  if (auto v = hex_at(text, at, 2)) return Made{*v, at + 2};
  if (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) {
    const auto c = static_cast<char32_t>(text[at]);
    return Made{c < 0x40 ? c + 0x40 : c - 0x40, at + 1};
  }
  return std::nullopt;
}

bool is_superscript(char32_t c) { return c == '^' || c == '\v'; }

// The text as TeX reads its superscript notation ("^^5c" is a backslash;
// LaTeX also takes the vertical tab for "^"). A character made so is read
// again with what follows, as TeX does, so "^^5e^5c" is a backslash too.
std::string read_superscript_notation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::optional<char32_t> made;  // read before text[i]
  std::size_t i = 0;
  while (made || i < text.size()) {
    const char32_t c = made ? *made : static_cast<unsigned char>(text[i]);
    const std::size_t after = made ? i : i + 1;
    if (is_superscript(c) && after < text.size() && static_cast<unsigned char>(text[after]) == c) {
      if (auto next = superscript_notation(text, after + 1, static_cast<char>(c))) {
        made = next->c;
        i = next->end;
        continue;
      }
    }
    if (made) utf8::append(out, *made);
    else out.push_back(text[i]);
    made.reset();
    i = after;
  }
  return out;
}

// The number after "l." and white space, when it has digits that fit.
std::optional<std::uint32_t> tex_line_number(std::string_view line) {
  std::string_view rest = line.substr(2);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, n);
  if (ec != std::errc() || end != rest.data() + digits) return std::nullopt;
  return n;
}

bool refused_in(TexText kind, std::string_view name) {
  return kind == TexText::content ||
         std::find(std::begin(kTemplatePrimitives), std::end(kTemplatePrimitives), name) == std::end(kTemplatePrimitives);
}

// Each "\<name>" of the (blanked) text that is not the start of a longer
// command: the offset just after it.
template <typename F>
std::optional<std::string_view> for_each_command(std::string_view blanked, std::string_view name, F&& found) {
  const std::string needle = fmt::format("\\{}", name);
  for (std::size_t at = blanked.find(needle); at != std::string::npos; at = blanked.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    if (after < blanked.size() && is_ascii_letter(blanked[after])) continue;
    if (auto hit = found(after)) return hit;
  }
  return std::nullopt;
}

bool is_plain_name_char(char c) {
  return ascii::is_alnum(static_cast<unsigned char>(c)) || c == '*' || c == '@' || static_cast<unsigned char>(c) >= 0x80;
}

// What a builder at `at` (just after its name) is given: the refused name it
// spells (a case change may make it), the builder itself when its argument
// is made by anything but letters (a macro, a parameter, a group, a name of
// the programming syntax), or nothing for a plain name. Spaces and line
// ends, which TeX drops or a comment ate, do not part a name.
std::optional<std::string_view> built_name(std::string_view blanked, std::size_t at, std::string_view builder,
                                           TexText kind) {
  while (at < blanked.size() && std::isspace(static_cast<unsigned char>(blanked[at]))) ++at;
  if (at >= blanked.size()) return std::nullopt;
  if (blanked[at] != '{') return builder;
  std::string name;
  for (std::size_t p = at + 1; p < blanked.size(); ++p) {
    const char c = blanked[p];
    if (c == '}') {
      for (std::string_view refused : kUnsafePrimitives)
        if (refused_in(kind, refused) && ascii::iequals(name, refused)) return refused;
      for (std::string_view other : kNameBuilders)
        if (ascii::iequals(name, other)) return other;
      return std::nullopt;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!is_plain_name_char(c)) return builder;
    name.push_back(c);
  }
  return std::nullopt;  // never closed: nothing is built
}

}  // namespace

std::optional<std::string_view> scan_unsafe_tex_primitive(std::string_view text, TexText kind) {
  std::string read;
  if (text.find("^^") != std::string_view::npos || text.find("\v\v") != std::string_view::npos) {
    read = read_superscript_notation(text);
    text = read;
  }
  std::string normalised;
  if (text.find('\r') != std::string_view::npos) {
    normalised = normalise_line_ends(text);
    text = normalised;
  }
  const std::string blanked = parser::blank_comments(text);
  for (std::string_view name : kUnsafePrimitives) {
    if (!refused_in(kind, name)) continue;
    if (auto hit = for_each_command(blanked, name, [name](std::size_t) { return std::optional(name); })) return hit;
  }
  for (std::string_view builder : kNameBuilders) {
    auto hit = for_each_command(blanked, builder,
                                [&](std::size_t after) { return built_name(blanked, after, builder, kind); });
    if (hit) return hit;
  }
  return std::nullopt;
}

std::string unsafe_primitive_message(std::string_view primitive) {
  return fmt::format(
      "E-RENDER-UNSAFE-TEX: 富块含文件读写原语 \\{}，出于安全拒绝渲染。富块只应包含绘图/表格/排版内容，"
      "不应读写外部文件；请改用普通文本、图片或受管资源。",
      primitive);
}

std::string replace_lrqtypst_with_placeholder(std::string_view text) {
  if (text.find(kBeginLrqtypst) == std::string_view::npos) return std::string(text);
  const std::string blanked = parser::blank_comments(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t begin = blanked.find(kBeginLrqtypst, pos);
    if (begin == std::string::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, begin - pos));
    out.append(kLrqtypstPlaceholder);
    const std::size_t end = blanked.find(kEndLrqtypst, begin + kBeginLrqtypst.size());
    if (end == std::string::npos) return out;
    pos = end + kEndLrqtypst.size();
  }
}

std::string xelatex_fragment_text(std::string_view fragment) {
  if (fragment.find(kBeginLrqtypst) == std::string_view::npos) return math_text::tex_with_math_text(fragment);
  return math_text::tex_with_math_text(replace_lrqtypst_with_placeholder(fragment));
}

std::uint32_t fragment_start_line(std::string_view text) {
  return static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::uint32_t fragment_line_count(std::string_view text) {
  lines::Splitter split(text);
  std::uint32_t n = 0;
  while (split.next()) ++n;
  return n;
}

std::vector<RenderDiagnostic> parse_render_diagnostics(std::string_view log, std::uint32_t start,
                                                       std::uint32_t line_count) {
  const auto lines = lines::split_stripped(log);
  std::vector<RenderDiagnostic> out;
  std::optional<std::string> first_message;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!lines[i].starts_with('!')) {
      ++i;
      continue;
    }
    const std::string message(utf8::trim(lines[i].substr(1)));
    if (message.empty()) {
      ++i;
      continue;
    }
    if (!first_message) first_message = message;
    std::size_t j = i + 1;
    std::optional<std::uint32_t> number;
    for (; j < lines.size() && j <= i + kLookAhead; ++j) {
      if (lines[j].starts_with('!')) break;
      if (lines[j].starts_with("l.")) {
        number = tex_line_number(lines[j]);
        if (number) break;
      }
    }
    if (number) {
      if (out.size() < kMaxDiagnostics) {
        std::uint32_t line = 0;
        if (*number >= start) {
          line = *number - start + 1;
          if (line > line_count) line = 0;
        }
        out.push_back(RenderDiagnostic{message, line});
      }
      i = j + 1;
    } else {
      i = j;
    }
  }
  if (out.empty() && first_message) out.push_back(RenderDiagnostic{std::move(*first_message), 0});
  return out;
}

std::string format_rich_render_failure(const fs::path& tool, const fs::path& cwd, const ProcessOutput& output,
                                       std::string_view log) {
  std::string errors;
  const auto error_lines = tex_error_lines(log, kMaxDiagnostics);
  if (!error_lines.empty()) errors = fmt::format("\nmain.log 错误行:\n{}", fmt::join(error_lines, "\n"));
  // The refusals of the paranoid setting are mostly packages' probes: the
  // cause lies in the rest, and in the log's error lines.
  ProcessOutput shown{output.wait_status, output.stdout_bytes, without_refused_opens(output.stderr_bytes)};
  return fmt::format("{} 失败（{}）; cwd={}\n{}{}", tool.string(), output.status_text(), cwd.string(),
                     utf8::trim(diag_from_output(shown)), errors);
}

sandbox::Env rich_render_env(const fs::path& dir) {
  std::vector<std::string> path;
  // Only folders where a tool may run: any other (the user's own bin folder)
  // would tell the tool where the home folder lies, and holds nothing it may start.
  auto add = [&path](std::string entry) {
    if (entry.empty() || !tool_path_is_allowed(entry)) return;
    if (std::find(path.begin(), path.end(), entry) == path.end()) path.push_back(std::move(entry));
  };
  for (const auto& d : candidate_dirs()) add(utf8::to_valid_lossy(d.native()));
  if (const char* inherited = std::getenv("PATH")) {
    const std::string text = utf8::to_valid_lossy(inherited);
    std::string_view rest = text;
    while (true) {
      const auto colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const std::string d = dir.string();
  const std::string cache = tex_cache_dir() ? std::string(kSandboxCache) : std::string("/tmp");
  return {{"PATH", fmt::format("{}", fmt::join(path, ":"))},
          {"HOME", cache},
          {"TEXMFHOME", d},
          {"TEXMFVAR", cache},
          {"TEXMFCACHE", cache},
          {"TMPDIR", d},
          {"XDG_CACHE_HOME", cache},
          {"openin_any", "p"},
          {"openout_any", "p"}};
}

}  // namespace lorvix::render
