// Answer projection in three passes over the comment-blanked body: preparation
// (hidden \iffalse blocks and static macro definitions), structure
// (environments, groups, math, choice items, inline answers), then gathering.
// No pass changes the length of the text, so an offset found in one copy of
// the body is valid in every other.
#include "core/answer_projection.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/utf8.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"

namespace lorvix::answer_projection {

std::string ProjectionError::text() const { return fmt::format("[E_ANSWER_PROJECTION] {}", reason); }

namespace {

using Range = std::pair<std::size_t, std::size_t>;  // [start, end)

// Stands in wherever an answer is expected but none was found, so the reader sees the gap instead
// of a missing entry.
constexpr std::string_view kNoAnswer = "未提供答案";

ProjectionError failure(std::string_view message) { return ProjectionError{{}, std::string(message)}; }

template <class T>
using Projected = Result<T, ProjectionError>;

// Covers ASCII only, unlike utf8::trim. A full-width space between a command and its argument
// therefore stops skip_space.
bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && ascii_space(text[pos])) ++pos;
  return pos;
}

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// The name is a view into the scanned text and lives only as long as that text. The end is the
// offset just past the name.
struct Command {
  std::string_view name;
  std::size_t end;
};

// `pos` is the offset of a backslash.
Command command_at(std::string_view text, std::size_t pos) {
  // A run of letters forms the name, so "\alpha1" gives "alpha". Otherwise the name is one
  // character, as in "\%", and the scanners step over it, which keeps an escaped dollar or brace
  // from counting as a real one.
  std::size_t i = pos + 1;
  while (i < text.size() && ascii_letter(text[i])) ++i;
  if (i > pos + 1) return {text.substr(pos + 1, i - pos - 1), i};
  // A backslash at the very end has an empty name, and its end equals the text size, so the
  // scanning loops stop.
  if (pos + 1 >= text.size()) return {std::string_view(), pos + 1};
  // Takes a whole code point, so that a multi-byte character after the backslash is not split.
  const std::size_t length = utf8::decode(text, pos + 1).length;
  return {text.substr(pos + 1, length), pos + 1 + length};
}

// The inner range leaves out both delimiters, and after is the offset just past the closing one.
struct Group {
  std::size_t inner_start;
  std::size_t inner_end;
  std::size_t after;
};

// Finds the delimiter that closes the argument at or after pos. In "[a{]}b]" the bracket inside
// the braces is ignored and the result is {1, 6, 7}. When the argument opens with a brace,
// brackets are ordinary characters.
Projected<Group> group(std::string_view text, std::size_t pos, char open, char close) {
  pos = skip_space(text, pos);
  if (pos >= text.size() || text[pos] != open) return fail(failure("命令缺少完整参数"));
  int braces = open == '{' ? 1 : 0;
  int brackets = open == '[' ? 1 : 0;
  for (std::size_t i = pos + 1; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      i = command_at(text, i).end;  // \{ \} \[ \] never count
      continue;
    }
    if (c == '{') {
      ++braces;
    } else if (c == '}') {
      // A closing brace with none open means that the surrounding group ends before the bracket
      // does.
      if (open == '[' && braces == 0) return fail(failure("参数花括号不配对"));
      if (--braces == 0 && open == '{') return Group{pos + 1, i, i + 1};
    } else if (open == '[' && braces == 0 && c == open) {
      ++brackets;
    } else if (open == '[' && braces == 0 && c == close) {
      if (--brackets == 0) return Group{pos + 1, i, i + 1};
    }
    ++i;
  }
  return fail(failure("参数未闭合"));
}

// Names are compared whole, not by their "if" prefix, because "\iff" is a math symbol and opens no
// condition.
bool conditional_opener(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kOpeners = {
      "if",      "ifx",     "ifnum",   "ifdim",   "ifodd",   "ifcat",   "ifeof",    "iftrue",    "ifcase", "ifvoid",
      "ifhbox",  "ifvbox",  "iffalse", "ifhmode", "ifvmode", "ifmmode", "ifinner", "ifcsname", "ifdefined"};
  return std::find(kOpeners.begin(), kOpeners.end(), name) != kOpeners.end();
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The slice [start, end) of the text with every range removed once, however
// ranges overlap or nest.
std::string without_ranges(std::string_view text, std::size_t start, std::size_t end, std::vector<Range> ranges) {
  std::vector<Range> clipped;
  for (const auto& [a, b] : ranges) {
    // Ranges that only touch the slice, or lie outside it, take nothing away.
    if (b <= start || a >= end) continue;
    clipped.emplace_back(std::max(a, start), std::min(b, end));
  }
  std::stable_sort(clipped.begin(), clipped.end(), [](const Range& x, const Range& y) { return x.first < y.first; });
  std::string out;
  std::size_t cursor = start;
  for (const auto& [a, b] : clipped) {
    if (a > cursor) out.append(text.substr(cursor, a - cursor));
    // The maximum keeps a nested range from moving the cursor back. Removing [2,5) and [4,8) from
    // "abcdefghij" leaves "abij".
    cursor = std::max(cursor, b);
  }
  if (cursor < end) out.append(text.substr(cursor, end - cursor));
  return out;
}

// Adds to the set without clearing it, so calls accumulate. Comments are blanked first, so a
// command mentioned only in a comment does not pull in a definition.
void add_command_names(std::string_view text, std::set<std::string>& names) {
  const std::string blanked = parser::blank_comments(text);
  const std::string_view b = blanked;
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] != '\\') {
      ++i;
      continue;
    }
    const Command cmd = command_at(b, i);
    names.emplace(cmd.name);
    i = cmd.end;
  }
}

// ---- Preparation ----

struct HiddenBlock {
  // Runs from the backslash of \iffalse to just past the matching \fi.
  Range range;
  std::optional<std::pair<std::string, std::string>> content;  // label, text
};

// The text has hidden blocks and definitions replaced by spaces. Both lists are in source order
// and hold offsets into the body, so the real words can still be cut from the full copy.
struct Prepared {
  std::string text;
  std::vector<HiddenBlock> hidden;
  std::vector<Range> definitions;
};

// Inside a hidden block a literal \fi would end the block, so it is written with a zero-width
// space after the backslash. This turns it back into the real command once the text has been taken
// out.
std::string restore_fi(std::string_view text) {
  static constexpr std::string_view kGuarded = "\\\u200Bfi";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(kGuarded, pos)) != std::string_view::npos; pos = hit + kGuarded.size()) {
    out.append(text.substr(pos, hit - pos));
    out += "\\fi";
  }
  out.append(text.substr(pos));
  return out;
}

// Range of an \iffalse block starting at `start`, with its analysis content.
Projected<HiddenBlock> hidden_block(std::string_view full, std::string_view blanked, std::size_t start,
                                 std::size_t after_name) {
  // Nested conditionals are counted so that an inner \fi does not end the block: in "\iffalse \ifx
  // a b \fi c \fi" the depth goes 1, 2, 1, 0.
  int depth = 1;
  std::size_t fi = 0;
  std::size_t fi_end = 0;
  for (std::size_t i = after_name;;) {
    // The search runs over the blanked copy, so a \fi or \else inside a comment is not counted.
    i = blanked.find('\\', i);
    if (i == std::string_view::npos) return fail(failure("iffalse 条件块未闭合"));
    const Command cmd = command_at(blanked, i);
    if (cmd.name == "fi") {
      if (--depth == 0) {
        fi = i;
        fi_end = cmd.end;
        break;
      }
    } else if (conditional_opener(cmd.name)) {
      // After \iffalse an \else at depth 1 starts text that TeX does print, so the block could not
      // be treated as wholly hidden. Deeper ones belong to a nested conditional and are passed
      // over.
      ++depth;
    } else if (depth == 1 && (cmd.name == "else" || cmd.name == "or")) {
      return fail(failure("暂不支持含可执行 else/or 分支的条件块"));
    }
    i = cmd.end;
  }

  HiddenBlock block{.range = {start, fi_end}, .content = std::nullopt};
  // The tag is the first run of non-space characters in the full text. Limiting it to fi leaves an
  // empty token when the block holds nothing but space.
  const std::size_t token_start = std::min(skip_space(full, after_name), fi);
  std::size_t token_end = token_start;
  while (token_end < fi) {
    const utf8::Decoded d = utf8::decode(full, token_end);
    if (utf8::is_white_space(d.scalar)) break;
    token_end += d.length;
  }
  token_end = std::min(token_end, fi);
  const auto tags = parser::analysis_tags(full.substr(token_start, token_end - token_start));
  // Only a first tag of kind "text" yields an answer section. A block without one is still hidden
  // and still removed from the student body.
  if (!tags.empty() && tags.front().kind == "text") {
    std::string label = tags.front().label ? fmt::format("解析 [{}]", *tags.front().label) : std::string("解析");
    std::string text = restore_fi(utf8::trim(full.substr(token_end, fi - token_end)));
    block.content.emplace(std::move(label), std::move(text));
  }
  return block;
}

// End of a static definition (\newcommand and its kind) whose name ends at `pos`.
Projected<std::size_t> static_definition_end(std::string_view b, std::size_t pos) {
  // Accepts an optional star, a bare or braced command name, up to two bracketed arguments and a
  // braced body, as in "\newcommand*{\R}[1][x]{...}".
  pos = skip_space(b, pos);
  if (pos < b.size() && b[pos] == '*') pos = skip_space(b, pos + 1);
  if (pos < b.size() && b[pos] == '\\') {
    pos = command_at(b, pos).end;
  } else if (pos < b.size() && b[pos] == '{') {
    const Group g = TRY(group(b, pos, '{', '}'));
    const std::string_view inner = b.substr(g.inner_start, g.inner_end - g.inner_start);
    std::size_t s = skip_space(inner, 0);
    std::size_t e = inner.size();
    while (e > s && ascii_space(inner[e - 1])) --e;
    // The braces must hold exactly one command: "{\R}" passes, while "{\R x}" fails because the
    // command ends before the content does.
    if (s >= e || inner[s] != '\\' || command_at(inner, s).end != e || command_at(inner, s).name.empty()) {
      return fail(failure("宏定义名称无效"));
    }
    pos = g.after;
  } else {
    return fail(failure("宏定义缺少命令名"));
  }
  // The two brackets are the argument count and the default of the first argument.
  for (int optional_args = 0; optional_args < 2; ++optional_args) {
    const std::size_t q = skip_space(b, pos);
    if (q >= b.size() || b[q] != '[') break;
    pos = TRY(group(b, q, '[', ']')).after;
  }
  return TRY(group(b, pos, '{', '}')).after;
}

// Definitions are blanked because a macro body may be unbalanced by itself: a body that only holds
// "\begin{quote}" would make the structure pass report an unclosed environment. The scan resumes
// after each hidden block or definition, so the commands inside it are not checked here.
Projected<Prepared> prepare(std::string_view full, std::string_view b) {
  Prepared out{.text = std::string(b), .hidden = {}, .definitions = {}};
  // Overwrites in place with spaces; erasing would shift every later offset.
  auto blank = [&out](Range r) { std::fill(out.text.begin() + r.first, out.text.begin() + r.second, ' '); };
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] != '\\') {
      ++i;
      continue;
    }
    const Command cmd = command_at(b, i);
    if (cmd.name == "iffalse") {
      HiddenBlock block = TRY(hidden_block(full, b, i, cmd.end));
      blank(block.range);
      i = block.range.second;
      out.hidden.push_back(std::move(block));
      continue;
    }
    // hidden_block consumes its own \fi, so one seen here has no partner. Other conditionals
    // depend on values known only when TeX runs, so the answer cannot be settled from the text.
    if (conditional_opener(cmd.name) || one_of(cmd.name, {"fi", "or", "else"})) {
      return fail(failure("不配对或暂不支持的可执行条件命令"));
    }
    // The bounds fit the names tested below, from "def" with 3 letters to "DeclareRobustCommand"
    // with 20. A longer name added to those lists needs a higher bound.
    const bool word = cmd.name.size() >= 3 && cmd.name.size() <= 20 && ascii_letter(cmd.name.front());
    std::optional<std::size_t> definition_end;
    if (word) {
      // These build or change macros in ways that have no fixed shape to read, so the projection
      // fails instead of giving an answer without a definition it needs.
      if (one_of(cmd.name, {"let", "gdef", "edef", "xdef", "newif", "csname", "futurelet", "expandafter",
                            "newenvironment", "renewenvironment"})) {
        return fail(failure("暂不支持动态或跨作用域宏定义，请使用模板中的静态定义"));
      }
      if (cmd.name == "def") {
        const std::size_t macro = skip_space(b, cmd.end);
        if (macro >= b.size() || b[macro] != '\\') return fail(failure("def 缺少宏名"));
        const std::size_t params = command_at(b, macro).end;
        // The parameter text stands between the name and the first brace, as in
        // "\def\pair#1#2{...}". Without any brace the offset becomes the text size and group
        // reports the missing argument.
        std::size_t brace = b.find('{', params);
        if (brace == std::string_view::npos) brace = b.size();
        if (b.substr(params, brace - params).find('\\') != std::string_view::npos) {
          return fail(failure("暂不支持动态 def 参数"));
        }
        definition_end = TRY(group(b, brace, '{', '}')).after;
      } else if (one_of(cmd.name, {"newcommand", "renewcommand", "providecommand", "DeclareMathOperator",
                                   "DeclareRobustCommand"})) {
        definition_end = TRY(static_definition_end(b, cmd.end));
      } else if (cmd.name == "graphicspath") {
        // Kept with the definitions because an answer with a picture needs the path in force;
        // defined_name ties it to \includegraphics.
        definition_end = TRY(group(b, cmd.end, '{', '}')).after;
      }
    }
    if (definition_end) {
      out.definitions.emplace_back(i, *definition_end);
      blank(out.definitions.back());
      i = *definition_end;
    } else {
      i = cmd.end;
    }
  }
  return out;
}

// ---- Structure ----

struct Environment {
  // An index into Structure::envs and not a pointer, because that vector grows during the scan and
  // may move its elements.
  std::optional<std::size_t> parent;
  std::string name;
  // The numbers of the enclosing problems, outermost first: the first problem inside the second
  // one has {2, 1}. Empty outside any problem.
  std::vector<int> path;
  std::size_t begin = 0;
  std::size_t end = 0;
  // For problem, choices, question and solution this lies past an optional bracketed argument, so
  // the argument is not taken for content.
  std::size_t content_start = 0;
  std::size_t content_end = 0;
  // Counts the problems whose nearest question or problem is this one; a problem with zero is a
  // leaf and must have an answer.
  int problem_count = 0;
};

// For a starred item after_name is the offset of the star itself, which lets student_removals cut
// out that one character.
struct ChoiceItem {
  std::size_t env;
  bool starred;
  std::size_t after_name;
};

// One \fillin or \paren. The bracket range leaves out the bracket signs, so cutting it from the
// student body leaves an empty "[]" behind.
struct InlineAnswer {
  enum class Kind { fill_in, judge_true, judge_false, judge_unknown };
  std::optional<Range> bracket;
  std::vector<std::size_t> envs;  // open environments, outermost first
  Kind kind;
  std::string text;
  std::size_t offset;
  bool in_math;
};

// Environments are stored in the order of their \begin, so a parent has a smaller index than its
// children. Groups are stored as they close, inner ones first.
struct Structure {
  std::vector<Environment> envs;
  std::vector<ChoiceItem> items;
  std::vector<InlineAnswer> answers;
  std::vector<Range> groups;
  // The answer brackets outside the question environment: no answer of the
  // question, yet kept from the student body all the same.
  std::vector<Range> stray_brackets;
};

bool math_environment(std::string_view name) {
  return one_of(name, {"math", "displaymath", "equation", "equation*", "align", "align*", "alignat", "alignat*",
                       "gather", "gather*", "multline", "multline*", "eqnarray", "eqnarray*"});
}

// Reads the prepared text once from left to right, with stacks for the open environments, groups
// and text boxes. Any imbalance fails the whole projection, since ranges built on it would cut the
// wrong text.
Projected<Structure> scan_structure(std::string_view p) {
  Structure s;
  std::vector<std::size_t> stack;
  std::vector<std::size_t> open_groups;
  // The delimiter that opened the current formula, or nothing outside math. It is kept as text so
  // that the closing one can be matched with it.
  std::optional<std::string_view> math;
  // A text box suspends math. In "$x \text{if $y$} z$" the outer dollar is saved at \text, the
  // inner pair opens and closes by itself, and the outer one is in force again at the closing
  // brace.
  struct Box {
    std::size_t close;
    std::optional<std::string_view> saved_math;
  };
  std::vector<Box> boxes;

  auto any_open = [&](auto pred) {
    return std::any_of(stack.begin(), stack.end(), [&](std::size_t e) { return pred(s.envs[e].name); });
  };

  for (std::size_t i = 0; i < p.size();) {
    // Runs before the character is read, so the saved state is back by the time the closing brace
    // is handled. Math opened inside a box must also end there.
    while (!boxes.empty() && boxes.back().close <= i) {
      if (math) return fail(failure("文字盒内数学分隔符未闭合"));
      math = boxes.back().saved_math;
      boxes.pop_back();
    }
    const char c = p[i];
    if (c == '$') {
      // Two dollars in a row are read as one display delimiter. An escaped dollar does not get
      // here, because its backslash consumed it.
      const std::string_view delim = i + 1 < p.size() && p[i + 1] == '$' ? "$$" : "$";
      if (!math) {
        math = delim;
      } else if (*math == delim) {
        math.reset();
      } else {
        return fail(failure("数学分隔符不配对"));
      }
      i += delim.size();
      continue;
    }
    if (c == '{') {
      open_groups.push_back(i++);
      continue;
    }
    if (c == '}') {
      if (open_groups.empty()) return fail(failure("花括号无匹配起点"));
      s.groups.emplace_back(open_groups.back(), i + 1);
      open_groups.pop_back();
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }

    const Command cmd = command_at(p, i);
    const std::string_view name = cmd.name;
    std::size_t next = cmd.end;
    // Shares the stack with braces, so both kinds limit how far a definition reaches.
    if (name == "begingroup" || name == "bgroup") {
      open_groups.push_back(i);
    } else if (name == "endgroup" || name == "egroup") {
      if (open_groups.empty()) return fail(failure("分组结束标记没有起点"));
      s.groups.emplace_back(open_groups.back(), cmd.end);
      open_groups.pop_back();
    } else if (name == "(" || name == "[") {
      if (math) return fail(failure("数学分隔符发生嵌套"));
      math = name == "(" ? "\\(" : "\\[";
    } else if (name == ")" || name == "]") {
      if (!math || *math != (name == ")" ? "\\(" : "\\[")) return fail(failure("数学分隔符关闭不匹配"));
      math.reset();
    } else if (one_of(name, {"text", "mbox", "hbox", "emph", "textrm", "textbf", "textit", "textsf", "texttt",
                             "textnormal"})) {
      const Group g = TRY(group(p, cmd.end, '{', '}'));
      // Only the box's end is noted. The scan goes on right after the command name, so braces,
      // math and blanks inside the box are still seen.
      boxes.push_back(Box{.close = g.inner_end, .saved_math = math});
      math.reset();
    } else if (name == "begin") {
      const Group g = TRY(group(p, cmd.end, '{', '}'));
      Environment env;
      env.name = std::string(p.substr(g.inner_start, g.inner_end - g.inner_start));
      env.begin = i;
      env.content_start = g.after;
      // Elsewhere a bracket after \begin stays part of the content.
      if (one_of(env.name, {"problem", "choices", "question", "solution"})) {
        const std::size_t q = skip_space(p, g.after);
        if (q < p.size() && p[q] == '[') env.content_start = TRY(group(p, q, '[', ']')).after;
      }
      if (!stack.empty()) {
        env.parent = stack.back();
        env.path = s.envs[stack.back()].path;
      }
      if (env.name == "problem") {
        // Looks for the nearest problem or question and skips other environments, so a problem
        // inside a list still belongs to the question around it.
        auto owner = std::find_if(stack.rbegin(), stack.rend(), [&](std::size_t e) {
          return s.envs[e].name == "problem" || s.envs[e].name == "question";
        });
        if (owner == stack.rend()) return fail(failure("problem 不在 question 中"));
        // The count is raised before it is stored, so numbers start at 1.
        env.path.push_back(++s.envs[*owner].problem_count);
      }
      next = env.content_start;
      s.envs.push_back(std::move(env));
      stack.push_back(s.envs.size() - 1);
    } else if (name == "end") {
      const Group g = TRY(group(p, cmd.end, '{', '}'));
      if (stack.empty()) return fail(failure("环境关闭标记没有对应起点"));
      Environment& env = s.envs[stack.back()];
      stack.pop_back();
      // Only the innermost open environment may be closed, which rejects crossed pairs.
      if (env.name != p.substr(g.inner_start, g.inner_end - g.inner_start)) return fail(failure("LaTeX 环境不配对"));
      env.end = g.after;
      env.content_end = i;
      next = g.after;
    } else if (name == "item") {
      // Only an item directly in choices is an option; an \item of a list nested inside an option
      // is left out.
      if (!stack.empty() && s.envs[stack.back()].name == "choices") {
        s.items.push_back(ChoiceItem{
            .env = stack.back(), .starred = cmd.end < p.size() && p[cmd.end] == '*', .after_name = cmd.end});
      }
    } else if (name == "fillin" || name == "paren") {
      std::size_t pos = cmd.end;
      if (name == "fillin") {
        const std::size_t q = skip_space(p, pos);
        if (q < p.size() && p[q] == '*') pos = q + 1;
      }
      // Copies the stack, because the environments open here will be popped later in the scan.
      InlineAnswer answer{.bracket = std::nullopt, .envs = stack, .kind = InlineAnswer::Kind::fill_in, .text = {},
                          .offset = i, .in_math = false};
      const std::size_t q = skip_space(p, pos);
      if (q < p.size() && p[q] == '[') {
        Group g = TRY(group(p, q, '[', ']'));
        // A blank's options may come first: \fillin[width=3em][answer].
        if (const std::size_t second = skip_space(p, g.after);
            name == "fillin" && second < p.size() && p[second] == '[')
          g = TRY(group(p, second, '[', ']'));
        answer.bracket = Range{g.inner_start, g.inner_end};
        answer.text = std::string(utf8::trim(p.substr(g.inner_start, g.inner_end - g.inner_start)));
        // Continues past the bracket, so dollars or commands inside an answer do not affect the
        // state of the surrounding text.
        next = g.after;
      } else {
        next = pos;
      }
      if (name == "paren") {
        answer.kind = InlineAnswer::Kind::judge_unknown;
        // Only a bracket that is exactly \true or \false after trimming is judged. An empty \paren
        // or any other text stays unknown and may be settled by META.
        if (answer.text == "\\true" || answer.text == "\\false") {
          const auto judged = parser::paren_judge(fmt::format("\\paren[{}]", answer.text));
          if (judged) answer.kind = *judged ? InlineAnswer::Kind::judge_true : InlineAnswer::Kind::judge_false;
        }
      }
      // An open delimiter decides first. Otherwise a math environment counts only when no text box
      // is open, so a blank inside \text within align is treated as plain text.
      if (math) {
        answer.in_math = true;
      } else if (boxes.empty()) {
        answer.in_math = any_open(math_environment);
      }
      if (any_open([](std::string_view n) { return n == "question"; })) s.answers.push_back(std::move(answer));
      else if (answer.bracket) s.stray_brackets.push_back(*answer.bracket);
    }
    i = next;
  }
  if (!stack.empty()) return fail(failure("LaTeX 环境未闭合"));
  if (math) return fail(failure("数学分隔符未闭合"));
  if (!open_groups.empty()) return fail(failure("花括号或局部分组未闭合"));
  return s;
}

// ---- Gathering ----

struct PendingAnswer {
  // The position sets the order of the sections, the problem number in the title and which
  // definitions are visible.
  std::string title;
  std::string body;
  std::size_t position;
};

// Ranges with equal ends count as inside.
bool inside(Range inner, std::size_t begin, std::size_t end) { return begin <= inner.first && inner.second <= end; }

// Keeps views and references to its inputs, and answer_ points into the META result, so all of
// them must outlive it. Call pending once: it marks the META answer as used and collects
// solutions. The other public methods change nothing.
class Gatherer {
 public:
  Gatherer(std::string_view full, const Prepared& prep, const Structure& s, const MetaParse& meta)
      : full_(full), prep_(prep), s_(s) {
    if (auto it = meta.map.find("answer"); it != meta.map.end()) answer_ = &it->second;
  }

  // The loops build on each other. Choices go first, since they may claim the META answer before
  // the judgements ask for it; the search for unanswered problems goes last, since it looks at
  // everything gathered before.
  Projected<std::vector<PendingAnswer>> pending() {
    std::vector<PendingAnswer> out;
    for (std::size_t e = 0; e < s_.envs.size(); ++e) {
      const Environment& env = s_.envs[e];
      // Choices inside a solution belong to the explanation and ask nothing.
      if (env.name == "choices" && !has_solution_ancestor(env)) {
        out.push_back(TRY(choice_answer(e)));
      } else if (env.name == "solution") {
        if (has_solution_ancestor(env)) return fail(failure("solution 内嵌 solution 尚不支持答案投影"));
        // Hidden blocks are cut out of the solution; those with analysis text get sections of
        // their own further down.
        std::vector<Range> removed = hidden_ranges();
        removed.insert(removed.end(), solutions_.begin(), solutions_.end());
        std::string text(
            utf8::trim(without_ranges(full_, env.content_start, env.content_end, std::move(removed))));
        solutions_.emplace_back(env.begin, env.end);
        // Placed at the start of the environment, so definitions made inside it come later than
        // this position and are not added a second time.
        if (!text.empty()) out.push_back(PendingAnswer{"参考解答", std::move(text), env.begin});
      }
    }

    std::size_t fill_ordinal = 0;
    for (const InlineAnswer& a : s_.answers) {
      // A blank inside choices or a solution gets no section of its own, though its bracket is
      // still removed from the student body.
      const bool skipped = std::any_of(a.envs.begin(), a.envs.end(), [&](std::size_t e) {
        return s_.envs[e].name == "choices" || s_.envs[e].name == "solution";
      });
      if (skipped) continue;
      // META holds answers for the question as a whole, so it is consulted only for blanks outside
      // every problem.
      const bool top_level = problem_path(a.offset).empty();
      switch (a.kind) {
        case InlineAnswer::Kind::judge_true:
        case InlineAnswer::Kind::judge_false:
          out.push_back(PendingAnswer{"答案", a.kind == InlineAnswer::Kind::judge_true ? "正确" : "错误", a.offset});
          break;
        case InlineAnswer::Kind::judge_unknown:
          // A bare \paren yields a section only when META holds a boolean and no choices outside a
          // problem have claimed the answer.
          if (top_level && !meta_answer_used_ && answer_ != nullptr && answer_->as_bool() != nullptr) {
            out.push_back(PendingAnswer{"答案", *answer_->as_bool() ? "正确" : "错误", a.offset});
          }
          break;
        case InlineAnswer::Kind::fill_in: {
          std::string text = a.text;
          if (top_level) {
            // The ordinal advances for a blank answered in the source too, so list entries match
            // by position: with "\fillin[a] \fillin" and META a, b the second blank gets b.
            const std::size_t k = fill_ordinal++;
            const MetaValue::List* list = answer_ != nullptr ? answer_->as_list() : nullptr;
            if (is_blank(text) && list != nullptr && list->size() > k) text = (*list)[k];
          }
          const std::string_view trimmed = utf8::trim(text);
          // The answer is printed outside its formula, so one written in math gets dollars of its
          // own: x^2 becomes $x^2$.
          std::string body = trimmed.empty() ? std::string(kNoAnswer)
                             : a.in_math     ? fmt::format("${}$", trimmed)
                                             : std::string(trimmed);
          out.push_back(PendingAnswer{"填空答案", std::move(body), a.offset});
          break;
        }
      }
    }

    for (const HiddenBlock& block : prep_.hidden) {
      if (block.content && !is_blank(block.content->second)) {
        out.push_back(PendingAnswer{block.content->first, block.content->second, block.range.first});
      }
    }

    for (const Environment& env : s_.envs) {
      // A problem with subproblems is skipped, as its leaves are checked one by one.
      if (env.name != "problem" || env.problem_count != 0) continue;
      const bool answered = std::any_of(out.begin(), out.end(), [&](const PendingAnswer& p) {
        // Any section placed inside the problem counts as an answer, including a solution or a
        // hidden analysis.
        return env.begin <= p.position && p.position < env.end;
      });
      if (!answered) out.push_back(PendingAnswer{"答案", std::string(kNoAnswer), env.content_start});
    }

    // Sections with equal positions keep the order in which the loops added them.
    std::stable_sort(out.begin(), out.end(),
                     [](const PendingAnswer& a, const PendingAnswer& b) { return a.position < b.position; });
    return out;
  }

  // Turns a pending answer into its final form. A path of {2, 1} and the title 答案 give "(2.1) 答案";
  // outside problems the title stays as it is.
  AnswerSection section(const PendingAnswer& p) const {
    const std::vector<int> path = problem_path(p.position);
    AnswerSection out{.title = path.empty() ? p.title : fmt::format("({}) {}", fmt::join(path, "."), p.title),
                      .body = p.body};
    const std::vector<std::size_t> chosen = definitions_for(p);
    if (!chosen.empty()) {
      std::vector<std::string_view> texts;
      for (std::size_t d : chosen) {
        const Range r = prep_.definitions[d];
        // Taken from the full text, because the prepared copy has only spaces at this place.
        texts.push_back(full_.substr(r.first, r.second - r.first));
      }
      // The group keeps the definitions from leaking into the next section. The newline before
      // \endgroup matters: if the body ends in a comment, the command would otherwise be swallowed
      // by it.
      out.body = fmt::format("\\begingroup\n{}\n{}\n\\endgroup", fmt::join(texts, "\n"), p.body);
    }
    return out;
  }

  // The ranges may overlap, for example a blank inside a solution, because without_ranges merges
  // them. Macro definitions outside the removed ranges stay, since the student text may use them.
  std::vector<Range> student_removals() const {
    std::vector<Range> removed = hidden_ranges();
    for (const Environment& env : s_.envs) {
      if (env.name == "solution") removed.emplace_back(env.begin, env.end);
    }
    for (const InlineAnswer& a : s_.answers) {
      if (a.bracket) removed.push_back(*a.bracket);
    }
    removed.insert(removed.end(), s_.stray_brackets.begin(), s_.stray_brackets.end());
    // A comment's words: never printed, unless other TeX of the paper makes
    // "%" a plain character.
    for (const auto& words : parser::comment_words(full_)) removed.push_back(words);
    for (const ChoiceItem& item : s_.items) {
      // Cutting just the star turns "\item*" into "\item", so the option stays and the hint goes.
      if (item.starred) removed.emplace_back(item.after_name, item.after_name + 1);
    }
    return removed;
  }

 private:
  // Starts at the parent, so a solution does not count as its own ancestor.
  bool has_solution_ancestor(const Environment& env) const {
    for (auto e = env.parent; e; e = s_.envs[*e].parent) {
      if (s_.envs[*e].name == "solution") return true;
    }
    return false;
  }

  std::vector<Range> hidden_ranges() const {
    std::vector<Range> out;
    for (const HiddenBlock& block : prep_.hidden) out.push_back(block.range);
    return out;
  }

  // Path of the deepest problem holding the offset; the later one on a tie.
  std::vector<int> problem_path(std::size_t offset) const {
    const Environment* best = nullptr;
    for (const Environment& env : s_.envs) {
      if (env.name != "problem" || offset < env.begin || offset >= env.end) continue;
      if (best == nullptr || env.path.size() >= best->path.size()) best = &env;
    }
    return best != nullptr ? best->path : std::vector<int>{};
  }

  Projected<PendingAnswer> choice_answer(std::size_t e) {
    const Environment& env = s_.envs[e];
    std::string written;
    // Writes a bare list of \item and \item* for this environment and has the parser count and
    // letter it, so its numbering rules are not repeated here. Items of other choices environments
    // are left out by the index test.
    for (const ChoiceItem& item : s_.items) {
      if (item.env == e) written += item.starred ? "\\item* " : "\\item ";
    }
    const parser::ChoiceItems items = parser::choices_items(written);
    if (items.count == 0) return fail(failure("choices 中没有有效选项"));
    if (items.count > 26) return fail(failure("答案投影仅支持 A-Z 共 26 个选项"));

    std::vector<std::string> letters = items.starred;
    // The first choices outside a problem claims the META answer even when its own stars decide. A
    // later one without stars then gets the placeholder and not an answer meant for another list.
    if (env.path.empty() && !meta_answer_used_) {
      if (items.starred.empty() && answer_ != nullptr) letters = TRY(meta_letters(items.count));
      meta_answer_used_ = true;
    }
    std::string body = letters.empty() ? std::string(kNoAnswer) : fmt::format("{}", fmt::join(letters, "、"));
    return PendingAnswer{"答案", std::move(body), env.begin};
  }

  // Requires answer_ to be set. Accepts one text or a list and merges the letters through a set,
  // so "CAA" gives A and C. An empty list gives no letters, while an empty text is an error.
  Projected<std::vector<std::string>> meta_letters(std::size_t count) const {
    std::vector<std::string> given;
    if (const std::string* text = answer_->as_str()) {
      given.push_back(*text);
    } else if (const MetaValue::List* list = answer_->as_list()) {
      given = *list;
    } else {
      return fail(failure("选择题 META answer 类型无效"));
    }
    std::set<char> letters;
    for (const std::string& item : given) {
      if (item.empty()) return fail(failure("选择题 META answer 含空选项"));
      for (char c : item) {
        // With 4 options "E" gives 4 and is refused. Lower-case letters, commas, spaces and the
        // bytes of non-ASCII text fail as well.
        if (c < 'A' || c > 'Z' || static_cast<std::size_t>(c - 'A') >= count) {
          return fail(failure("选择题 META answer 超出选项范围"));
        }
        letters.insert(c);
      }
    }
    std::vector<std::string> out;
    for (char c : letters) out.emplace_back(1, c);
    return out;
  }

  // Follows TeX scoping: a definition counts only if it ends before the position and every
  // environment or group around it also holds the position.
  bool visible(Range def, std::size_t position) const {
    if (def.second > position) return false;
    for (const Environment& env : s_.envs) {
      if (!inside(def, env.begin, env.end)) continue;
      // A solution's text already carries the definitions made inside it, and they are not lent to
      // other answers.
      if (env.name == "solution") return false;
      if (position < env.begin || position >= env.end) return false;
    }
    for (const Range& g : s_.groups) {
      if (inside(def, g.first, g.second) && (position < g.first || position >= g.second)) return false;
    }
    return true;
  }

  // The range starts at the backslash of the defining command, so offset 0 can be read as a
  // command. Handles "\def\x", "\newcommand\x" and "\newcommand*{\x}" alike, and returns an empty
  // text when no name is found.
  std::string defined_name(Range def) const {
    const std::string blanked = parser::blank_comments(full_.substr(def.first, def.second - def.first));
    const std::string_view b = blanked;
    const Command head = command_at(b, 0);
    // Has no macro name of its own, so it is filed under the command that depends on it.
    if (head.name == "graphicspath") return "includegraphics";
    std::size_t pos = skip_space(b, head.end);
    if (pos < b.size() && b[pos] == '*') pos = skip_space(b, pos + 1);
    if (pos < b.size() && b[pos] == '{') pos = skip_space(b, pos + 1);
    if (pos < b.size() && b[pos] == '\\') return std::string(command_at(b, pos).name);
    return {};
  }

  // Indices of the definitions the answer needs, closed over the definitions
  // they use in turn, in source order.
  std::vector<std::size_t> definitions_for(const PendingAnswer& p) const {
    std::set<std::string> names;
    add_command_names(p.body, names);
    std::vector<bool> chosen(prep_.definitions.size(), false);
    // Repeats until a pass adds nothing. It ends because each pass but the last marks at least one
    // new definition.
    for (bool added = true; added;) {
      added = false;
      // Going backwards finds most chains in one pass: if \Rn uses the earlier \R, choosing \Rn
      // adds the name R before \R is looked at.
      for (std::size_t d = prep_.definitions.size(); d-- > 0;) {
        const Range def = prep_.definitions[d];
        if (chosen[d] || !visible(def, p.position)) continue;
        const std::string name = defined_name(def);
        if (name.empty() || !names.contains(name)) continue;
        chosen[d] = true;
        added = true;
        add_command_names(full_.substr(def.first, def.second - def.first), names);
      }
    }
    // Source order matters when a name is defined twice: both are kept and the later one takes
    // effect, as in the paper.
    std::vector<std::size_t> out;
    for (std::size_t d = 0; d < chosen.size(); ++d) {
      if (chosen[d]) out.push_back(d);
    }
    return out;
  }

  std::string_view full_;
  const Prepared& prep_;
  const Structure& s_;
  // Stays null when META has no answer key.
  const MetaValue* answer_ = nullptr;
  bool meta_answer_used_ = false;
  std::vector<Range> solutions_;
};

}  // namespace

// Works on the text after META, and every offset below counts from there. An error in any step
// ends the projection, so a caller gets either both the answers and the student body or neither.
Result<QuestionProjection, ProjectionError> project_question_answers(std::string_view source) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (source.starts_with(kBom)) source.remove_prefix(kBom.size());
  const MetaParse meta = meta::parse_meta(source);
  // Without its closing mark the end of META is unknown, so the body could not be told apart from
  // it.
  if (meta.opened && !meta.closed) return fail(failure("META 未闭合"));

  const std::string_view full = parser::content_after_meta(source);
  const std::string blanked = parser::blank_comments(full);
  const Prepared prep = TRY(prepare(full, blanked));
  const Structure structure = TRY(scan_structure(prep.text));
  const auto questions = std::count_if(structure.envs.begin(), structure.envs.end(),
                                       [](const Environment& e) { return e.name == "question"; });
  // Counted in the prepared text, so a question inside a comment, a hidden block or a macro body
  // does not count.
  if (questions != 1) return fail(failure("每份题源须恰有一个 question 环境"));

  Gatherer gatherer(full, prep, structure, meta);
  const std::vector<PendingAnswer> pending = TRY(gatherer.pending());
  QuestionProjection out;
  for (const PendingAnswer& p : pending) out.answer_sections.push_back(gatherer.section(p));
  // Reached when the question has no choices, blanks, solution or problem that gave a section, so
  // the list of answers is never empty on success.
  if (out.answer_sections.empty()) out.answer_sections.push_back(AnswerSection{"答案", std::string(kNoAnswer)});
  // Cut from the full text and not from the prepared copy, which has lost the macro definitions
  // that the paper still needs.
  out.student_body = without_ranges(full, 0, full.size(), gatherer.student_removals());
  return out;
}

}  // namespace lorvix::answer_projection
