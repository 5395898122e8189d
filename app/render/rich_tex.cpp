#include "app/render/rich_tex.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/render/tool_discovery.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"
#include "core/parser.hpp"

namespace lorvix::render {
namespace {

constexpr std::string_view kUnsafePrimitives[] = {
    "input",   "@@input", "@input",   "openout",  "write",             "closeout", "include",         "includeonly",
    "openin",  "read",    "readline", "InputIfFileExists", "import", "subimport", "lstinputlisting", "verbatiminput",
};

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

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  lines::Splitter split(text);
  while (auto line = split.next()) out.push_back(lines::strip_cr(*line));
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

}  // namespace

std::optional<std::string_view> scan_unsafe_tex_primitive(std::string_view text) {
  std::string normalised;
  if (text.find('\r') != std::string_view::npos) {
    normalised = normalise_line_ends(text);
    text = normalised;
  }
  const std::string blanked = parser::blank_comments(text);
  for (std::string_view name : kUnsafePrimitives) {
    const std::string needle = fmt::format("\\{}", name);
    for (std::size_t at = blanked.find(needle); at != std::string::npos; at = blanked.find(needle, at + 1)) {
      const std::size_t after = at + needle.size();
      if (after >= blanked.size() || !is_ascii_letter(blanked[after])) return name;
    }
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
  if (fragment.find(kBeginLrqtypst) == std::string_view::npos) return std::string(fragment);
  return replace_lrqtypst_with_placeholder(fragment);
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
  const auto lines = split_lines(log);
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
  return fmt::format("{} 失败 ({}); cwd={}\n{}{}", tool.string(), output.status_text(), cwd.string(),
                     utf8::trim(diag_from_output(output)), errors);
}

sandbox::Env rich_render_env(const fs::path& dir) {
  std::vector<std::string> path;
  for (const auto& d : candidate_dirs()) path.push_back(utf8::to_valid_lossy(d.native()));
  if (const char* inherited = std::getenv("PATH")) {
    const std::string text = utf8::to_valid_lossy(inherited);
    std::string_view rest = text;
    while (true) {
      const auto colon = rest.find(':');
      const std::string entry(rest.substr(0, colon));
      if (!entry.empty() && std::find(path.begin(), path.end(), entry) == path.end()) path.push_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const std::string d = dir.string();
  return {{"PATH", fmt::format("{}", fmt::join(path, ":"))},
          {"HOME", d},
          {"TEXMFHOME", d},
          {"TEXMFVAR", d},
          {"TEXMFCACHE", d},
          {"TMPDIR", d}};
}

}  // namespace lorvix::render
