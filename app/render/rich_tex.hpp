// What every TeX path does to fragment text before a tool sees it, and what
// it reads back: the refusal of file-access primitives, the notice that
// stands in for a Typst block, the tools' environment, the line-numbered
// diagnostics of a TeX log and the failure text of a tool run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sandbox.hpp"
#include "app/render/error.hpp"
#include "app/render/tool_runner.hpp"

namespace lorvix::render {

namespace fs = std::filesystem;

// Whose text is checked: question text and the names a plan gives, or a
// template's own preamble, which may set character codes.
enum class TexText { content, template_text };

// The first TeX primitive of the text (comments aside, "^^5c" and the like
// read as the characters they stand for) that could read or write a file,
// hand the PDF driver a command, read text again as source, change what a
// character means, or build a command from letters; without its backslash;
// none when there is none.
std::optional<std::string_view> scan_unsafe_tex_primitive(std::string_view text,
                                                          TexText kind = TexText::content);

// The refusal for such a primitive, shared by every renderer and the probe.
std::string unsafe_primitive_message(std::string_view primitive);

// Every Typst passthrough block (outside comments) replaced by a framed
// notice; an unterminated block takes the rest of the text.
std::string replace_lrqtypst_with_placeholder(std::string_view text);
inline constexpr std::string_view kLrqtypstPlaceholder =
    "\\par\\noindent\\fbox{\\parbox{0.85\\linewidth}{\\centering\\small "
    "（Typst 图形占位：本图为 Typst 原生绘图，当前 XeLaTeX 链路仅显示占位）}}\\par\\medskip";

// The placeholder replacement when the text holds a Typst block at all, and
// Chinese typed inside its formulas as \text.
std::string xelatex_fragment_text(std::string_view fragment);

// Line feeds plus one.
std::uint32_t fragment_start_line(std::string_view text);

// Lines separated by line feeds; a final line feed adds none.
std::uint32_t fragment_line_count(std::string_view text);

// Up to six diagnostics from a TeX log, lines counted within the fragment
// that starts at line `start` of the document and has `line_count` lines.
std::vector<RenderDiagnostic> parse_render_diagnostics(std::string_view log, std::uint32_t start,
                                                       std::uint32_t line_count);

// "<tool> 失败 (<status>); cwd=<dir>\n<excerpt>" plus the log's first error lines.
std::string format_rich_render_failure(const fs::path& tool, const fs::path& cwd, const ProcessOutput& output,
                                       std::string_view log);

// The environment of a tool whose folder `dir` is seen inside the sandbox:
// PATH (the candidate folders first, only trusted tool folders); TEXMFHOME
// and TMPDIR set to `dir`; HOME, TEXMFVAR, TEXMFCACHE and XDG_CACHE_HOME
// set to the TeX cache folder as the sandbox shows it (the run's private
// /tmp without one), so no cache lands beside a paper; and kpathsea's
// paranoid reading and writing: no absolute path, no parent folder, no dot
// file. No value names a host folder.
sandbox::Env rich_render_env(const fs::path& dir);

}  // namespace lorvix::render
