// Three phases on a copy of the text; each that changes something adds its
// note. Inference reads comment-blanked text so commented-out markup never
// yields a type or an answer.
#include "core/migrate.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/meta.hpp"
#include "core/meta_scalar.hpp"
#include "core/parser.hpp"
#include "core/type_vocab.hpp"

namespace lorvix::migrate {

namespace {

constexpr std::array<std::string_view, 11> kSubjects = {"数学", "物理", "化学", "生物", "语文", "英语",
                                                        "历史", "地理", "政治", "科学", "道法"};

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::string_view env_content(std::string_view text, const parser::EnvSpan& span) {
  // The span must come from this text or from one with the same byte positions. The result borrows
  // from the text.
  return text.substr(span.content_start, span.content_end - span.content_start);
}


// The last path component without its final extension; none for an empty
// path, a root, "." or "..".
std::optional<std::string_view> file_stem(std::string_view path) {
  // Loops because removing "/." can expose another slash: "a/q1.tex/./" shrinks to "a/q1.tex" and
  // gives "q1".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A leading dot is part of the name, so ".tex" is returned whole. "a.b.tex" gives "a.b".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_usable_id(std::string_view id) {
  // The limit is 64 bytes. Capitals, underscores and non-ASCII letters also fail, and add_scaffold
  // then falls back to generated_id.
  if (id.empty() || id.size() > 64 || !utf8::is_valid(id)) return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return !ascii::is_reserved_device_name(id);
}

std::string generated_id(std::string_view path) {
  // Keeps the low 32 bits of the hash as eight hexadecimal digits. The same path gives the same id
  // on every run.
  return fmt::format("q-{:08x}", static_cast<std::uint32_t>(dedup::fnv1a_64(path)));
}

// Phase 1: an enumerate list of sub-questions becomes problem environments.
std::optional<std::string> enumerate_to_problems(std::string& text) {
  // Positions found in the blanked copy are applied to the original text below, so blanking must
  // not move any byte.
  const std::string blanked = parser::blank_comments(text);
  const auto question = parser::find_env(blanked, "question");
  if (!question) return std::nullopt;
  const auto list = parser::find_env(env_content(blanked, *question), "enumerate");
  if (!list) return std::nullopt;
  // The list span counts from the start of the question's content. With content at 100 and a list
  // beginning at 20, the list is at 120 in the text.
  const std::size_t base = question->content_start;
  const std::string_view content =
      std::string_view(text).substr(base + list->content_start, list->content_end - list->content_start);
  // A list without any of these marks is taken as ordinary enumeration and stays as it is.
  if (!contains(content, "\\paren") && !contains(content, "\\begin{choices}") &&
      !contains(content, "\\begin{solution}")) {
    return std::nullopt;
  }
  std::vector<std::string> items;
  std::string current;
  bool started = false;
  long depth = 0;
  std::size_t i = 0;
  while (i < content.size()) {
    const std::string_view rest = content.substr(i);
    if (rest.starts_with("\\begin{")) {
      // Depth keeps an \item inside a nested environment with its parent item, since only depth 0
      // splits.
      ++depth;
      current.append("\\begin{");
      i += 7;
    } else if (rest.starts_with("\\end{")) {
      --depth;
      current.append("\\end{");
      i += 5;
    } else if (depth == 0 && rest.starts_with("\\item")) {
      // Text before the first \item belongs to no item and is dropped by the clear below. An empty
      // item in the middle is kept, an empty last one is not.
      if (started) items.push_back(std::move(current));
      current.clear();
      started = true;
      depth = 0;
      i += 5;
    } else {
      current += content[i];
      ++i;
    }
  }
  if (started && !utf8::trim(current).empty()) items.push_back(std::move(current));
  if (items.empty()) return std::nullopt;
  std::string replacement;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) replacement += '\n';
    replacement.append("\\begin{problem}\n").append(utf8::trim(items[k])).append("\n\\end{problem}\n");
  }
  const std::size_t from = base + list->begin;
  // content_end stops before the closing command, so its length is added to replace that as well.
  const std::size_t to = base + list->content_end + std::string_view("\\end{enumerate}").size();
  text.replace(from, to - from, replacement);
  return fmt::format("改写 enumerate→problem（{} 个小问）", items.size());
}

// Phase 2: a metadata scaffold for a source without a block.
std::optional<std::string> add_scaffold(std::string_view path, std::string& text) {
  // A block that was opened but never closed also counts, so no second block is put in front of
  // it.
  if (meta::parse_meta(text).opened) return std::nullopt;
  const std::string blanked = parser::blank_comments(text);
  const auto question = parser::find_env(blanked, "question");
  std::string_view type = "解答题";
  std::optional<std::string> answer;
  if (question) {
    const std::string_view q = env_content(blanked, *question);
    // Tested first because sub-questions can hold choices or blanks of their own, which would
    // otherwise decide the type.
    if (contains(q, "\\begin{material}") || contains(q, "\\begin{problem}")) {
      type = "材料题";
    } else if (const auto choices = parser::find_env(q, "choices")) {
      // Two or more starred choices make it multiple choice. None or one makes it single choice.
      type = parser::choices_items(env_content(q, *choices)).starred.size() > 1 ? "多选题" : "单选题";
    } else if (parser::paren_judge(q)) {
      // Tests whether a judgement is present, not its value, so a statement judged false also gets
      // this type.
      type = "判断题";
    } else if (contains(q, "\\fillin")) {
      type = "填空题";
    }
    answer = infer_answer(q);
  }
  std::string block = "%%LORVIX-META v=0.1\n";
  const auto stem = file_stem(path);
  if (stem && is_usable_id(*stem)) {
    block += fmt::format("%% id: {}\n", *stem);
  } else {
    block += fmt::format("%% id: {}  # TODO: 改为可读 id\n", generated_id(path));
  }
  block += fmt::format("%% type: {}  # TODO: 确认题型\n", type);
  if (const auto subject = infer_subject(path)) {
    block += fmt::format("%% subject: {}\n", *subject);
  } else {
    block += "%% subject: TODO\n";
  }
  if (answer) {
    block += fmt::format("%% answer: {}\n", *answer);
  } else if (type == "单选题" || type == "多选题" || type == "判断题" || type == "填空题") {
    block += "%% answer: TODO  # 见正文\n";
  }
  block += "%% status: draft\n%%END-META\n\n";
  text.insert(0, block);
  std::string detail = fmt::format("type 推断「{}」", type);
  if (answer) detail += "，answer 由正文推断";
  return fmt::format("补充 META 脚手架（{}）", detail);
}

// Phase 3: "%% type: 单选" becomes "%% type: 单选题" when that is a recommended name.
std::optional<std::string> normalise_type(std::string& text) {
  const auto& names = type_vocab::recommended_types();
  lines::Splitter splitter(text);
  while (auto raw = splitter.next()) {
    const std::string_view line = splitter.terminated() ? lines::strip_cr(*raw) : *raw;
    const std::string_view lead = utf8::trim_start(line);
    constexpr std::string_view kPrefix = "%% type:";
    if (!lead.starts_with(kPrefix)) continue;
    const std::string_view value = utf8::trim(lead.substr(kPrefix.size()));
    if (value.empty() || value.find_first_of("#\"'") != std::string_view::npos) continue;
    bool recommended = false;
    const std::string* target = nullptr;
    for (const std::string& name : names) {
      if (name == value) recommended = true;
      // The added character takes 3 bytes in UTF-8: "单选" has 6 bytes and "单选题" has 9.
      if (!target && name.size() == value.size() + 3 && name.starts_with(value) && name.ends_with("题")) {
        target = &name;
      }
    }
    if (recommended || !target) continue;
    // Copies are needed because line and value point into text, which the replace below changes.
    // For the same reason the function returns at once instead of reading on.
    const std::string old_line(line);
    const std::string old_value(value);
    std::string new_line = old_line;
    new_line.replace(new_line.find(old_value), old_value.size(), *target);
    text.replace(text.find(old_line), old_line.size(), new_line);
    return fmt::format("type 拼写归一化：{} → {}", old_value, *target);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> infer_subject(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t cut = path.find_first_of("/\\", start);
    if (cut == std::string_view::npos) cut = path.size();
    const std::string_view segment = path.substr(start, cut - start);
    for (std::string_view subject : kSubjects) {
      // The whole path segment must match, so a folder "数学" counts but a file "数学.tex" does not.
      // The leftmost match wins.
      if (segment == subject) return std::string(subject);
    }
    // At the last segment cut equals the path length, so start passes the end and the loop stops.
    start = cut + 1;
  }
  return std::nullopt;
}

std::vector<std::string> extract_fillin_answers(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("\\fillin", pos)) != std::string_view::npos) {
    pos += 7;
    if (pos < text.size() && text[pos] == '*') ++pos;
    std::size_t close = pos < text.size() && text[pos] == '[' ? text.find(']', pos) : std::string_view::npos;
    if (close == std::string_view::npos) {
      // A blank without a closed bracket still adds an empty text, which keeps the results in step
      // with the blanks.
      out.emplace_back();
      continue;
    }
    // \fillin[<options>][<answer>]: the answer is the second bracket.
    std::size_t second = close + 1;
    while (second < text.size() && std::string_view(" \t\r\n").find(text[second]) != std::string_view::npos) ++second;
    // With two brackets the second replaces the first: "\fillin[2cm][42]" gives "42", and
    // "\fillin[42]" gives "42" too.
    if (second < text.size() && text[second] == '[') {
      if (const std::size_t end = text.find(']', second); end != std::string_view::npos) {
        pos = second;
        close = end;
      }
    }
    std::string inside(text.substr(pos + 1, close - pos - 1));
    std::string joined;
    for (std::size_t i = 0; i < inside.size(); ++i) {
      // Line breaks become spaces because a metadata entry is one line. CR LF counts as one break
      // and gives one space.
      if (inside[i] == '\r' && i + 1 < inside.size() && inside[i + 1] == '\n') {
        joined += ' ';
        ++i;
      } else if (inside[i] == '\n' || inside[i] == '\r') {
        joined += ' ';
      } else {
        joined += inside[i];
      }
    }
    out.emplace_back(utf8::trim(joined));
    pos = close + 1;
  }
  return out;
}

std::optional<std::string> infer_answer(std::string_view q) {
  if (contains(q, "\\begin{problem}") || contains(q, "\\begin{material}")) return std::nullopt;
  const auto bracketed = [](const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, ", "));
  };
  if (const auto choices = parser::find_env(q, "choices")) {
    const auto starred = parser::choices_items(env_content(q, *choices)).starred;
    // Choices without a star end the search. The question is not then tried as a judgement or a
    // fill-in.
    if (starred.empty()) return std::nullopt;
    return bracketed(starred);
  }
  if (const auto judged = parser::paren_judge(q)) return std::string(*judged ? "true" : "false");
  const std::vector<std::string> blanks = extract_fillin_answers(q);
  if (blanks.empty()) return std::nullopt;
  std::vector<std::string> quoted;
  for (const std::string& b : blanks) {
    // One unknown blank discards the whole answer, since a shorter list would no longer match the
    // blanks by position.
    if (b.empty()) return std::nullopt;
    // Quoting keeps a comma or "#" inside an answer from splitting the list or starting a comment
    // when it is read back.
    quoted.push_back(meta_scalar::quote(b));
  }
  return bracketed(quoted);
}

std::optional<Migration> migrate_file(std::string_view path, std::string_view source) {
  Migration m{.text = std::string(source), .notes = {}};
  if (auto note = enumerate_to_problems(m.text)) m.notes.push_back(std::move(*note));
  if (auto note = add_scaffold(path, m.text)) m.notes.push_back(std::move(*note));
  if (auto note = normalise_type(m.text)) m.notes.push_back(std::move(*note));
  // No notes means no phase changed the text, so the caller gets no migration instead of an
  // identical copy.
  if (m.notes.empty()) return std::nullopt;
  return m;
}

}  // namespace lorvix::migrate
