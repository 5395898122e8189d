/*
 * Locates external TeX and PDF programs on disk and reports whether a usable set of them is
 * present. Source folders are expanded and filtered into one candidate list, built once per
 * process, and a tool name is looked up there before the absolute entries of PATH. Answers,
 * including failed ones, go into a map behind a mutex shared by all callers. The toolchain check
 * turns those answers into optional paths and flags, which the registered command returns.
 */
#include "app/render/tool_discovery.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "app/base/sandbox.hpp"
#include "app/commands/registry.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::render {
namespace {

// Expands `base` through `components`, where "*" stands for every
// sub-folder (in listing order) and anything else is appended as it is.
std::vector<fs::path> expand(const fs::path& base, std::initializer_list<std::string_view> components) {
  // Each component replaces the whole list with the next level, so a root holding 2023 and 2024
  // gives two paths after "*", two after "bin", and then the platform folders under both. Appended
  // names are not checked here; a following "*" drops a path it cannot list.
  std::vector<fs::path> current{base};
  for (std::string_view c : components) {
    std::vector<fs::path> next;
    for (const auto& p : current) {
      if (c != "*") {
        next.push_back(p / c);
        continue;
      }
      std::error_code ec;
      fs::directory_iterator it(p, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code dir_ec;
        if (fs::is_directory(it->path(), dir_ec)) next.push_back(it->path());
      }
    }
    current = std::move(next);
  }
  return current;
}

// find_tool answers with the bare name when it finds nothing, so a path that is not absolute means
// "missing". Existence is checked again because a remembered path may have been deleted since.
std::optional<std::string> display(const fs::path& p) {
  const std::string& s = p.native();
  if (s.empty() || s.front() != '/') return std::nullopt;
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  return utf8::to_valid_lossy(s);
}

PoisonMutex<std::map<std::string, fs::path, std::less<>>>& tool_cache() {
  static PoisonMutex<std::map<std::string, fs::path, std::less<>>> cache;
  return cache;
}

}  // namespace

CandidateSources default_candidate_sources() {
  CandidateSources s;
  s.fixed = {"/Library/TeX/texbin", "/usr/texbin", "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin"};
  s.texlive_root = "/usr/local/texlive";
  if (const char* home = std::getenv("HOME")) s.home = fs::path(home);
  else if (const char* profile = std::getenv("USERPROFILE")) s.home = fs::path(profile);
  return s;
}

std::vector<fs::path> compute_candidate_dirs(const CandidateSources& sources) {
  std::vector<fs::path> all = sources.fixed;
  for (auto& p : expand(sources.texlive_root, {"*", "bin", "*"})) all.push_back(std::move(p));
  if (sources.home) {
    for (auto& p : expand(*sources.home, {".TinyTeX", "bin", "*"})) all.push_back(std::move(p));
  }
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (auto& p : all) {
    // The set takes a copy before the move below, and the first occurrence keeps its place, so an
    // earlier source wins.
    if (!seen.insert(p).second) continue;
    std::error_code ec;
    if (fs::is_directory(p, ec)) out.push_back(std::move(p));
  }
  return out;
}

const std::vector<fs::path>& candidate_dirs() {
  static const std::vector<fs::path> dirs = compute_candidate_dirs(default_candidate_sources());
  return dirs;
}

bool is_executable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // One of the three execute bits is enough; whether this user may run the file is not asked.
  return (st.st_mode & 0111) != 0;
}

fs::path search_tool(std::string_view name, const std::vector<fs::path>& dirs,
                     std::optional<std::string_view> path_env) {
  std::vector<fs::path> search = dirs;
  if (path_env) {
    std::string_view rest = *path_env;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // An empty or relative entry would make the result depend on the working directory, so ":/c"
      // adds only "/c".
      if (entry.starts_with('/')) search.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : search) {
    fs::path candidate = dir / name;
    if (is_executable(candidate)) return candidate;
  }
  return fs::path(name);
}

fs::path find_tool(std::string_view name) {
  {
    // The lock is held only for the lookup, not during the disk search. Two threads may therefore
    // search for the same new name at once, and the later one overwrites the entry.
    auto cache = tool_cache().lock_or_recover();
    if (auto it = cache->find(name); it != cache->end()) return it->second;
  }
  const char* path_env = std::getenv("PATH");
  fs::path found = search_tool(name, candidate_dirs(),
                               path_env ? std::optional<std::string_view>(path_env) : std::nullopt);
  auto cache = tool_cache().lock_or_recover();
  (*cache)[std::string(name)] = found;
  return found;
}

void to_json(nlohmann::ordered_json& j, const ToolchainCheck& c) {
  auto path = [](const std::optional<std::string>& p) { return p ? nlohmann::ordered_json(*p) : nullptr; };
  j = nlohmann::ordered_json{
      {"xelatex", c.xelatex},
      {"pdf2img", c.pdf2img},
      {"sandbox", c.sandbox},
      {"ok", c.ok},
      {"detail",
       {{"xelatex", path(c.detail.xelatex)},
        {"pdftoppm", path(c.detail.pdftoppm)},
        {"pdftocairo", path(c.detail.pdftocairo)},
        {"pdfcrop", path(c.detail.pdfcrop)},
        {"gs", path(c.detail.gs)}}},
  };
}

ToolchainCheck check_toolchain() {
  ToolchainCheck c;
  c.detail.xelatex = display(find_tool("xelatex"));
  c.detail.pdftoppm = display(find_tool("pdftoppm"));
  c.detail.pdftocairo = display(find_tool("pdftocairo"));
  c.detail.pdfcrop = display(find_tool("pdfcrop"));
  c.detail.gs = display(find_tool("gs"));
  c.xelatex = c.detail.xelatex.has_value();
  // One converter is enough, while pdfcrop is reported but does not affect `ok`.
  c.pdf2img = c.detail.pdftoppm || c.detail.pdftocairo || c.detail.gs;
  c.sandbox = is_executable(sandbox::platform().launcher());
  c.ok = c.xelatex && c.pdf2img && c.sandbox;
  return c;
}

}  // namespace lorvix::render

namespace lorvix::commands {

void register_toolchain_commands(Registry& registry) {
  registry.add("check_toolchain", Mode::Sync, {}, [] { return render::check_toolchain(); });
}

}  // namespace lorvix::commands
