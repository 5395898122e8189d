// The scanner works on texts without building a syntax tree; callers blank
// comments first wherever commented-out markup must not count.
#include "core/parser.hpp"

#include <algorithm>

#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::parser {

namespace {

// Plain substring searches answer questions about a body, each function starting afresh from its
// arguments with no shared state. The classifying functions first blank comments, then use
// find_env to narrow a view to the question and again to an environment inside it, and run the
// item and judgement searches on that slice. Blanking keeps every byte position, so offsets found
// in the blanked copy also fit the original. Returned views point into the caller's text or at
// literals, never at a local copy.
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// The span must come from find_env on this same text, as its offsets mean nothing in another one.
std::string_view content(std::string_view text, const EnvSpan& span) {
  return text.substr(span.content_start, span.content_end - span.content_start);
}

}  // namespace

// Only the first complete block counts: a closing line before the opening one is ignored, and so
// is a second opening line inside the block. Both markers may be indented, and text may follow
// them on their line.
std::string_view content_after_meta(std::string_view text) {
  bool inside = false;
  lines::Splitter splitter(text);
  while (auto line = splitter.next()) {
    const std::string_view lead = utf8::trim_start(*line);
    if (!inside) {
      inside = lead.starts_with("%%LORVIX-META");
    } else if (lead.starts_with("%%END-META")) {
      // The splitter has already consumed the closing line and its line break, so the offset is
      // the body's first byte. If the block ends the text, the result is an empty view.
      return text.substr(splitter.offset());
    }
  }
  return text;
}

// Line feeds stay, so line numbers as well as offsets hold. A carriage return inside a comment is
// blanked with the rest.
std::string blank_comments(std::string_view text) {
  std::string out(text);
  bool in_comment = false;
  bool escaped = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_comment) {
      if (c == '\n') {
        in_comment = false;
      } else {
        out[i] = ' ';  // byte by byte: a multi-byte character becomes as many spaces
      }
      continue;
    }
    // This branch is only reached with escaped false, and it stays false through the comment, so
    // the next line starts with a clean state.
    if (c == '%' && !escaped) {
      out[i] = ' ';
      in_comment = true;
      continue;
    }
    // A backslash escapes the next character only if it is not escaped itself. In "\%" the percent
    // sign is text; in "\\%" the second backslash ends the pair and the percent sign opens a
    // comment.
    escaped = c == '\\' && !escaped;
  }
  return out;
}

std::vector<Span> typst_blocks(std::string_view blanked) {
  static constexpr std::string_view kBegin = "\\begin{lrqtypst}", kEnd = "\\end{lrqtypst}";
  std::vector<Span> out;
  for (std::size_t at = blanked.find(kBegin); at != std::string_view::npos; at = blanked.find(kBegin, at)) {
    const std::size_t end = blanked.find(kEnd, at + kBegin.size());
    // A block without an end tag runs to the end of the text; the next search then starts at the
    // size and finds nothing, which ends the loop. The spans come out ascending and disjoint, as
    // comment_words needs for its single forward pass.
    out.emplace_back(at, end == std::string_view::npos ? blanked.size() : end + kEnd.size());
    at = out.back().second;
  }
  return out;
}

std::vector<Span> comment_words(std::string_view text) {
  const std::string blanked = blank_comments(text);
  const std::vector<Span> blocks = typst_blocks(blanked);
  std::vector<Span> out;
  auto block = blocks.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Blanking changes only comments, so the first byte that differs is a comment's "%". Comparing
    // the two by index relies on their equal length.
    if (blanked[i] == text[i]) continue;
    while (block != blocks.end() && block->second <= i) ++block;
    if (block != blocks.end() && block->first <= i) {
      // One less than the block's end, because the loop's increment follows.
      i = block->second - 1;
      continue;
    }
    // text[i] is the "%" that opens a comment, which runs to the line's end.
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    // A "%" directly before the line feed has no words and gives no span. In "a%b\nc" the sign is
    // at 1 and the line feed at 3, so the span is [2, 3).
    if (end > i + 1) out.emplace_back(i + 1, end);
    i = end;
  }
  return out;
}

// Counts depth over tags of this name alone. For a question nested in another, with x inside,
// content starts at 16; the begin at 16 raises the depth to 2, the end at 33 lowers it to 1, and
// the end at 47 is the match.
std::optional<EnvSpan> find_env(std::string_view text, std::string_view name) {
  const std::string begin_tag = "\\begin{" + std::string(name) + "}";
  const std::string end_tag = "\\end{" + std::string(name) + "}";
  const std::size_t first = text.find(begin_tag);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t content_start = first + begin_tag.size();
  std::size_t pos = content_start;
  std::size_t depth = 1;
  // The next begin tag is remembered across rounds; it only moves when passed.
  std::size_t next_begin = text.find(begin_tag, pos);
  while (true) {
    const std::size_t next_end = text.find(end_tag, pos);
    // An unclosed first environment gives none; a later, complete one is not tried.
    if (next_end == std::string_view::npos) return std::nullopt;
    // With no begin tag left, next_begin is npos, the largest value, so the comparison fails and
    // only end tags are handled.
    if (next_begin < next_end) {
      ++depth;
      pos = next_begin + begin_tag.size();
      next_begin = text.find(begin_tag, pos);
      continue;
    }
    if (depth > 1) {
      --depth;
      pos = next_end + end_tag.size();
      continue;
    }
    return EnvSpan{.begin = first, .content_start = content_start, .content_end = next_end};
  }
}

ChoiceItems choices_items(std::string_view text) {
  ChoiceItems out;
  std::size_t pos = 0;
  while ((pos = text.find("\\item", pos)) != std::string_view::npos) {
    const std::size_t after = pos + 5;
    if (after < text.size() && text[after] == '*') {
      // The count is still the zero-based index here: the second item gives B. Past Z the letters
      // start over, so the 27th gives A.
      out.starred.emplace_back(1, static_cast<char>('A' + out.count % 26));
    }
    ++out.count;
    pos = after;
  }
  return out;
}

// Only the first "\paren[" is looked at, up to its first "]". If it is unclosed or holds neither
// command the result is none, even when a later one would decide.
std::optional<bool> paren_judge(std::string_view text) {
  const std::size_t open = text.find("\\paren[");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(']', open);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view arg = text.substr(open, close - open);
  if (contains(arg, "\\true")) return true;
  if (contains(arg, "\\false")) return false;
  return std::nullopt;
}

std::string_view classify_kind(std::string_view source) {
  const std::string blanked = blank_comments(source);
  const std::string_view b = blanked;
  const auto question = find_env(b, "question");
  if (!question) return "unknown";
  const std::string_view q = content(b, *question);
  // Must come first: a material question may hold choices or blanks inside its problems, and the
  // later tests would claim it.
  if (find_env(q, "problem")) return "material";
  // A choices environment without items does not decide; the tests below still run.
  if (const auto choices = find_env(q, "choices"); choices && choices_items(content(q, *choices)).count > 0) {
    return "choice";
  }
  // This tests whether there is a judgement, not its value: \paren[\false] also makes a judge
  // question.
  if (paren_judge(q)) return "judge";
  if (contains(q, "\\fillin")) return "fill";
  const std::size_t question_end = question->content_end + std::string_view("\\end{question}").size();
  // The solution is searched in the whole text, so its offset compares directly with the
  // question's end. One inside the question does not count.
  if (const auto solution = find_env(b, "solution"); solution && solution->begin >= question_end) return "solve";
  return "unknown";
}

std::optional<std::string_view> choice_arity(std::string_view source) {
  const std::string blanked = blank_comments(source);
  const std::string_view b = blanked;
  const auto question = find_env(b, "question");
  if (!question) return std::nullopt;
  const std::string_view q = content(b, *question);
  if (find_env(q, "problem")) return std::nullopt;
  const auto choices = find_env(q, "choices");
  if (!choices) return std::nullopt;
  const std::size_t starred = choices_items(content(q, *choices)).starred.size();
  // Without a starred item there is no arity, although classify_kind still says "choice".
  if (starred == 1) return "single";
  if (starred >= 2) return "multi";
  return std::nullopt;
}

std::vector<AnalysisTag> analysis_tags(std::string_view text) {
  constexpr std::string_view kMarker = "%%ANALYSIS:";
  std::vector<AnalysisTag> tags;
  std::uint32_t lines_before = 0;
  std::size_t counted_to = 0;
  std::size_t pos = 0;
  while ((pos = text.find(kMarker, pos)) != std::string_view::npos) {
    const std::size_t kind_start = pos + kMarker.size();
    for (std::string_view kind : {"text", "audio", "video"}) {
      if (!text.substr(kind_start).starts_with(kind)) continue;
      const std::size_t after = kind_start + kind.size();
      std::optional<std::string> label;
      if (after < text.size()) {
        const utf8::Decoded next = utf8::decode(text, after);
        if (next.scalar == U':') {
          std::size_t end = after + 1;
          while (end < text.size()) {
            const utf8::Decoded d = utf8::decode(text, end);
            // Decoding whole characters lets a wide space such as U+3000 end the label too.
            if (utf8::is_white_space(d.scalar)) break;
            end += d.length;
          }
          // "text:" with nothing after the colon is still a tag, but without a label.
          if (end > after + 1) label = std::string(text.substr(after + 1, end - after - 1));
        } else if (!utf8::is_white_space(next.scalar)) {
          break;  // "textual" and the like are no tag
        }
      }
      // Counting resumes where the last tag stopped, so each byte is visited at most once however
      // many tags there are.
      for (; counted_to < pos; ++counted_to) lines_before += text[counted_to] == '\n';
      tags.push_back(AnalysisTag{.kind = kind, .label = std::move(label), .line = lines_before + 1});
      break;
    }
    // Resumes right after the marker, not after the label, so a marker directly following another
    // is still found.
    pos = kind_start;
  }
  return tags;
}

bool choices_has_preamble(std::string_view text) {
  const std::size_t item = text.find("\\item");
  if (item == std::string_view::npos) return false;
  std::string_view before = utf8::trim_start(text.substr(0, item));
  if (before.empty()) return false;
  if (before.front() == '[') {
    const std::size_t close = before.find(']');
    // An unclosed "[" is no option, so it stays in place and counts as preamble.
    if (close != std::string_view::npos) {
      before = before.substr(close + 1);
      if (before.empty()) return false;
    }
  }
  return !utf8::trim(before).empty();
}

bool has_multiple_question_envs(std::string_view source) {
  const std::string blanked = blank_comments(source);
  const std::size_t first = blanked.find("\\begin{question}");
  return first != std::string::npos && blanked.find("\\begin{question}", first + 1) != std::string::npos;
}

std::vector<std::string> graphics_paths(std::string_view blanked) {
  constexpr std::string_view kCommand = "\\includegraphics";
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const auto at = blanked.find(kCommand, from);
    if (at == std::string_view::npos) break;
    // Set before any of the early exits below, so each of them still moves forward.
    from = at + kCommand.size();
    // The trimmed rest is a suffix of the text, so the difference in size is the index of its
    // first non-blank byte.
    std::size_t p = blanked.size() - utf8::trim_start(blanked.substr(from)).size();
    if (p < blanked.size() && blanked[p] == '[') {
      const auto close = blanked.find(']', p);
      if (close == std::string_view::npos) continue;
      p = close + 1;
    }
    const auto open = blanked.find('{', p);
    if (open == std::string_view::npos) continue;
    const auto close = blanked.find('}', open + 1);
    if (close == std::string_view::npos) continue;
    std::string arg(utf8::trim(blanked.substr(open + 1, close - open - 1)));
    // An argument written as " img\a.png " comes out as "img/a.png".
    std::replace(arg.begin(), arg.end(), '\\', '/');
    if (!arg.empty()) out.push_back(std::move(arg));
    from = close + 1;
  }
  return out;
}

}  // namespace lorvix::parser
