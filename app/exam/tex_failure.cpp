#include "app/exam/tex_failure.hpp"

#include <map>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/exam/tex_expand.hpp"
#include "core/base/ascii.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"
#include "core/math_text.hpp"

namespace lorvix::exam::render {

namespace {

constexpr std::size_t kContextLookAhead = 15;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The line number of "<file>:<n>: " at the start of `line` when the file is
// the document, and the offset of the message after it.
std::optional<std::pair<std::size_t, std::size_t>> document_line(std::string_view line,
                                                                 std::string_view document_name) {
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
    const std::string_view file = line.substr(0, colon);
    if (file != document_name && !file.ends_with("/" + std::string(document_name))) continue;
    std::size_t p = colon + 1, n = 0;
    while (p < line.size() && ascii::is_digit(static_cast<unsigned char>(line[p]))) n = n * 10 + (line[p++] - '0');
    if (p == colon + 1 || !line.substr(p).starts_with(": ")) return std::nullopt;
    return std::pair{n, p + 2};
  }
  return std::nullopt;
}

// Whether `line` holds the control word `command` (not as the start of a longer one).
bool holds_command(std::string_view line, std::string_view command) {
  for (auto at = line.find(command); at != std::string_view::npos; at = line.find(command, at + 1)) {
    const std::size_t after = at + command.size();
    if (command.size() == 2 || after >= line.size() || !ascii::is_letter(static_cast<unsigned char>(line[after])))
      return true;
  }
  return false;
}

// The question file's lines as the expansion read it (byte order marks
// dropped, LF ends), each as written and as the paper prints it (Chinese in
// a formula made text, which keeps every line where it was).
struct SourceLines {
  std::vector<std::string> written, printed;
};
SourceLines source_lines(const fs::path& source) {
  auto text = os::read_text(source);
  if (!text) return {};
  std::string_view rest = *text;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  SourceLines out;
  for (std::string_view line : lines::split_stripped(rest)) out.written.emplace_back(line);
  const std::string printed = math_text::tex_with_math_text(rest);
  for (std::string_view line : lines::split_stripped(printed)) out.printed.emplace_back(line);
  return out;
}

// The line of `source` that the document's line `wanted` came from: the
// same text, met as often before it in the question's part as in the source.
std::optional<std::size_t> matching_line(const SourceLines& source, std::string_view wanted,
                                         std::size_t earlier_same) {
  if (utf8::trim(wanted).empty()) return std::nullopt;
  for (std::size_t i = 0; i < source.written.size(); ++i) {
    const bool same = source.written[i] == wanted || (i < source.printed.size() && source.printed[i] == wanted);
    if (same && earlier_same-- == 0) return i + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> tex_context(std::string_view line) {
  // A label such as <argument>, <recently read>, <to be read again>, <*>.
  constexpr std::size_t kLongestLabel = 24;
  if (line.starts_with('<')) {
    const auto close = line.find("> ");
    if (close == std::string_view::npos || close > kLongestLabel) return std::nullopt;
    return line.substr(close + 2);
  }
  if (!line.starts_with("l.")) return std::nullopt;
  std::size_t p = 2;
  while (p < line.size() && ascii::is_digit(static_cast<unsigned char>(line[p]))) ++p;
  if (p == 2) return std::nullopt;
  if (p == line.size()) return std::string_view();
  if (line[p] != ' ') return std::nullopt;
  return line.substr(p + 1);
}

std::vector<TexError> document_errors(std::string_view log, std::string_view document_name, std::size_t max) {
  const auto lines = lines::split_stripped(log);
  std::vector<TexError> out;
  for (std::size_t i = 0; i < lines.size() && out.size() < max; ++i) {
    const auto at = document_line(lines[i], document_name);
    if (!at) continue;
    TexError error{at->first, std::string(utf8::trim(lines[i].substr(at->second))), {}};
    for (std::size_t j = i + 1; j < lines.size() && j <= i + kContextLookAhead; ++j) {
      if (document_line(lines[j], document_name)) break;
      if (auto context = tex_context(lines[j])) {
        error.context = std::string(*context);
        break;
      }
    }
    out.push_back(std::move(error));
  }
  return out;
}

std::optional<std::string> stopped_at(std::string_view context) {
  std::size_t end = context.size();
  while (end > 0 && context[end - 1] == ' ') --end;
  std::size_t start = end;
  while (start > 0 && ascii::is_letter(static_cast<unsigned char>(context[start - 1]))) --start;
  if (start < end && start > 0 && context[start - 1] == '\\') return std::string(context.substr(start - 1, end - start + 1));
  // A control symbol: a backslash and one other character.
  if (end >= 2 && context[end - 2] == '\\' && !ascii::is_letter(static_cast<unsigned char>(context[end - 1])))
    return std::string(context.substr(end - 2, 2));
  return std::nullopt;
}

namespace {

// What placing a run's errors reads, read once for all of them: the
// document's lines and parts, each question's folder name and, when asked
// for, its source's lines.
class Places {
 public:
  Places(std::string_view document, const fs::path& root, const std::vector<PrintedQuestion>& questions)
      : doc_lines_(lines::split_stripped(document)), parts_(printed_parts(document)), questions_(questions) {
    folders_.reserve(questions.size());
    for (const auto& q : questions) {
      auto folder = wrapped_folder(root, q.source);
      folders_.push_back(folder ? std::optional(std::move(folder->name)) : std::nullopt);
    }
  }

  std::optional<QuestionPlace> of(const TexError& error) {
    if (error.line == 0 || error.line > doc_lines_.size()) return std::nullopt;
    for (const auto& part : parts_) {
      if (error.line < part.first_line || error.line > part.last_line) continue;
      std::size_t at = error.line;
      if (auto command = stopped_at(error.context)) {
        for (std::size_t n = error.line; n >= part.first_line; --n)
          if (holds_command(doc_lines_[n - 1], *command)) {
            at = n;
            break;
          }
      }
      const std::string_view wanted = doc_lines_[at - 1];
      std::size_t earlier_same = 0;
      for (std::size_t n = part.first_line; n < at; ++n) earlier_same += doc_lines_[n - 1] == wanted;
      std::optional<QuestionPlace> only;
      std::size_t candidates = 0;
      for (std::size_t i = 0; i < questions_.size(); ++i) {
        if (folders_[i] != part.folder) continue;
        const auto& q = questions_[i];
        ++candidates;
        if (auto line = matching_line(lines_of(i), wanted, earlier_same)) return QuestionPlace{q.qid, q.source, line};
        if (!only) only = QuestionPlace{q.qid, q.source, std::nullopt};
      }
      // The line changed on its way into the paper (an answer taken out of
      // it): the question is still known when its folder holds no other.
      if (candidates == 1) return only;
      return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  const SourceLines& lines_of(std::size_t question) {
    auto it = sources_.find(question);
    if (it == sources_.end()) it = sources_.emplace(question, source_lines(questions_[question].source)).first;
    return it->second;
  }

  std::vector<std::string_view> doc_lines_;
  std::vector<PrintedPart> parts_;
  const std::vector<PrintedQuestion>& questions_;
  std::vector<std::optional<std::string>> folders_;  // by question, as wrapped_folder names it
  std::map<std::size_t, SourceLines> sources_;       // by question
};

}  // namespace

std::optional<QuestionPlace> question_of(const TexError& error, std::string_view document, const fs::path& root,
                                         const std::vector<PrintedQuestion>& questions) {
  return Places(document, root, questions).of(error);
}

std::vector<std::string> question_error_lines(std::string_view log, std::string_view document,
                                              std::string_view document_name, const fs::path& root,
                                              const std::vector<PrintedQuestion>& questions) {
  constexpr std::size_t kMaxErrors = 6;
  std::vector<std::string> out;
  Places places(document, root, questions);
  for (const auto& error : document_errors(log, document_name, kMaxErrors)) {
    auto place = places.of(error);
    if (!place) continue;
    const std::string file = utf8::to_valid_lossy(place->source.lexically_relative(root).generic_string());
    std::string line = place->source_line ? fmt::format("题目 {}（{} 第 {} 行）：{}", place->qid, file,
                                                         *place->source_line, error.message)
                                          : fmt::format("题目 {}（{}）：{}", place->qid, file, error.message);
    if (auto command = stopped_at(error.context)) line += " 出错的命令：" + *command;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace lorvix::exam::render
