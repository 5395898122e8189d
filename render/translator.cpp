// The translator scans each text once from left to right; only argument and
// environment searches look ahead. The first refusal ends the whole question.
#include "render/translator.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"
#include "core/base/result.hpp"
#include "core/base/utf8.hpp"
#include "core/parser.hpp"

namespace lorvix::translator {

namespace {

// The delimiter pass and the scanner share these tags, so what the first skips over is what the
// second copies through.
constexpr std::string_view kTypstBegin = "\\begin{lrqtypst}";
constexpr std::string_view kTypstEnd = "\\end{lrqtypst}";

// Nested commands recurse; deeper nesting than any question has would only
// exhaust the stack.
constexpr int kMaxNesting = 100;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Decodes the whole character, so the error names a multi-byte character in full and not its first
// byte.
TranslationError unsupported_at(std::string_view text, std::size_t pos) {
  return TranslationError::unsupported(utf8::encode(utf8::decode(text, pos).scalar));
}

// \( \) \[ \] become dollar signs where they pair up, each kind on its own
// stack; escaped backslashes and passthrough blocks are left alone. Everything
// but a paired delimiter is copied unchanged, so only delimiters are recorded.
std::string normalize_latex_math_delimiters(std::string_view text) {
  // pos is the offset of the backslash; the delimiter itself is two bytes long.
  struct Delimiter {
    std::size_t pos = 0;
    bool display = false;
    bool paired = false;
  };
  std::vector<Delimiter> delimiters;
  // The stacks hold indexes into delimiters, not text offsets, so openers that stay open can be
  // unmarked after the scan.
  std::vector<std::size_t> inline_open, display_open;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (text.substr(i).starts_with(kTypstBegin)) {
      const std::size_t e = text.find(kTypstEnd, i + kTypstBegin.size());
      // An unclosed block swallows the rest of the text here; the scanner then reports it as
      // malformed.
      i = e == std::string_view::npos ? n : e + kTypstEnd.size();
    } else if (text[i] != '\\') {
      // Jumping to the next backslash cannot miss a passthrough block, because its begin tag
      // starts with one.
      i = std::min(text.find('\\', i), n);
    } else if (i + 1 == n) {
      ++i;
    } else if (const char c = text[i + 1]; c == '(' || c == ')' || c == '[' || c == ']') {
      Delimiter d{.pos = i, .display = c == '[' || c == ']'};
      auto& stack = d.display ? display_open : inline_open;
      if (c == '(' || c == '[') {
        // An opener counts as paired until the end of the text proves otherwise. A closer is
        // settled at once by whether its stack has an opener.
        d.paired = true;
        stack.push_back(delimiters.size());
      } else if (!stack.empty()) {
        d.paired = true;
        stack.pop_back();
      }
      delimiters.push_back(d);
      i += 2;
    } else {
      i += 1 + utf8::decode(text, i + 1).length;  // an escaped character never starts a delimiter
    }
  }
  // What is still on a stack found no closer. In "\(a\]" the opener stays on the inline stack and
  // the closer meets an empty display stack, so the text is copied unchanged and the scanner later
  // refuses "(".
  for (const std::size_t k : inline_open) delimiters[k].paired = false;
  for (const std::size_t k : display_open) delimiters[k].paired = false;

  std::string out;
  out.reserve(n);
  std::size_t copied = 0;
  for (const Delimiter& d : delimiters) {
    if (!d.paired) continue;
    out += text.substr(copied, d.pos - copied);
    out += d.display ? "$$" : "$";
    // Skips the two delimiter bytes. For "\(x\)" copied goes from 0 to 2 to 5, and the result is
    // "$x$".
    copied = d.pos + 2;
  }
  out += text.substr(copied);
  return out;
}

// Where the math that starts at `from` closes; a backslash hides the character
// behind it, and a single `$` belongs to display math.
std::optional<std::size_t> find_math_close(std::string_view text, std::size_t from, bool display) {
  for (std::size_t j = from; j < text.size();) {
    if (text[j] == '\\') {
      if (j + 1 >= text.size()) return std::nullopt;
      // Stepping two bytes may land inside a multi-byte character. That does no harm, since its
      // later bytes are 0x80 or above and cannot equal a dollar sign or a backslash.
      j += 2;
    } else if (text[j] == '$' && (!display || (j + 1 < text.size() && text[j + 1] == '$'))) {
      return j;
    } else {
      ++j;
    }
  }
  return std::nullopt;
}

// Declared early because the scanner and this function call each other for nested arguments.
Translated<std::string> convert_nested(std::string_view markup, bool allow_assets, int depth);

// Serves for one run, which moves the output away. Each step either fails or sets pos_ behind all
// it consumed, and this is what makes the loop end.
class MarkupScanner {
 public:
  MarkupScanner(std::string_view text, bool allow_assets, int depth)
      : text_(text), allow_assets_(allow_assets), depth_(depth) {
    out_.reserve(text.size());
  }

  Translated<std::string> run() {
    const std::size_t n = text_.size();
    while (pos_ < n) {
      // Must be tested before the plain backslash: the block starts with \begin, which command()
      // would refuse.
      if (text_.substr(pos_).starts_with(kTypstBegin)) {
        TRY(passthrough());
      } else if (text_[pos_] == '$') {
        TRY(math());
      } else if (text_[pos_] == '\\') {
        TRY(backslash());
      } else {
        const utf8::Decoded d = utf8::decode(text_, pos_);
        append_text_character(out_, d.scalar);
        pos_ += d.length;
      }
    }
    return std::move(out_);
  }

 private:
  using Step = std::expected<void, TranslationError>;

  Step passthrough() {
    const std::size_t inner = pos_ + kTypstBegin.size();
    const std::size_t e = text_.find(kTypstEnd, inner);
    // The end tag must exist; without it there is no telling where raw Typst stops and markup
    // starts again.
    if (e == std::string_view::npos) return std::unexpected(TranslationError::malformed("lrqtypst"));
    const std::string_view content = utf8::trim(text_.substr(inner, e - inner));
    // The content goes into the output without escaping, so it has to pass the check first.
    TRY(validate_typst_block(content));
    out_ += '\n';
    out_ += content;
    out_ += '\n';
    pos_ = e + kTypstEnd.size();
    return {};
  }

  Step math() {
    // Two dollar signs are read as the start of display math, so "$$" is not taken for empty
    // inline math. For "$$x$$" start is 2, the close is at 3 and pos_ ends at 5.
    const bool display = pos_ + 1 < text_.size() && text_[pos_ + 1] == '$';
    const std::size_t start = pos_ + (display ? 2 : 1);
    const auto close = find_math_close(text_, start, display);
    if (!close) return std::unexpected(TranslationError::of(TranslationError::Kind::UnterminatedMath));
    const std::string converted = TRY(MathConverter(text_.substr(start, *close - start)).convert_until(std::nullopt));
    // Typst tells display from inline math by the blanks inside the dollar signs, so they are part
    // of the meaning here.
    out_ += display ? "$ " : "$";
    out_ += converted;
    out_ += display ? " $" : "$";
    pos_ = *close + (display ? 2 : 1);
    return {};
  }

  Step backslash() {
    // A backslash at the very end has no character to name, so the error carries an empty text.
    if (pos_ + 1 >= text_.size()) return std::unexpected(TranslationError::unsupported(""));
    const char c = text_[pos_ + 1];
    if (c == '\\') {
      out_ += '\n';
      pos_ += 2;
    } else if (ascii::is_letter(c)) {
      return command();
    } else if (c == '#' || c == '%' || c == '&' || c == '_' || c == '{' || c == '}') {
      // The character goes through the usual escaping, since some of these mean something in Typst
      // too: "\#" stays "\#", while "\%" becomes a bare "%".
      append_text_character(out_, static_cast<unsigned char>(c));
      pos_ += 2;
    } else if (c == ' ') {
      out_ += ' ';
      pos_ += 2;
    } else {
      return std::unexpected(unsupported_at(text_, pos_ + 1));
    }
    return {};
  }

  Translated<std::string> nested(std::string_view markup, std::string_view command) const {
    // The top level has depth 0, so the command that would open level 101 is refused by name
    // instead of recursing further.
    if (depth_ >= kMaxNesting) return std::unexpected(TranslationError::unsupported(command));
    return convert_nested(markup, allow_assets_, depth_ + 1);
  }

  // The name is the longest run of ASCII letters, so "\textbfx" is an unknown command, not \textbf
  // followed by x. pos_ is moved by the branches, after their arguments have been read.
  Step command() {
    const std::size_t name_start = pos_ + 1;
    std::size_t behind = name_start;
    while (behind < text_.size() && ascii::is_letter(text_[behind])) ++behind;
    const std::string_view name = text_.substr(name_start, behind - name_start);

    if (name == "textbf" || name == "textit" || name == "emph") {
      const Argument arg = TRY(required_argument(text_, behind, '{', '}', name));
      // The argument is converted before the wrapper is written, so its text is escaped and its
      // own commands are resolved inside the brackets.
      const std::string inner = TRY(nested(arg.text, name));
      out_ += name == "textbf" ? "#strong[" : "#emph[";
      out_ += inner;
      out_ += ']';
      pos_ = arg.end;
    } else if (name == "true" || name == "false") {
      out_ += name == "true" ? "正确" : "错误";
      pos_ = behind;
    } else if (name == "paren") {
      TRY(paren(behind));
    } else if (name == "fillin") {
      const std::size_t at = behind < text_.size() && text_[behind] == '*' ? behind + 1 : behind;
      // Only the extent of the arguments matters: their text is dropped and an empty blank is
      // shown, so the paper does not give the filled-in answer away.
      pos_ = TRY(fillin_end(text_, at));
      out_ += "（　　）";
    } else if (name == "includegraphics") {
      // Checked before the arguments are read, so where pictures are not allowed the error names
      // the command, however its path looks.
      if (!allow_assets_) return std::unexpected(TranslationError::unsupported(name));
      TRY(picture(behind));
    } else if (name == "begin") {
      const Argument arg = TRY(required_argument(text_, behind, '{', '}', name));
      // Names the environment in the error, for example "tabular", and not just \begin.
      // Passthrough blocks do not reach this point, as run() takes them first.
      return std::unexpected(TranslationError::unsupported(utf8::trim(arg.text)));
    } else {
      return std::unexpected(TranslationError::unsupported(name));
    }
    return {};
  }

  // The judgement mark: blank, true, false, or the converted text in brackets.
  Step paren(std::size_t behind) {
    std::size_t k = behind;
    while (k < text_.size() && is_ascii_space(text_[k])) ++k;
    std::string_view x;
    // Without a bracket the scan goes on right behind the name, so white space that was only
    // looked over stays in the text.
    pos_ = behind;
    if (k < text_.size() && text_[k] == '[') {
      const Argument arg = TRY(required_argument(text_, behind, '[', ']', "paren"));
      x = arg.text;
      pos_ = arg.end;
    }
    // No bracket and an empty bracket both give the blank mark.
    if (utf8::trim(x).empty()) {
      out_ += "（　）";
    } else if (contains(x, "true")) {
      // A search for the word inside the bracket, so both "true" and "\true" match. It runs before
      // the test for "false" and wins when both words occur.
      out_ += "（正确）";
    } else if (contains(x, "false")) {
      out_ += "（错误）";
    } else {
      const std::string inner = TRY(nested(x, "paren"));
      out_ += "（";
      out_ += inner;
      out_ += "）";
    }
    return {};
  }

  Step picture(std::size_t behind) {
    std::optional<std::string_view> options;
    std::size_t at = behind;
    // The option bracket has to follow the name directly. White space is skipped only before the
    // path's brace.
    if (at < text_.size() && text_[at] == '[') {
      const Argument arg = TRY(required_argument(text_, at, '[', ']', "includegraphics"));
      options = arg.text;
      at = arg.end;
    }
    const Argument path_arg = TRY(required_argument(text_, at, '{', '}', "includegraphics"));
    const std::string_view path = utf8::trim(path_arg.text);
    constexpr std::string_view kPrefix = "assets/";
    if (!path.starts_with(kPrefix)) return std::unexpected(TranslationError::invalid_asset("prefix"));
    const std::string_view name = path.substr(kPrefix.size());
    // The name is later written into a Typst string without escaping, so it must be checked before
    // any output; the same goes for the width.
    TRY(validate_asset_name(name));
    std::optional<std::string_view> width;
    if (options && !utf8::trim(*options).empty()) {
      const std::string_view option = utf8::trim(*options);
      // A non-blank option must start with the width; "[height=3cm]" is refused. The 6 below is
      // the length of "width=", and everything behind it goes to the width check.
      if (!option.starts_with("width=")) return std::unexpected(TranslationError::invalid_asset("option"));
      width = utf8::trim(option.substr(6));
      TRY(validate_asset_width(*width));
    }
    out_ += "#image(\"assets/";
    out_ += name;
    out_ += '"';
    if (width) {
      out_ += ", width: ";
      out_ += *width;
    }
    out_ += ')';
    pos_ = path_arg.end;
    return {};
  }

  // A view, so the text given to the constructor must outlive the run.
  std::string_view text_;
  bool allow_assets_;
  int depth_;
  std::size_t pos_ = 0;
  std::string out_;
};

Translated<std::string> convert_nested(std::string_view markup, bool allow_assets, int depth) {
  // Named, because the scanner keeps a view of it. Nested arguments pass through here as well.
  const std::string joined = normalize_latex_math_delimiters(markup);
  if (joined.empty()) return std::string();
  return MarkupScanner(joined, allow_assets, depth).run();
}

// Half-open: end is the first byte behind the range.
struct Range {
  std::size_t start;
  std::size_t end;
};

// The text outside the ranges; overlapping ranges are cut once.
std::string without_ranges(std::string_view text, std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::string out;
  std::size_t cursor = 0;
  for (const Range& r : ranges) {
    if (r.start > cursor) out += text.substr(cursor, r.start - cursor);
    // The larger end is kept, so a range inside an earlier one cannot pull the cursor back. With
    // "abcdefgh" and the ranges 2 to 5 and 3 to 4, the result is "abfgh".
    cursor = std::max(cursor, r.end);
  }
  if (cursor < text.size()) out += text.substr(cursor);
  return out;
}

// Item texts of a choices content: a marker is a backslash and exactly the
// letters "item", with an optional star; text before the first is ignored.
std::optional<std::vector<std::string_view>> choice_item_texts(std::string_view content) {
  struct Marker {
    std::size_t start;
    std::size_t text_start;
  };
  std::vector<Marker> markers;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\\') continue;
    std::size_t j = i + 1;
    while (j < content.size() && ascii::is_letter(content[j])) ++j;
    // Compares the whole letter run, so "\itemize" is not taken for an item.
    if (content.substr(i + 1, j - i - 1) != "item") continue;
    // The star is stepped over here and does not show in the text; the starred letters are fetched
    // separately in render_fragment.
    markers.push_back({i, j < content.size() && content[j] == '*' ? j + 1 : j});
    // The loop adds one, so the scan goes on at j.
    i = j - 1;
  }
  if (markers.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  for (std::size_t k = 0; k < markers.size(); ++k) {
    // An item runs up to the next marker, the last one to the end of the content.
    const std::size_t end = k + 1 < markers.size() ? markers[k + 1].start : content.size();
    const std::string_view item = utf8::trim(content.substr(markers[k].text_start, end - markers[k].text_start));
    // One empty item makes the whole list invalid, which the caller reports as InvalidChoices.
    // Dropping it instead would shift the letters of the items behind it.
    if (item.empty()) return std::nullopt;
    items.push_back(item);
  }
  return items;
}

}  // namespace

// Puts a backslash before characters that Typst markup could read as syntax. The range test comes
// first because the cast to char would cut a larger code point down to an unrelated byte.
void append_text_character(std::string& out, char32_t c) {
  constexpr std::string_view kEscaped = "\"#$'*-/<>@[\\]_`{}~";
  if (c < 0x80 && kEscaped.find(static_cast<char>(c)) != std::string_view::npos) out += '\\';
  utf8::append(out, c);
}

// Label and body are inserted as they are, so the caller must have escaped or converted them. The
// fixed text takes 20 bytes, within the 24 reserved.
std::string render_block(std::string_view label, std::string_view body) {
  std::string out;
  out.reserve(label.size() + body.size() + 24);
  out += "#block[\n#strong[";
  out += label;
  out += "] ";
  out += body;
  out += "\n]";
  return out;
}

// content is a view into the given text, so that text must outlive the result. The outer offsets
// include both tags.
std::optional<TranslatorEnvironment> find_environment(std::string_view text, std::string_view name) {
  const auto span = parser::find_env(text, name);
  if (!span) return std::nullopt;
  // The parser gives the end of the content, and the end tag's length is added to it: for
  // "choices" that is 6 plus 7, so 13 bytes.
  const std::size_t end_tag = std::string_view("\\end{}").size() + name.size();
  return TranslatorEnvironment{
      .content = text.substr(span->content_start, span->content_end - span->content_start),
      .outer_start = span->begin,
      .outer_end = span->content_end + end_tag,
  };
}

Translated<Argument> required_argument(std::string_view text, std::size_t start, char open, char close,
                                       std::string_view command) {
  const auto missing = [&] { return std::unexpected(TranslationError::missing_argument(command)); };
  // A start behind the text is pulled back to its end, which then counts as a missing argument.
  std::size_t i = std::min(start, text.size());
  while (i < text.size()) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!utf8::is_white_space(d.scalar)) break;
    i += d.length;
  }
  if (i >= text.size() || text[i] != open) return missing();
  const std::size_t inner = i + 1;
  // Counts only the asked kind of bracket, and an escaped one does not count. For "{a{b}c}" the
  // depth goes 1, 2, 1, 0, giving the text "a{b}c" and end 7.
  int depth = 1;
  for (std::size_t j = inner; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '\\') {
      ++j;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return Argument{.text = text.substr(inner, j - inner), .end = j + 1};
    }
  }
  return missing();
}

Translated<std::size_t> fillin_end(std::string_view text, std::size_t start) {
  const std::size_t end = TRY(required_argument(text, start, '[', ']', "fillin")).end;
  // The second bracket is optional, so its failure is no error. The first end is returned, and
  // whatever follows is scanned as ordinary text.
  if (auto second = required_argument(text, end, '[', ']', "fillin")) return second->end;
  return end;
}

std::string shield_blank_comments(std::string_view text) {
  std::string out = parser::blank_comments(text);
  // Puts the raw bytes of passthrough blocks back, because a percent sign in Typst code starts no
  // comment. This relies on blanking keeping every offset. The blocks are searched in the blanked
  // text, so a block inside a comment is not brought back.
  for (const auto& [begin, end] : parser::typst_blocks(out)) out.replace(begin, end - begin, text.substr(begin, end - begin));
  return out;
}

Translated<std::string> convert_markup(std::string_view markup, bool allow_assets) {
  // Comments are not removed here; callers run shield_blank_comments first where the text may hold
  // them.
  return convert_nested(markup, allow_assets, 0);
}

Translated<Fragment> render_fragment(std::string_view content, std::string_view label, bool is_choice,
                                     bool allow_assets) {
  // Choices are looked for in every fragment, but only a choice question fails without them. A
  // problem of a material question may thus have them or not.
  const auto choices = find_environment(content, "choices");
  if (is_choice && !choices) return std::unexpected(TranslationError::of(TranslationError::Kind::MissingChoices));
  const auto solution = find_environment(content, "solution");
  std::vector<Range> cut;
  if (choices) cut.push_back({choices->outer_start, choices->outer_end});
  // The solution is cut out and not rendered, so it does not show in the question text.
  if (solution) cut.push_back({solution->outer_start, solution->outer_end});
  const std::string stem = without_ranges(content, std::move(cut));
  const std::string stem_typst = TRY(convert_markup(utf8::trim(stem), allow_assets));

  Fragment out{.typst = render_block(label, stem_typst)};
  if (!choices) return out;
  const auto items = choice_item_texts(choices->content);
  if (!items) return std::unexpected(TranslationError::of(TranslationError::Kind::InvalidChoices));
  // The starred letters go back to the caller as data and leave no mark in the Typst text.
  out.answer_letters = parser::choices_items(choices->content).starred;
  out.typst += "\n#grid(\n  columns: (1fr, 1fr),\n  gutter: 8pt,\n";
  for (std::size_t k = 0; k < items->size(); ++k) {
    const std::string item = TRY(convert_markup((*items)[k], allow_assets));
    out.typst += "  [#strong[";
    // The letter wraps after Z: index 25 gives Z and index 26 gives A again.
    out.typst += static_cast<char>('A' + k % 26);
    out.typst += ". ]";
    out.typst += item;
    out.typst += "],\n";
  }
  out.typst += ')';
  return out;
}

Translated<TranslatedQuestion> translate_question_inner(std::string_view source, bool allow_assets) {
  // The kind is taken from the full source, metadata included, before the metadata is cut off for
  // the body.
  TranslatedQuestion out{.kind = std::string(parser::classify_kind(source))};
  // body must live to the end of the function, since the question and problem texts below are
  // views into it.
  const std::string body = shield_blank_comments(parser::content_after_meta(source));
  const auto question = find_environment(body, "question");
  if (!question) return std::unexpected(TranslationError::of(TranslationError::Kind::MissingQuestion));
  const std::string_view q = question->content;

  if (out.kind != "material") {
    Fragment f = TRY(render_fragment(q, "题目：", out.kind == "choice", allow_assets));
    out.typst = std::move(f.typst);
    out.answer_letters = std::move(f.answer_letters);
    return out;
  }

  constexpr std::string_view kProblemBegin = "\\begin{problem}";
  std::vector<TranslatorEnvironment> problems;
  // The search result is relative to at, so at is added to both outer offsets. A problem found at
  // 40 with an outer length of 60 is stored as 40 to 100, and the search goes on at 100.
  for (std::size_t at = q.find(kProblemBegin); at != std::string_view::npos; at = q.find(kProblemBegin, at)) {
    const auto problem = find_environment(q.substr(at), "problem");
    if (!problem) return std::unexpected(TranslationError::malformed("problem"));
    problems.push_back({problem->content, at + problem->outer_start, at + problem->outer_end});
    at += problem->outer_end;
  }
  if (problems.empty()) return std::unexpected(TranslationError::malformed("problem"));

  // The material is what stands before the first problem.
  const std::string_view material = utf8::trim(q.substr(0, problems.front().outer_start));
  out.typst = render_block("材料：", TRY(convert_markup(material, allow_assets)));
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const std::string label = "第 " + std::to_string(i + 1) + " 问：";
    // Not forced to be a choice question, so a problem without choices is accepted.
    Fragment f = TRY(render_fragment(problems[i].content, label, false, allow_assets));
    out.typst += "\n\n#v(8pt)\n";
    out.typst += f.typst;
    // The letters of all problems form one list in problem order, with nothing to mark where one
    // problem ends.
    out.answer_letters.insert(out.answer_letters.end(), f.answer_letters.begin(), f.answer_letters.end());
  }
  return out;
}

Translated<std::string> translate_answer_sections(std::span<const answer_projection::AnswerSection> sections) {
  std::string out;
  for (const answer_projection::AnswerSection& section : sections) {
    const std::string shielded = shield_blank_comments(section.body);
    // Pictures are refused in answers, whatever the question itself may use.
    const std::string body = TRY(convert_markup(utf8::trim(shielded), false));
    // A section with nothing left, for example just a comment, gets no heading. If all are like
    // that, the result is an empty text.
    if (body.empty()) continue;
    std::string label;
    for (std::size_t i = 0; i < section.title.size();) {
      const utf8::Decoded d = utf8::decode(section.title, i);
      // The title is plain text, so it is escaped character by character and commands in it are
      // not run.
      append_text_character(label, d.scalar);
      i += d.length;
    }
    label += "：";
    // The gap is written only between two blocks, so a skipped section leaves no extra space.
    if (!out.empty()) out += "\n#v(8pt)\n";
    out += render_block(label, body);
  }
  return out;
}

}  // namespace lorvix::translator
