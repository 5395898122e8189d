// Where a failed TeX run stopped, told by the question the teacher wrote:
// TeX names a line of the generated document; the teacher knows the
// question, the line of its own source and the command it used there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvix::exam::render {

namespace fs = std::filesystem;

// A question the document prints: its id and its source file.
struct PrintedQuestion {
  std::string qid;
  fs::path source;
};

// One of TeX's errors in the document, as -file-line-error writes it
// ("<file>:<line>: <message>") with the innermost line of its context (the
// tokens read up to the error: "<recently read> \foo", "<argument> …",
// "l.<line> …").
struct TexError {
  std::size_t line = 0;  // of the document, from 1
  std::string message;
  std::string context;   // without its label; empty when the log gives none
};

// The tokens of a line of an error's context, after its label: what TeX
// had read ("<recently read> \foo", "<argument> …") down to the line of the
// file ("l.<n> …"); none for any other line.
std::optional<std::string_view> tex_context(std::string_view line);

// TeX's errors in the document named `document_name` (others' files, a
// package's or the class's, are left out), in log order, at most `max`.
std::vector<TexError> document_errors(std::string_view log, std::string_view document_name, std::size_t max);

// The command TeX stopped at: the control sequence the context ends with.
std::optional<std::string> stopped_at(std::string_view context);

// Where the error stands in the teacher's terms: the printed question
// whose text holds its line (by the question's graphics wrapper, and among
// the questions of one folder by the line's text), and the line of the
// question's source that the document's line came from: the last line up
// to TeX's that holds the command it stopped at (an environment that takes
// its body whole stops at its end), else TeX's own. None when the line lies
// outside every question's text.
struct QuestionPlace {
  std::string qid;
  fs::path source;
  std::optional<std::size_t> source_line;  // none when the source has no such line
};
std::optional<QuestionPlace> question_of(const TexError& error, std::string_view document, const fs::path& root,
                                         const std::vector<PrintedQuestion>& questions);

// "题目 <id>（<source, from the library> 第 <n> 行）：<message> 出错的命令：<command>", for
// each error that lies in a question's text.
std::vector<std::string> question_error_lines(std::string_view log, std::string_view document,
                                              std::string_view document_name, const fs::path& root,
                                              const std::vector<PrintedQuestion>& questions);

}  // namespace lorvix::exam::render
