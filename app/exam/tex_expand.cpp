/*
 * Builds the full exam text in one pass over the source. The references are located in a copy
 * whose comments are blanked to spaces, so the ranges found there also index the untouched source.
 * That source is then copied slice by slice, with one question's text put in place of each range.
 * Every question text goes through with_question_graphics, which opens a TeX group and names the
 * question's folder on a line of its own. printed_parts reads finished documents back by matching
 * that same line and the closing \endgroup lines, so writer and reader must stay in step.
 */
#include "app/exam/tex_expand.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/exam/xelatex_route.hpp"
#include "app/render/rich_tex.hpp"
#include "core/base/ascii.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"
#include "core/exam_plan.hpp"
#include "core/math_text.hpp"
#include "core/parser.hpp"

namespace lorvix::exam::render {

namespace {

// Also a prefix of \lorvixqbegin and \lorvixqend; scan_references tells them apart by the byte
// that follows.
constexpr std::string_view kMacro = "\\lorvixq";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The line of the graphics wrapper that names the question's folder.
constexpr std::string_view kGraphicsPathOpen = "\\graphicspath{{\\detokenize{";
// with_question_graphics writes the folder between these two strings and printed_parts finds the
// wrapper by them, so a change to either affects both.
constexpr std::string_view kGraphicsPathClose = "}}}";

// Same length as the source: a "%" not right after a backslash blanks
// itself and the rest of its line.
std::string blank_percent_comments(std::string_view source) {
  std::string out(source);
  bool in_comment = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (in_comment) {
      // The newline survives, so line breaks as well as byte offsets match the source.
      if (out[i] == '\n') in_comment = false;
      else out[i] = ' ';
    } else if (out[i] == '%' && (i == 0 || source[i - 1] != '\\')) {
      in_comment = true;
      out[i] = ' ';
    }
  }
  return out;
}

// Stops at a newline, so an argument that starts on the next line is not found and the reference
// is refused.
std::size_t skip_blanks(std::string_view text, std::size_t p) {
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  return p;
}

// The group opened at `open`; the offset just after its closing brace.
Result<std::size_t, CodedError> read_brace_group(std::string_view text, std::size_t open) {
  // Expects text[open] to be the opening brace; the search starts one byte later.
  for (std::size_t p = open + 1; p < text.size(); ++p) {
    if (text[p] == '\\') {
      // Skips the escaped byte, so \{ does not count as nesting and \} does not close the group. A
      // backslash at the very end runs p past the text and ends in the "not closed" error.
      ++p;
    } else if (text[p] == '{') {
      return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("\\lorvixq 参数含嵌套 {{}} (byte {})", p)));
    } else if (text[p] == '}') {
      // The offset in the UTF-8 error counts from the start of this content, while the other
      // errors count from the start of the text.
      const std::string_view content = text.substr(open + 1, p - open - 1);
      if (auto bad = utf8::first_invalid(content))
        return fail(CodedError::bracket(
            "E-CMD-PARSE", fmt::format("\\lorvixq 参数非 UTF-8: invalid utf-8 sequence at byte {}", *bad)));
      return p + 1;
    }
  }
  return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("\\lorvixq 参数未闭合 (start byte {})", open)));
}

struct Range {
  std::size_t begin, end;
};

// Returns only positions: id and score in the text are checked for form but not handed on, because
// the caller pairs by order. Ranges come out ascending and disjoint. For example,
// `\lorvixq{q-a}{5}` at byte 41 has its id brace at 49, the id group ends at 54, and the range is
// 41 to 57.
Result<std::vector<Range>, CodedError> scan_references(std::string_view blanked) {
  std::vector<Range> ranges;
  std::size_t k = 0;
  // Written as a sum, because blanked.size() - kMacro.size() would wrap for a text shorter than
  // the macro.
  while (k + kMacro.size() <= blanked.size()) {
    if (blanked.compare(k, kMacro.size(), kMacro) != 0) {
      ++k;
      continue;
    }
    const std::size_t after = k + kMacro.size();
    // A letter here means TeX would read a longer command name, such as \lorvixqbegin, so this is
    // no reference.
    if (after < blanked.size() && ascii::is_letter(blanked[after])) {
      ++k;
      continue;
    }
    std::size_t p = skip_blanks(blanked, after);
    if (p >= blanked.size() || blanked[p] != '{')
      return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("\\lorvixq 后未找到 {{ at byte {}", k)));
    const std::size_t id_end = TRY(read_brace_group(blanked, p));
    p = skip_blanks(blanked, id_end);
    if (p >= blanked.size() || blanked[p] != '{')
      return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("\\lorvixq 后未找到 score {{ at byte {}", id_end)));
    const std::size_t end = TRY(read_brace_group(blanked, p));
    ranges.push_back({k, end});
    // Resumes behind the score group, so nothing inside the arguments is scanned again.
    k = end;
  }
  return ranges;
}

// The question file as the expansion uses it: byte order marks dropped, LF
// line ends.
Result<std::string, CodedError> read_question(const QuestionRef& ref) {
  // Needs ref.source to be set; expand_exam_tex handles missing questions before it calls this.
  auto text = os::read_text(*ref.source);
  if (!text)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("读题源 {} 失败: {}", ref.source->string(), text.error().message)));
  std::string_view rest = *text;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Only a CR directly before an LF goes; a lone CR stays in the text.
    if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') continue;
    out += rest[i];
  }
  return out;
}

std::string answer_heading(std::size_t n, std::int32_t score) {
  return fmt::format("\\par\\noindent\\textbf{{第 {} 题（{} 分）}}\\par\n", n, score);
}

// A folder's name as TeX is given it.
std::string folder_text(const fs::path& folder) {
  std::string text = utf8::to_valid_lossy(folder.native());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// The canonical `folder` named from the library root, when it lies in it.
std::optional<std::string> relative_folder(const fs::path& root, const fs::path& folder) {
  // lexically_relative compares path components without touching the disk, so both sides must
  // already have their links resolved. `folder` must arrive canonical; the root is converted here.
  const fs::path within = folder.lexically_relative(physical_path(root));
  // Empty means no relative path can be formed; a leading ".." means the folder lies outside the
  // root. Comparing a whole component keeps a folder called "..x" from being taken for an outside
  // one.
  if (within.empty() || *within.begin() == "..") return std::nullopt;
  return within == "." ? std::string() : folder_text(within);
}

}  // namespace

// Only builds the error, in the colon form "CODE: text", unlike the bracketed errors elsewhere
// here; the caller passes it to fail().
CodedError unsafe_tex_message(std::string_view label, std::string_view primitive) {
  return CodedError::colon(
      "E-RENDER-UNSAFE-TEX",
      fmt::format("{} 含文件读写原语 \\{}，出于安全拒绝装配。题目内容只应包含排版内容，不应读写外部文件；"
                  "请移除该原语或改用受管资源。",
                  label, primitive));
}

Result<std::string, CodedError> expand_exam_tex(const fs::path& root, std::string_view source, std::size_t plan_refs,
                                                const std::vector<QuestionRef>& resolved, ExamVariant variant,
                                                const lorvix::preview::QuestionsTaken& taken) {
  // Checked before the scan, so a mismatch between plan and questions is reported even if the
  // source is malformed too.
  if (plan_refs != resolved.size())
    return fail(CodedError::bracket(
        "E-CMD-PARSE",
        fmt::format("expand_exam_tex: qrefs.len()={} 与 resolved.len()={} 不一致", plan_refs, resolved.size())));
  const std::string blanked = blank_percent_comments(source);
  const auto ranges = TRY(scan_references(blanked));
  if (ranges.size() != resolved.size())
    return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("expand_exam_tex: scan ranges={} 与 resolved={} 不一致",
                                                               ranges.size(), resolved.size())));

  std::string out;
  out.reserve(source.size() * 4);
  std::string appendix;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Called before each question with the number already done, and once more after the loop with
    // both numbers equal. Missing questions count as well.
    if (taken) taken(i, ranges.size());
    const Range& range = ranges[i];
    const QuestionRef& ref = resolved[i];
    // The position in the exam, missing questions included, so a gap does not renumber the
    // questions after it.
    const std::size_t n = i + 1;
    // Copies from `source`, not `blanked`, so the exam's own comments are kept.
    out.append(source.substr(copied, range.begin - copied));
    copied = range.end;
    // Applies to every variant, and adds nothing to the appendix.
    if (!ref.source) {
      out += fmt::format("\\lorvixmissing{{{}}}\n", ref.qid);
      continue;
    }
    const std::string text = TRY(read_question(ref));
    // Scans the whole file before it is split, so a primitive in the solution is refused even for
    // the student paper, which would not print it.
    if (auto primitive = lorvix::render::scan_unsafe_tex_primitive(text))
      return fail(unsafe_tex_message(fmt::format("题目 {} 的源码", ref.qid), *primitive));
    if (utf8::trim(parser::content_after_meta(text)).empty())
      return fail(CodedError::bracket("E-CMD-PARSE", fmt::format("题目 {} 没有题目内容", ref.qid)));
    auto projection = answer_projection::project_question_answers(text);
    if (!projection)
      return fail(
          CodedError::bracket("E-CMD-PARSE", fmt::format("题目 {} 答案投影失败: {}", ref.qid, projection.error())));
    const std::string answers =
        lorvix::render::replace_lrqtypst_with_placeholder(answer_sections_tex(projection->answer_sections));

    // The heading replaces the \lorvixqbegin frame and stands outside the graphics group.
    if (variant == ExamVariant::answersOnly) {
      out += answer_heading(n, ref.score);
      out += TRY(with_question_graphics(root, *ref.source, answers));
      continue;
    }
    out += fmt::format("\\lorvixqbegin{{{}}}{{{}}}\n", ref.qid, ref.score);
    // The index is set explicitly from n, inside the group that with_question_graphics opens
    // around the body.
    std::string body = fmt::format("\\examsetup{{question/index={}}}\n{}", n, projection->student_body);
    if (variant == ExamVariant::teacher) {
      body += '\n';
      body += answers;
    }
    out += TRY(with_question_graphics(root, *ref.source, lorvix::render::replace_lrqtypst_with_placeholder(body)));
    out += "\\lorvixqend{}\n";
    if (variant == ExamVariant::mixed) {
      // The answers are printed far from their question, after its group has closed, so they need
      // a wrapper of their own to find their pictures.
      appendix += answer_heading(n, ref.score);
      appendix += TRY(with_question_graphics(root, *ref.source, answers));
    }
  }
  out.append(source.substr(copied));
  if (taken) taken(ranges.size(), ranges.size());

  // With only missing questions the appendix is empty: no heading is added and \end{document} is
  // not required.
  if (variant == ExamVariant::mixed && !appendix.empty()) {
    // The offset found here is used on `out`, so this relies on blank_comments keeping byte
    // positions. Blanking stops a commented-out \end{document} from being chosen.
    const std::string searchable = parser::blank_comments(out);
    const std::size_t at = searchable.rfind("\\end{document}");
    if (at == std::string::npos) return fail(CodedError::bracket("E-CMD-PARSE", "mixed 试卷缺少 \\end{document}"));
    out.insert(at, fmt::format("\n\\clearpage\n\\section*{{参考答案与解析}}\n{}\n", appendix));
  }
  return out;
}

std::string answer_sections_tex(const std::vector<answer_projection::AnswerSection>& sections) {
  std::string out;
  for (const auto& section : sections) {
    out += "\\par\\noindent\\textbf{";
    out += exam_plan::latex_escape(section.title);
    out += "}\\par\n";
    // The body is already TeX and goes in as it is; only the title is escaped.
    out += section.body;
    out += "\n\\par\\medskip\n";
  }
  return out;
}

Result<std::string, CodedError> with_question_graphics(const fs::path& root, const fs::path& question_source,
                                                       std::string_view text) {
  const fs::path parent = question_source.parent_path();
  if (parent.empty()) return fail(CodedError::bracket("E-CMD-PARSE", "题源缺少父目录"));
  std::error_code ec;
  // Requires the folder to exist, and resolves links so that relative_folder can compare it with
  // the root.
  fs::path folder = fs::canonical(parent, ec);
  if (ec)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("读取题源目录失败: {}", os::IoError::from_code(ec).message)));
  std::string dir = folder_text(folder);
  if (auto within = relative_folder(root, folder)) dir = std::move(*within);
  // The explicit length 5 keeps the NUL in the set; otherwise the string would end there and the
  // braces would be lost. A brace would upset the \detokenize group, and a line break would split
  // the line that printed_parts matches.
  if (dir.find_first_of(std::string_view("\n\r\0{}", 5)) != std::string::npos)
    return fail(CodedError::bracket("E-CMD-PARSE", "题源目录包含 LaTeX 不支持的路径字符"));
  // The root itself has an empty name and gets no slash, as "/" alone would mean the file system's
  // root.
  if (!dir.empty()) dir += '/';
  std::string out;
  out.reserve(text.size() + dir.size() + 96);
  out += "\\begingroup\n";
  // Character 37 is "%". Category 12 makes it ordinary, so a folder named "50%" does not comment
  // out the rest of the line; 14 makes it the comment sign again before the question's text.
  out += "\\catcode37=12\\relax\n";
  out += kGraphicsPathOpen;
  out += dir;
  out += kGraphicsPathClose;
  out += '\n';
  out += "\\catcode37=14\\relax\n";
  out += math_text::tex_with_math_text(text);
  // Ends a comment on the text's last line, which would otherwise swallow \endgroup, and leaves
  // \endgroup alone on its line for printed_parts.
  out += '\n';
  out += "\\endgroup\n";
  return out;
}

// Unlike with_question_graphics, gives nothing for an outside folder rather than its whole path.
// The name has no trailing slash, as in PrintedPart::folder, so the two can be compared.
std::optional<WrappedFolder> wrapped_folder(const fs::path& root, const fs::path& question_source) {
  std::error_code ec;
  fs::path folder = fs::canonical(question_source.parent_path(), ec);
  if (ec) return std::nullopt;
  auto name = relative_folder(root, folder);
  if (!name) return std::nullopt;
  return WrappedFolder{std::move(folder), std::move(*name)};
}

std::vector<PrintedPart> printed_parts(std::string_view document) {
  std::vector<PrintedPart> out;
  std::size_t from = 0;          // where the open part's text begins
  std::size_t end = 0;           // where it ends: after its last \endgroup line so far
  std::size_t end_line = 0;
  const auto close = [&](std::size_t at, std::size_t line) {
    if (out.empty()) return;
    // `end` not beyond `from` is left over from an earlier part: this one had no \endgroup, so it
    // runs up to `at`.
    if (end <= from) end = at, end_line = line;
    out.back().text = document.substr(from, end - from);
    out.back().last_line = end_line;
  };
  lines::Splitter split(document);
  std::size_t number = 0;
  while (auto line = split.next()) {
    ++number;
    const std::string_view l = lines::strip_cr(*line);
    if (l == "\\endgroup") {
      // Each further \endgroup line moves the end on, so a group closed inside the question does
      // not cut the part short.
      end = split.offset();
      end_line = number;
      continue;
    }
    if (l.size() < kGraphicsPathOpen.size() + kGraphicsPathClose.size() || !l.starts_with(kGraphicsPathOpen) ||
        !l.ends_with(kGraphicsPathClose))
      continue;
    // The previous part can reach at most to the start of this line, hence the line number one
    // lower.
    close(static_cast<std::size_t>(line->data() - document.data()), number - 1);
    std::string_view folder =
        l.substr(kGraphicsPathOpen.size(), l.size() - kGraphicsPathOpen.size() - kGraphicsPathClose.size());
    if (folder.ends_with('/')) folder.remove_suffix(1);
    from = split.offset();
    // Text and last line stay unset until `close` runs, at the next wrapper or after the loop.
    out.push_back({folder, {}, number + 1, 0});
  }
  close(document.size(), number);
  return out;
}

}  // namespace lorvix::exam::render
