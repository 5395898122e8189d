// The exam-zh side of typesetting with xelatex, shared by the whole-paper
// render, the edited-source render and the handout renderer: where the
// template lives, the macro package beside the build, the tools'
// environment, the two-or-three-pass run under one time budget with error
// texts cut from its output and log, and the removal of work files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/sandbox.hpp"
#include "app/exam/tex_failure.hpp"
#include "app/render/tex_engine.hpp"
#include "core/base/result.hpp"

namespace lorvix::exam::render {

namespace fs = std::filesystem;

inline constexpr std::string_view kTemplateName = "default";
inline constexpr std::string_view kMacrosFile = "lorvix-macros.sty";
inline constexpr std::string_view kExamZhEnv = "LORVIX_EXAM_ZH";

// <root>/.templates/exam-zh (when its folder holds exam-zh.cls), then the
// application's resources, then $LORVIX_EXAM_ZH, each joined with `name`;
// "[E_CMD_NO_TEMPLATE] …" listing every folder tried.
Result<fs::path, CodedError> find_template_dir(const fs::path& root, const std::optional<fs::path>& resources,
                                               std::string_view name);

// Gives the library's own template folder a copy of the macro package once;
// an existing copy is left as it is.
Result<void, CodedError> ensure_lorvix_macros(const fs::path& root, const fs::path& template_dir);

// The macro package copied beside the build (replacing an older copy); the copy's path.
Result<fs::path, CodedError> stage_lorvix_macros_for_xelatex(const fs::path& build_dir, const fs::path& template_dir);

// Usable: an absolute path that names something (links followed).
bool tool_resolved(const fs::path& tool);
CodedError no_xelatex_error();
// xelatex as the tool finder resolves it, or no_xelatex_error().
Result<fs::path, CodedError> find_xelatex();

// Canonical when possible, else unchanged.
fs::path physical_path(const fs::path& path);

// Where a paper's run sees its folders: the build folder (the only one it
// writes), the template, and the library as far as the paper prints it (the
// working folder, so that the source names the questions' pictures by their
// library paths).
inline constexpr std::string_view kSandboxBuild = "/lorvix/build";
inline constexpr std::string_view kSandboxTemplate = "/lorvix/template";
inline constexpr std::string_view kSandboxLibrary = "/lorvix/library";

// What a run sees of the library `root`: the pictures that `document`
// names by \includegraphics where it prints a question of `sources` (in the
// part that the question's graphics wrapper opens), each at its library path
// and read-only; a picture kept once in the shared media as the object its
// stub stands for, under the name the question gives it. Never a question
// source and never a folder: the document holds the questions' text, and a
// folder would show the sources with it (of a loose question, every
// neighbour). A name that leaves the question's folder or passes a dot
// folder on the way shows nothing.
std::vector<sandbox::Mount> question_mounts(const fs::path& root, const std::vector<fs::path>& sources,
                                            std::string_view document);

// What a run shows of the library and whose text its document prints, by
// which a failed run names the question TeX stopped in.
struct LibraryView {
  fs::path root;
  std::vector<PrintedQuestion> questions;
  std::vector<sandbox::Mount> mounts;
};
// The view of the printed questions for `document` (question_mounts).
LibraryView library_view(const fs::path& root, std::vector<PrintedQuestion> questions, std::string_view document);

// The rich-block environment for the build folder plus TEXINPUTS of build
// folder, template folder and library (then the TeX defaults), all as the
// sandbox shows them.
sandbox::Env build_xelatex_env();

// The budget of all passes of one run (120 s; tests shrink it).
std::chrono::nanoseconds xelatex_budget();
void set_xelatex_budget(std::chrono::nanoseconds budget);

// Two passes, a third when the second log asks for a rerun, all within the
// budget, `tex_file` (in the build folder, a folder of the run's own, since
// TeX sees all of it) named by its file name. The sandbox holds the build
// folder (writable), the template and the library's mounts and nothing else
// of the host. Fails with "[E_CMD_RENDER] …" (start failure, time-out, a
// failed pass with its exit, the question and source line of each error in
// a printed question, TeX's errors and the stderr tail, spent budget, no
// convergence, no PDF).
// `starting` hears each pass begin: the passes `done` so far of the
// `planned` ones (two, three once a log asks for a rerun).
using PassStarting = std::function<void(int done, int planned)>;
Result<void, CodedError> run_xelatex_with_log(const fs::path& xelatex, const fs::path& tex_file,
                                              const LibraryView& library, const fs::path& build_dir,
                                              const fs::path& template_dir, const sandbox::Env& env,
                                              const fs::path& log_file, const PassStarting& starting = {});
// The same through another engine.
Result<void, CodedError> run_xelatex_with_log(const lorvix::render::TexEngine& engine, const fs::path& xelatex,
                                              const fs::path& tex_file, const LibraryView& library,
                                              const fs::path& build_dir, const fs::path& template_dir,
                                              const sandbox::Env& env, const fs::path& log_file,
                                              const PassStarting& starting = {});

// Moves "<stem>.<ext>" of each extension that the run made from its work
// folder into the build folder.
Result<void, CodedError> move_outputs(const fs::path& work, const fs::path& build, std::string_view stem,
                                      std::span<const std::string_view> extensions);

// All lines, or "[日志过长，已截断，仅显示最后 n 行]" and the last n.
std::string tail_lines_with_notice(std::string_view text, std::size_t n);

// Keep: the log's path. Otherwise exam-<stamp>.tex, .log, .aux and .out
// are removed (errors ignored) and there is no log to report.
std::optional<std::string> cleanup_intermediates(const fs::path& build_dir, std::string_view stamp, bool keep);

// Removes every other "advanced-*" .tex, .log, .aux, .out and .pdf of the folder.
void cleanup_advanced_artifacts(const fs::path& build_dir, const fs::path& keep_a, const fs::path& keep_b);

}  // namespace lorvix::exam::render
