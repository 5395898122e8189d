// Finding the external TeX and PDF tools. A program started from the desktop
// launcher inherits only a minimal PATH, so the usual TeX and package-manager
// folders are searched first, then PATH; each answer is kept for the life of
// the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorvix::commands { class Registry; }

namespace lorvix::render {

namespace fs = std::filesystem;

// Where the candidate folders come from.
struct CandidateSources {
  std::vector<fs::path> fixed;     // searched as they are
  fs::path texlive_root;           // <root>/*/bin/*
  std::optional<fs::path> home;    // <home>/.TinyTeX/bin/*
};

// The fixed list, "/usr/local/texlive" and HOME (else USERPROFILE).
CandidateSources default_candidate_sources();

// The folders in source order, each once, only those that exist as folders.
std::vector<fs::path> compute_candidate_dirs(const CandidateSources& sources);

// Computed on the first call, shared afterwards.
const std::vector<fs::path>& candidate_dirs();

// True when the path exists (links followed) and has any execute bit.
bool is_executable(const fs::path& path);

// The first `dir/name` that is executable, searching `dirs` and then the
// absolute entries of `path_env`; the bare name when there is none.
fs::path search_tool(std::string_view name, const std::vector<fs::path>& dirs,
                     std::optional<std::string_view> path_env);

// search_tool over candidate_dirs() and PATH, remembered per name for the
// life of the process (a missing tool stays missing until restart).
fs::path find_tool(std::string_view name);

struct ToolPaths {
  std::optional<std::string> xelatex, pdftoppm, pdftocairo, pdfcrop, gs;
};

struct ToolchainCheck {
  bool xelatex = false;
  bool pdf2img = false;
  bool sandbox = false;
  bool ok = false;
  ToolPaths detail;
};
void to_json(nlohmann::ordered_json& j, const ToolchainCheck& c);

// What the interface shows about the toolchain and the sandbox; never fails.
ToolchainCheck check_toolchain();

}  // namespace lorvix::render

namespace lorvix::commands {
// check_toolchain; part of register_render_commands.
void register_toolchain_commands(Registry& registry);
}  // namespace lorvix::commands
