// The lint engine: whole-text and META rules, then the body, media and
// answer rules, always in the same order. Every search is a plain scan over
// the source or its comment-blanked copy, which keeps positions valid in both.
#include "core/lint.hpp"

#include <fmt/format.h>

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/base/ascii.hpp"
#include "core/base/debug_text.hpp"
#include "core/base/lines.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"
#include "core/mediaref.hpp"
#include "core/migrate.hpp"
#include "core/parser.hpp"
#include "core/type_vocab.hpp"

namespace lorvix::lint {
namespace {

namespace fs = std::filesystem;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// ---- access to META values ----

const MetaValue* find_value(const MetaMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}
const std::vector<std::string>* list_of(const MetaValue* v) {
  return v ? v->as_list() : nullptr;
}
bool is_list(const MetaValue* v) { return list_of(v) != nullptr; }
std::string text_of(const MetaValue* v) {
  if (!v) return {};
  return v->as_scalar_string().value_or(std::string{});
}

// ---- small text helpers ----

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// How often the control symbol "\<c>" stands in `text`: its backslash is
// not itself escaped, so "\\[1ex]" (a row break with its space) is none.
std::size_t count_control_symbol(std::string_view text, char c) {
  std::size_t n = 0;
  std::size_t run = 0;  // backslashes right before text[i]
  for (char ch : text) {
    if (ch == c && run % 2 == 1) ++n;
    run = ch == '\\' ? run + 1 : 0;
  }
  return n;
}

std::uint32_t line_of(std::string_view text, std::size_t pos) {
  return 1 + static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + std::min(pos, text.size()), '\n'));
}

// Line numbers of positions met in increasing order, each counted on from
// the last: a text with thousands of findings is read once, not once each.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  std::uint32_t at(std::size_t pos) {
    pos = std::min(pos, text_.size());
    if (pos < pos_) {
      pos_ = 0;
      line_ = 1;
    }
    line_ += static_cast<std::uint32_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                   text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    pos_ = pos;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
};

// The characters whose capital is more than one character ("ß" is "SS");
// the library's case mapping gives one character per character only.
struct MultiUpper {
  char32_t scalar;
  std::string_view upper;
};
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, "SS"}, {0x0149, "\u02BCN"}, {0x01F0, "J\u030C"}, {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"}, {0x0587, "\u0535\u0552"}, {0x1E96, "H\u0331"}, {0x1E97, "T\u0308"},
    {0x1E98, "W\u030A"}, {0x1E99, "Y\u030A"}, {0x1E9A, "A\u02BE"}, {0x1F50, "\u03A5\u0313"},
    {0x1F52, "\u03A5\u0313\u0300"}, {0x1F54, "\u03A5\u0313\u0301"}, {0x1F56, "\u03A5\u0313\u0342"},
    {0x1F80, "\u1F08\u0399"}, {0x1F81, "\u1F09\u0399"}, {0x1F82, "\u1F0A\u0399"}, {0x1F83, "\u1F0B\u0399"},
    {0x1F84, "\u1F0C\u0399"}, {0x1F85, "\u1F0D\u0399"}, {0x1F86, "\u1F0E\u0399"}, {0x1F87, "\u1F0F\u0399"},
    {0x1F88, "\u1F08\u0399"}, {0x1F89, "\u1F09\u0399"}, {0x1F8A, "\u1F0A\u0399"}, {0x1F8B, "\u1F0B\u0399"},
    {0x1F8C, "\u1F0C\u0399"}, {0x1F8D, "\u1F0D\u0399"}, {0x1F8E, "\u1F0E\u0399"}, {0x1F8F, "\u1F0F\u0399"},
    {0x1F90, "\u1F28\u0399"}, {0x1F91, "\u1F29\u0399"}, {0x1F92, "\u1F2A\u0399"}, {0x1F93, "\u1F2B\u0399"},
    {0x1F94, "\u1F2C\u0399"}, {0x1F95, "\u1F2D\u0399"}, {0x1F96, "\u1F2E\u0399"}, {0x1F97, "\u1F2F\u0399"},
    {0x1F98, "\u1F28\u0399"}, {0x1F99, "\u1F29\u0399"}, {0x1F9A, "\u1F2A\u0399"}, {0x1F9B, "\u1F2B\u0399"},
    {0x1F9C, "\u1F2C\u0399"}, {0x1F9D, "\u1F2D\u0399"}, {0x1F9E, "\u1F2E\u0399"}, {0x1F9F, "\u1F2F\u0399"},
    {0x1FA0, "\u1F68\u0399"}, {0x1FA1, "\u1F69\u0399"}, {0x1FA2, "\u1F6A\u0399"}, {0x1FA3, "\u1F6B\u0399"},
    {0x1FA4, "\u1F6C\u0399"}, {0x1FA5, "\u1F6D\u0399"}, {0x1FA6, "\u1F6E\u0399"}, {0x1FA7, "\u1F6F\u0399"},
    {0x1FA8, "\u1F68\u0399"}, {0x1FA9, "\u1F69\u0399"}, {0x1FAA, "\u1F6A\u0399"}, {0x1FAB, "\u1F6B\u0399"},
    {0x1FAC, "\u1F6C\u0399"}, {0x1FAD, "\u1F6D\u0399"}, {0x1FAE, "\u1F6E\u0399"}, {0x1FAF, "\u1F6F\u0399"},
    {0x1FB2, "\u1FBA\u0399"}, {0x1FB3, "\u0391\u0399"}, {0x1FB4, "\u0386\u0399"}, {0x1FB6, "\u0391\u0342"},
    {0x1FB7, "\u0391\u0342\u0399"}, {0x1FBC, "\u0391\u0399"}, {0x1FC2, "\u1FCA\u0399"},
    {0x1FC3, "\u0397\u0399"}, {0x1FC4, "\u0389\u0399"}, {0x1FC6, "\u0397\u0342"},
    {0x1FC7, "\u0397\u0342\u0399"}, {0x1FCC, "\u0397\u0399"}, {0x1FD2, "\u0399\u0308\u0300"},
    {0x1FD3, "\u0399\u0308\u0301"}, {0x1FD6, "\u0399\u0342"}, {0x1FD7, "\u0399\u0308\u0342"},
    {0x1FE2, "\u03A5\u0308\u0300"}, {0x1FE3, "\u03A5\u0308\u0301"}, {0x1FE4, "\u03A1\u0313"},
    {0x1FE6, "\u03A5\u0342"}, {0x1FE7, "\u03A5\u0308\u0342"}, {0x1FF2, "\u1FFA\u0399"},
    {0x1FF3, "\u03A9\u0399"}, {0x1FF4, "\u038F\u0399"}, {0x1FF6, "\u03A9\u0342"},
    {0x1FF7, "\u03A9\u0342\u0399"}, {0x1FFC, "\u03A9\u0399"}, {0xFB00, "FF"}, {0xFB01, "FI"}, {0xFB02, "FL"},
    {0xFB03, "FFI"}, {0xFB04, "FFL"}, {0xFB05, "ST"}, {0xFB06, "ST"}, {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"}, {0xFB15, "\u0544\u053B"}, {0xFB16, "\u054E\u0546"}, {0xFB17, "\u0544\u053D"}
};

// Upper case by scalar, so that "b" and "ｂ" compare with their capitals.
std::string to_upper(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s, i);
    i += d.length;
    const auto multi = std::lower_bound(std::begin(kMultiUpper), std::end(kMultiUpper), d.scalar,
                                        [](const MultiUpper& m, char32_t c) { return m.scalar < c; });
    if (multi != std::end(kMultiUpper) && multi->scalar == d.scalar) {
      out += multi->upper;
      continue;
    }
    utf8::append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.scalar))));
  }
  return out;
}

std::string backslash_to_slash(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Finding make(std::string_view code, FindingSeverity severity, std::uint32_t line, std::string message,
             std::optional<std::string_view> kind = std::nullopt) {
  Finding f;
  f.message = std::move(message);
  f.code = code;
  f.line = line;
  f.kind = kind;
  f.severity = severity;
  return f;
}
Finding error(std::string_view code, std::uint32_t line, std::string message,
              std::optional<std::string_view> kind = std::nullopt) {
  return make(code, FindingSeverity::Error, line, std::move(message), kind);
}
Finding warning(std::string_view code, std::uint32_t line, std::string message) {
  return make(code, FindingSeverity::Warning, line, std::move(message));
}

std::string number(double x) { return number_text::format_plain(x); }

// An unsigned 32-bit number: optional "+", then decimal digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  const auto n = number_text::parse_u64(s);
  if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

bool version_supported(std::string_view v) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  auto major = v.substr(0, dot), minor = v.substr(dot + 1);
  if (major.empty() || minor.empty() || minor.find('.') != std::string_view::npos) return false;
  auto a = parse_u32(major), b = parse_u32(minor);
  return a && b && *a == 0 && *b == 1;
}


// ---- steps 1 to 9: the whole text and the META block ----

void check_single_question(std::string_view text, std::vector<Finding>& out) {
  int meta_lines = 0;
  bool old_marker = false;
  lines::Splitter split(text);
  while (auto raw = split.next()) {
    std::string_view line = *raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.starts_with("%%LORVIX-META")) ++meta_lines;
    if (line == "%%LORVIX-Q") old_marker = true;
  }
  if (meta_lines >= 2 || old_marker || parser::has_multiple_question_envs(text))
    out.push_back(error("V-SINGLE-Q", 0, "多题文件格式已移除，请手动拆分为单题文件"));
}

void check_analysis_dup(std::string_view text, std::vector<Finding>& out) {
  std::vector<parser::AnalysisTag> firsts;
  for (const auto& tag : parser::analysis_tags(text)) {
    auto same = std::find_if(firsts.begin(), firsts.end(), [&](const parser::AnalysisTag& t) {
      return t.kind == tag.kind && t.label == tag.label;
    });
    if (same == firsts.end()) {
      firsts.push_back(tag);
      continue;
    }
    out.push_back(error("V-ANALYSIS-DUP", tag.line,
                        fmt::format("解析块 {}:{} 与第 {} 行重复，同一题内 type:label 组合不可重复", tag.kind,
                                    tag.label ? *tag.label : std::string("（无标签）"), same->line)));
  }
}

Ranges ignored_ranges(std::string_view blanked) {
  Ranges ranges;
  std::size_t from = 0;
  while (true) {
    auto a = find_command(blanked, "\\iffalse", from);
    if (!a) break;
    auto f = find_command(blanked, "\\fi", *a + 8);
    if (!f) break;
    auto e = find_command(blanked, "\\else", *a + 8);
    ranges.emplace_back(*a, (e && *e < *f) ? *e : *f + 3);
    from = *f + 3;
  }
  return ranges;
}

void check_meta_block(const MetaParse& parsed, std::vector<Finding>& out) {
  if (!parsed.opened) {
    out.push_back(error("V-META", 0, "缺少 `%%LORVIX-META` 元数据块"));
  } else if (!parsed.version) {
    out.push_back(error("V-SCHEMA", 0, "`%%LORVIX-META` 行缺少版本声明（应为 `%%LORVIX-META v=0.1`）"));
  } else if (!version_supported(*parsed.version)) {
    out.push_back(error("V-SCHEMA", 0, fmt::format("不支持的 schema 版本 v={}（当前支持：0.1）", *parsed.version)));
  }
}

void check_required(const MetaMap& map, std::vector<Finding>& out) {
  for (std::string_view key : {"id", "type", "subject"}) {
    const MetaValue* v = find_value(map, key);
    if (!v)
      out.push_back(error("V-REQ", 0, fmt::format("缺少必填字段：`{}`", key)));
    else if (is_list(v))
      out.push_back(error("V-REQ", 0, fmt::format("必填字段必须是标量（不能是数组）：`{}`", key)));
    else if (text_of(v).empty())
      out.push_back(error("V-REQ", 0, fmt::format("必填字段为空：`{}`", key)));
  }
}

void check_id(const MetaMap& map, std::string_view file_label, IdRegistry& registry, bool file_checks,
              std::vector<Finding>& out) {
  const MetaValue* v = find_value(map, "id");
  if (!v || is_list(v)) return;
  const std::string id = text_of(v);
  if (id.empty()) return;
  const bool charset_ok = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!charset_ok)
    out.push_back(error("V-ID", 0, fmt::format("id 仅允许 [a-z0-9-]：`{}`", id), "charset"));
  else if (id.size() > 64)
    out.push_back(error("V-ID", 0, fmt::format("id 长度上限 64（实际 {}）：`{}`", id.size(), id), "len"));
  else if (ascii::is_reserved_device_name(id))
    out.push_back(error(
        "V-ID", 0, fmt::format("id 不能是 Windows 保留设备名（con/prn/aux/nul/com1-9/lpt1-9）：`{}`", id), "reserved"));
  if (!file_checks) return;
  auto [it, inserted] = registry.try_emplace(id, std::string(file_label));
  if (inserted) return;
  std::string earlier = std::exchange(it->second, std::string(file_label));
  out.push_back(error("V-ID", 0, fmt::format("id 重复：`{}`（另见 {}）", id, earlier), "dup"));
}

void check_vocabulary_and_stats(const MetaMap& map, std::vector<Finding>& out) {
  if (const MetaValue* type = find_value(map, "type"); type && !is_list(type)) {
    const std::string t = text_of(type);
    const auto& vocab = type_vocab::recommended_types();
    if (!t.empty() && std::find(vocab.begin(), vocab.end(), t) == vocab.end())
      out.push_back(warning("V-TYPE", 0, fmt::format("type `{}` 不在推荐词表内", t)));
  }
  if (const MetaValue* diff = find_value(map, "difficulty")) {
    if (auto n = meta_as_i64(*diff)) {
      if (*n < 0 || *n > 100) out.push_back(warning("V-DIFF", 0, fmt::format("difficulty={}，应在 0–100 范围内", *n)));
    } else {
      out.push_back(
          warning("V-DIFF", 0, fmt::format("difficulty 应为整数 0–100，当前值 `{}` 无法解析", text_of(diff))));
    }
  }
  check_stat_range(map, "p_value", 0, out);
  check_stat_range(map, "discrimination", -1, out);
  if (const MetaValue* attempts = find_value(map, "attempts")) {
    if (auto n = meta_as_i64(*attempts); n && *n < 0)
      out.push_back(warning("V-STAT", 0, fmt::format("attempts={}，不应为负", *n)));
  }
  check_ci95_monotonic(map, out);
  const MetaValue* names = find_value(map, "answer_sources_name");
  const MetaValue* answers = find_value(map, "answer_sources_answer");
  if (names || answers) {
    const auto* nl = list_of(names);
    const auto* al = list_of(answers);
    if (!nl || !al || nl->size() != al->size())
      out.push_back(warning("V-ANS-SRC", 0, "answer_sources_name 与 answer_sources_answer 须同时存在、均为数组，且长度相等"));
  }
}

// ---- step 10: balance of environments and math ----

void check_balance(std::string_view blanked, std::vector<Finding>& out) {
  const auto begins = count_of(blanked, "\\begin{"), ends = count_of(blanked, "\\end{");
  if (begins != ends) out.push_back(error("V-ENV", 0, fmt::format("\\begin 与 \\end 数量不匹配：{} vs {}", begins, ends)));
  for (std::string_view name : {"question", "choices", "solution", "problem", "lineto"}) {
    const auto b = count_of(blanked, fmt::format("\\begin{{{}}}", name));
    const auto e = count_of(blanked, fmt::format("\\end{{{}}}", name));
    if (b != e)
      out.push_back(error("V-ENV", 0,
                          fmt::format("\\begin{{{0}}} 与 \\end{{{0}}} 数量不匹配：{1} vs {2}", name, b, e)));
  }
  std::size_t dollars = 0;
  bool escaped = false;
  for (char c : blanked) {
    if (c == '$' && !escaped) ++dollars;
    escaped = c == '\\' && !escaped;
  }
  if (dollars % 2 == 1)
    out.push_back(warning("V-MATH", 0, fmt::format("未转义的 $ 数量为奇数（{}），行内公式可能未配对", dollars)));
  for (auto [open, close] : {std::pair{"\\(", "\\)"}, std::pair{"\\[", "\\]"}}) {
    const auto o = count_control_symbol(blanked, open[1]), c = count_control_symbol(blanked, close[1]);
    if (o != c) out.push_back(warning("V-MATH", 0, fmt::format("{} 与 {} 数量不匹配：{} vs {}", open, close, o, c)));
  }
}

// ---- step 11: media ----

struct MediaEntry {
  std::string written;  // as in the META value
  std::string path;     // trimmed, backslashes as "/"
};

std::vector<MediaEntry> media_entries(const MetaMap& map) {
  std::vector<MediaEntry> entries;
  const MetaValue* v = find_value(map, "media");
  if (!v) return entries;
  std::vector<std::string> written;
  if (const auto* items = list_of(v))
    written = *items;
  else
    written.push_back(text_of(v));
  for (auto& w : written) {
    std::string path = backslash_to_slash(std::string(utf8::trim(w)));
    if (!path.empty()) entries.push_back({std::move(w), std::move(path)});
  }
  return entries;
}

bool is_safe_path(std::string_view p) {
  if (p.find('\0') != std::string_view::npos || p.starts_with("/")) return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    auto seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == ".." || (first && seg == ".")) return false;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

void check_asset_names(const std::vector<MediaEntry>& entries, std::vector<Finding>& out) {
  for (const auto& e : entries) {
    const std::string name = file_name_of(e.path);
    if (name.empty()) continue;
    std::vector<std::string_view> reasons;
    auto any = [&](auto pred) { return std::any_of(name.begin(), name.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); }); };
    if (any([](unsigned char c) { return c >= 0x80; })) reasons.push_back("含非 ASCII 字符（如中文）");
    if (any([](unsigned char c) { return c <= 0x20 || c == 0x7F; })) reasons.push_back("含空格或控制字符");
    if (any([](unsigned char c) { return c >= 'A' && c <= 'Z'; })) reasons.push_back("含大写字母");
    if (reasons.empty()) continue;
    out.push_back(warning("V-ASSET-NAME", 0, fmt::format("文件名 {} 不符合命名约定（{}）", debug_text::quoted(name),
                                                          fmt::join(reasons, "、"))));
  }
}

void check_asset_exist(const std::vector<MediaEntry>& entries, const fs::path& qdir, const Files& files,
                       std::vector<Finding>& out) {
  const fs::path assets = qdir / "assets";
  for (const auto& e : entries) {
    if (!is_safe_path(e.path)) {
      out.push_back(warning("V-ASSET-EXIST", 0, fmt::format("media 声明的路径含 `..` / 绝对路径 / NUL：`{}`", e.written)));
      continue;
    }
    const fs::path in_qdir = qdir / e.path, in_assets = assets / e.path;
    const bool found = files.exists(in_qdir) || files.exists(in_assets) ||
                       files.exists(in_qdir.string() + ".mediaref") || files.exists(in_assets.string() + ".mediaref");
    if (!found)
      out.push_back(warning("V-ASSET-EXIST", 0,
                            fmt::format("media 声明的文件缺失：`{}`（应在题目目录或 assets/ 下）", e.written)));
  }
}

void check_asset_orphans(const std::vector<MediaEntry>& entries, std::string_view blanked, const fs::path& qdir,
                         const Files& files, std::vector<Finding>& out) {
  const fs::path assets = qdir / "assets";
  if (!files.is_directory(assets)) return;
  std::set<std::string, std::less<>> referenced;
  for (const auto& e : entries) {
    if (!is_safe_path(e.path)) continue;
    const std::string name = file_name_of(e.path);
    referenced.insert(name);
    referenced.insert(mediaref::with_mediaref_suffix(name));
  }
  for (const std::string& path : parser::graphics_paths(blanked)) referenced.insert(file_name_of(path));
  for (const std::string& name : files.names(assets)) {
    if (!utf8::is_valid(name)) continue;
    const bool used = referenced.contains(name) ||
                      (name.ends_with(".mediaref") && referenced.contains(name.substr(0, name.size() - 9)));
    if (!used)
      out.push_back(make("V-ASSET-ORPHAN", FindingSeverity::Info, 0,
                         fmt::format("assets/ 下未被引用的文件：`{}`", name)));
  }
}

// ---- step 12: the question and its answers ----

bool in_class(std::string_view t, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), t) != names.end();
}

std::string debug_list(std::vector<std::string> items) {
  std::vector<std::string> quoted;
  for (const auto& i : items) quoted.push_back(debug_text::quoted(i));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

void check_question(std::string_view blanked, const MetaMap& map, std::vector<Finding>& out) {
  const auto question = parser::find_env(blanked, "question");
  if (!question) {
    out.push_back(error("V-STRUCT", 0, "缺少 \\begin{question} 题干"));
    return;
  }
  const auto solution = parser::find_env(blanked, "solution");
  auto in_region = [&](std::size_t pos) {
    if (pos >= question->begin && pos < question->content_end + 14) return true;
    return solution && pos >= solution->begin && pos < solution->content_end + 14;
  };
  constexpr std::string_view kBegin = "\\begin{";
  LineCounter lines(blanked);
  for (auto at = blanked.find(kBegin); at != std::string_view::npos;) {
    const auto close = blanked.find('}', at + kBegin.size());
    if (close == std::string_view::npos) break;
    if (!in_region(at)) {
      const auto name = blanked.substr(at + kBegin.size(), close - at - kBegin.size());
      out.push_back(error("V-STRUCT", lines.at(at),
                          fmt::format("顶层不允许出现 \\begin{{{}}}，仅允许 question/solution（其余需嵌套其内）", name)));
    }
    at = blanked.find(kBegin, close + 1);
  }

  const std::uint32_t qline = line_of(blanked, question->begin);
  const std::string_view content = blanked.substr(question->content_start, question->content_end - question->content_start);
  const auto choices = parser::find_env(content, "choices");
  const auto judge = parser::paren_judge(content);
  const std::size_t fills = count_of(content, "\\fillin");
  const bool has_problem = content.find("\\begin{problem}") != std::string_view::npos;
  const MetaValue* type_value = find_value(map, "type");
  const std::string t = is_list(type_value) ? std::string() : text_of(type_value);

  auto type_finding = [&](std::string_view cls, std::string_view marker) {
    out.push_back(warning("V-TYPE", qline, fmt::format("type `{}` 为{}，但正文无 {}", t, cls, marker)));
  };
  if (!has_problem) {
    if (in_class(t, {"单选题", "多选题", "选择题"}) && !choices)
      out.push_back(error("V-STRUCT", qline, fmt::format("type `{}` 为选择型，但正文无 choices 环境", t)));
    if (t == "判断题" && !judge) type_finding("判断型", "\\paren[\\true/\\false]");
    if (t == "填空题" && fills == 0) type_finding("填空型", "\\fillin");
    if (in_class(t, {"材料题", "阅读理解", "完形填空", "听力题", "选择计算题"})) type_finding("复合型", "\\begin{problem}");
    if (t == "判断题" || judge) {
      const auto parens = count_of(content, "\\paren[");
      if (parens > 1)
        out.push_back(error("V-STRUCT", qline, fmt::format("判断题只能含 1 个 \\paren，实际 {} 个", parens)));
    }
  }

  if (has_problem) {
    LineCounter problem_lines(blanked);
    std::size_t from = 0;
    while (from <= content.size()) {
      const auto problem = parser::find_env(content.substr(from), "problem");
      if (!problem) break;
      const std::uint32_t pline = problem_lines.at(question->content_start + from + problem->begin);
      const auto pcontent =
          content.substr(from + problem->content_start, problem->content_end - problem->content_start);
      if (const auto pchoices = parser::find_env(pcontent, "choices")) {
        const auto ccontent = pcontent.substr(pchoices->content_start, pchoices->content_end - pchoices->content_start);
        const auto items = parser::choices_items(ccontent);
        if (items.count == 0) {
          out.push_back(error("V-CHOICE", pline, "problem 内 choices 没有 \\item"));
        } else {
          if (items.starred.empty()) out.push_back(error("V-CHOICE", pline, "problem 内选择题没有用 \\item* 标记正确选项"));
          if (parser::choices_has_preamble(ccontent))
            out.push_back(warning("V-CHOICE", pline,
                                  "problem 内 choices 首个 \\item 之前存在非空白内容，首个选项可能缺 \\item 标记"));
        }
      }
      from += problem->content_end + 13;
    }
    return;
  }

  const auto* sources = list_of(find_value(map, "answer_sources_answer"));
  const bool waived = sources && !sources->empty();
  const MetaValue* answer = find_value(map, "answer");

  if (choices) {
    const auto ccontent = content.substr(choices->content_start, choices->content_end - choices->content_start);
    const auto items = parser::choices_items(ccontent);
    if (items.count > 0) {
      const std::size_t n = items.starred.size();
      if (n == 0 && !waived) out.push_back(error("V-CHOICE", qline, "选择题没有用 \\item* 标记正确选项"));
      if (n >= 1 && t == "多选题" && n == 1)
        out.push_back(error("V-CHOICE", qline, fmt::format("多选题须 ≥2 个 \\item*，实际 {} 个", n)));
      if (n >= 1 && (t == "单选题" || t == "选择题") && n != 1)
        out.push_back(error("V-CHOICE", qline, fmt::format("单选/选择题须恰好 1 个 \\item*，实际 {} 个", n)));
      if (parser::choices_has_preamble(ccontent))
        out.push_back(warning("V-CHOICE", qline, "choices 首个 \\item 之前存在非空白内容，首个选项可能缺 \\item 标记"));
    } else {
      out.push_back(error("V-CHOICE", qline, "choices 内没有 \\item"));
    }
    if (const auto* letters = list_of(answer)) {
      std::vector<std::string> given;
      for (const auto& l : *letters) given.push_back(to_upper(l));
      std::vector<std::string> starred(items.starred.begin(), items.starred.end());
      std::sort(given.begin(), given.end());
      std::sort(starred.begin(), starred.end());
      if (!starred.empty() && given != starred)
        out.push_back(error("V-ANS", qline, fmt::format("answer={} 与正文 \\item* 推导 {} 不一致", debug_list(given),
                                                        debug_list(starred))));
    } else if (!waived) {
      out.push_back(error("V-REQ", 0, "选择题缺少 answer（字母数组，如 [B]）"));
    }
    return;
  }

  if (judge) {
    const bool* given = answer ? answer->as_bool() : nullptr;
    if (given) {
      if (*given != *judge)
        out.push_back(error("V-ANS", qline, fmt::format("answer={} 与正文 \\paren[\\{}] 不一致", *given ? "true" : "false",
                                                        *judge ? "true" : "false")));
    } else if (!waived) {
      out.push_back(error("V-REQ", 0, "判断题缺少 answer（true/false）"));
    }
    return;
  }

  if (fills == 0) return;
  if (const auto* blanks = list_of(answer)) {
    if (blanks->size() != fills) {
      out.push_back(error("V-FILL", qline, fmt::format("填空数 {} 与 answer 项数 {} 不一致", fills, blanks->size())));
    } else {
      const auto brackets = migrate::extract_fillin_answers(content);
      if (brackets.size() == fills) {
        for (std::size_t i = 0; i < fills; ++i) {
          if (!brackets[i].empty() && brackets[i] != (*blanks)[i])
            out.push_back(error("V-ANS", qline,
                                fmt::format("第 {} 空 \\fillin 方括号内容 `{}` 与 answer[{}]=`{}` 不一致", i + 1,
                                            brackets[i], i, (*blanks)[i])));
        }
      }
    }
  } else if (!waived) {
    out.push_back(error("V-REQ", 0, "填空题缺少 answer（每空一项的数组）"));
  }
  if (const MetaValue* alt = find_value(map, "answer_alt")) {
    const auto* items = list_of(alt);
    if (!items || items->size() != fills)
      out.push_back(warning("V-ANS-ALT", qline, fmt::format("answer_alt 须是长度 {} 的数组（对应每个空），实际：{}", fills,
                                                             alt->debug_text())));
  }
}

}  // namespace

std::optional<std::size_t> find_command(std::string_view text, std::string_view name, std::size_t from) {
  const bool letter_check = name.empty() || name.back() != '}';
  for (auto m = text.find(name, from); m != std::string_view::npos; m = text.find(name, m + name.size())) {
    std::size_t slashes = 0;
    while (slashes < m && text[m - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) continue;
    const std::size_t after = m + name.size();
    if (letter_check && after < text.size() && ascii::is_letter(static_cast<unsigned char>(text[after]))) continue;
    return m;
  }
  return std::nullopt;
}

void check_preamble_commands(std::string_view blanked, const Ranges& ignored, std::vector<Finding>& findings) {
  std::optional<std::pair<std::size_t, std::string_view>> first;
  for (std::string_view cmd : {"\\documentclass", "\\usepackage", "\\begin{document}", "\\end{document}"}) {
    for (auto m = find_command(blanked, cmd, 0); m; m = find_command(blanked, cmd, *m + cmd.size())) {
      const bool hidden = std::any_of(ignored.begin(), ignored.end(),
                                      [&](const auto& r) { return r.first <= *m && *m < r.second; });
      if (hidden) continue;
      if (!first || *m < first->first) first = {*m, cmd};
      break;
    }
  }
  if (first)
    findings.push_back(error(
        "V-PREAMBLE", line_of(blanked, first->first),
        fmt::format("题文件不应包含导言区命令 `{}`：文档类与宏包由排版模板集中管理，题文件只写正文", first->second)));
}

std::optional<std::int64_t> meta_as_i64(const MetaValue& value) {
  if (const auto* n = value.as_int()) return *n;
  if (const auto* s = value.as_str()) return number_text::parse_i64(*s);
  return std::nullopt;
}

void check_stat_range(const MetaMap& map, std::string_view key, double minimum, std::vector<Finding>& findings) {
  const MetaValue* v = find_value(map, key);
  if (!v) return;
  std::optional<double> x;
  if (const auto* f = v->as_float()) x = *f;
  else if (const auto* n = v->as_int()) x = static_cast<double>(*n);
  else if (const auto* s = v->as_str()) {
    x = number_text::parse_float(*s);
    if (!x) {
      findings.push_back(warning("V-STAT", 0, fmt::format("{} 应为数值，当前值 `{}` 无法解析", key, *s)));
      return;
    }
  } else {
    return;
  }
  if (std::isnan(*x) || !(minimum <= *x && *x <= 1))
    findings.push_back(
        warning("V-STAT", 0, fmt::format("{}={}，应在 [{}, 1] 范围内", key, number(*x), number(minimum))));
}

namespace {
std::optional<double> parse_bound(std::string_view text, std::string_view bound, std::vector<Finding>& findings) {
  auto x = number_text::parse_float(text);
  if (!x) findings.push_back(warning("V-STAT", 0, fmt::format("ci95 {} `{}` 无法解析为数值", bound, text)));
  return x;
}
}  // namespace

void check_ci95_monotonic(const MetaMap& map, std::vector<Finding>& findings) {
  const MetaValue* v = find_value(map, "ci95");
  if (!v) return;
  const auto* items = list_of(v);
  if (!items) {
    findings.push_back(warning("V-STAT", 0, "ci95 应为 [下界, 上界] 两值数组"));
    return;
  }
  if (items->size() != 2) {
    findings.push_back(warning("V-STAT", 0, fmt::format("ci95 应为两值数组 [下界, 上界]，当前长度 {}", items->size())));
    return;
  }
  const auto lo = parse_bound((*items)[0], "下界", findings);
  const auto hi = parse_bound((*items)[1], "上界", findings);
  if (!lo || !hi) return;
  if (std::isnan(*lo) || std::isnan(*hi)) {
    findings.push_back(
        warning("V-STAT", 0, fmt::format("ci95 含 NaN，下界=`{}` 上界=`{}`", (*items)[0], (*items)[1])));
    return;
  }
  if (*lo < 0 || *lo > 1 || *hi < 0 || *hi > 1) {
    findings.push_back(
        warning("V-STAT", 0, fmt::format("ci95 两值应在 [0, 1] 范围内，当前 [{}, {}]", number(*lo), number(*hi))));
    return;
  }
  if (*lo > *hi)
    findings.push_back(warning("V-STAT", 0, fmt::format("ci95 下界应 ≤ 上界，当前 [{}, {}]", number(*lo), number(*hi))));
}

std::string lf_line_ends(std::string_view text) {
  std::string fixed;
  fixed.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') fixed.push_back(text[i]);
    else if (i + 1 < text.size() && text[i + 1] == '\n') continue;
    else fixed.push_back('\n');
  }
  return fixed;
}

LintOutcome lint_with_flag(std::string_view file_label, std::string_view text, IdRegistry& id_registry,
                           const Files* files, bool check_assets) {
  LintOutcome outcome;
  auto& out = outcome.findings;

  if (text.find('\r') != std::string_view::npos) {
    out.push_back(warning("V-ENC", 0, "含 CR/CRLF 换行，应为 LF（可自动修复）"));
    outcome.fixed_text = lf_line_ends(text);
  }
  check_single_question(text, out);
  check_analysis_dup(text, out);

  const std::string blanked = parser::blank_comments(text);
  check_preamble_commands(blanked, ignored_ranges(blanked), out);

  const MetaParse parsed = meta::parse_meta(text);
  out.insert(out.end(), parsed.findings.begin(), parsed.findings.end());
  check_meta_block(parsed, out);
  check_required(parsed.map, out);
  check_id(parsed.map, file_label, id_registry, files != nullptr, out);
  check_vocabulary_and_stats(parsed.map, out);

  check_balance(blanked, out);

  const auto media = media_entries(parsed.map);
  check_asset_names(media, out);
  if (files) {
    const fs::path qdir = fs::path(std::string(file_label)).parent_path();
    if (!qdir.empty() && files->is_directory(qdir)) {
      check_asset_exist(media, qdir, *files, out);
      if (check_assets) check_asset_orphans(media, blanked, qdir, *files, out);
    }
  }

  check_question(blanked, parsed.map, out);
  return outcome;
}

std::vector<Finding> lint_snippet(std::string_view text) {
  IdRegistry registry;
  return lint_with_flag("<snippet>", text, registry, nullptr, false).findings;
}

}  // namespace lorvix::lint
