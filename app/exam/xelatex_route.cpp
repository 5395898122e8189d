#include "app/exam/xelatex_route.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/base/asset_scope.hpp"
#include "app/base/os/file.hpp"
#include "app/exam/tex_expand.hpp"
#include "app/render/rich_tex.hpp"
#include "app/render/tool_discovery.hpp"
#include "app/storage/media.hpp"
#include "app/storage/shared_check.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"
#include "core/parser.hpp"

namespace lorvix::exam::render {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_budget_ns{std::chrono::nanoseconds(std::chrono::seconds(120)).count()};

constexpr std::size_t kStderrLines = 20;
constexpr std::size_t kLogLines = 15;
constexpr std::size_t kErrorLineChars = 200;
constexpr int kMaxPasses = 3;

std::string io_text(const std::error_code& ec) { return os::IoError::from_code(ec).message; }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

CodedError missing_macros(const fs::path& source) {
  return CodedError::bracket("E-CMD-NO-TEMPLATE",
                             fmt::format("lorvix-macros.sty 在模板目录中不存在: {}", source.string()));
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '\n';
    out += parts[i];
  }
  return out;
}

// TeX's own words about what stopped it: a "!" line, a "<file>:<line>: "
// line (as -file-line-error writes an error) or a file not found; a
// package's "Info:" line is only what it looked for ("\pdfdraftmode not
// found"), on every run.
bool is_tex_error_line(std::string_view line) {
  if (line.starts_with('!')) return true;
  if (line.find("not found") != std::string_view::npos) return line.find(" Info: ") == std::string_view::npos;
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || line.substr(0, colon).find(' ') != std::string_view::npos)
    return false;
  std::size_t p = colon + 1;
  while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p;
  return p > colon + 1 && line.substr(p).starts_with(": ");
}

// The error lines of the log, each with its context (each cut to 200
// characters), else its tail.
std::string log_errors(std::string_view log) {
  constexpr std::size_t kContextLines = 12;
  std::vector<std::string> errors;
  const auto add = [&errors](std::string_view line) {
    line = utf8::trim_end(line);
    std::string_view cut = utf8::cut_scalars(line, kErrorLineChars);
    errors.push_back(cut.size() < line.size() ? std::string(cut) + "…" : std::string(line));
  };
  const auto lines = lines::split_stripped(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_tex_error_line(lines[i])) continue;
    add(lines[i]);
    for (std::size_t j = i + 1; j < lines.size() && j <= i + kContextLines && !is_tex_error_line(lines[j]); ++j) {
      if (!tex_context(lines[j])) continue;
      add(lines[j]);
      i = j;
      if (lines[j].starts_with("l.")) break;
    }
  }
  if (errors.empty()) return tail_lines_with_notice(log, kLogLines);
  return fmt::format("{}", fmt::join(errors, "\n"));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether the document wrote `file`: whole, or as a folder it names (as a
// \graphicspath does) and the rest of the name after it (as a picture's
// name, perhaps without the extension TeX tried).
bool document_names(std::string_view document, std::string_view file) {
  if (contains(document, file)) return true;
  for (auto slash = file.find('/', 1); slash != std::string_view::npos; slash = file.find('/', slash + 1)) {
    if (!contains(document, file.substr(0, slash + 1))) continue;
    const std::string_view rest = file.substr(slash + 1);
    const auto dot = rest.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot > 0 && rest.find('/', dot) == std::string_view::npos;
    if (rest.empty() || rest.find('/') == std::string_view::npos || contains(document, rest) ||
        (has_ext && contains(document, rest.substr(0, dot))))
      return true;
  }
  return false;
}

// The text without its blank lines and without white space at its end.
std::string without_blank_lines(std::string_view text) {
  std::string out;
  for (std::string_view line : lines::split_stripped(text)) {
    if (utf8::trim(line).empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// A failed pass, the cause first: the printed question each of TeX's
// errors lies in, with the line of its source and the command TeX stopped
// at; each file of the document that the paranoid setting refused, in the
// teacher's words; TeX's own error lines; then what else the run wrote to
// standard error, the probes and blank lines left out.
CodedError failed_pass(const lorvix::render::TexCompileOutput& out, std::string_view document,
                       std::string_view document_name, const LibraryView& library) {
  const std::string err = utf8::to_valid_lossy(out.output.stderr_bytes);
  std::string text = fmt::format("xelatex 编译失败（{}）：\n", out.output.status_text());
  for (const auto& line : question_error_lines(out.log, document, document_name, library.root, library.questions))
    text += line + "\n";
  for (const auto& file : lorvix::render::refused_opens(err)) {
    if (!document_names(document, file)) continue;  // a package's probe
    text += fmt::format("试卷源码引用了题库外或上级目录的文件：{}，请改用题库内的相对路径\n", file);
  }
  text += utf8::trim_end(log_errors(out.log));
  const std::string rest =
      tail_lines_with_notice(without_blank_lines(lorvix::render::without_refused_opens(err)), kStderrLines);
  if (!rest.empty()) text += "\n--- stderr ---\n" + rest;
  return CodedError::bracket("E-CMD-RENDER", std::string(utf8::trim_end(text)));
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// The library's own template folder is shown to TeX whole: a link there (or
// on the way there) would show what it leads to, the library itself when it
// is dressed as a template.
Result<void, CodedError> own_template_stays_in_place(const fs::path& root, const fs::path& own) {
  const fs::path templates = root / ".templates";
  bool linked = false;
  for (const fs::path& step : {templates, own.parent_path(), own}) linked = linked || is_link(step);
  std::error_code ec;
  if (!linked && fs::exists(own, ec)) {
    const fs::path real = fs::canonical(own, ec);
    linked = ec || !asset_scope::is_within(real, physical_path(root) / ".templates");
  }
  if (!linked) return {};
  return fail(CodedError::bracket(
      "E-CMD-NO-TEMPLATE",
      fmt::format("题库的试卷模板文件夹 {} 是一个链接或指向 .templates 以外，为保护题库不予使用；请把它换成普通文件夹",
                  own.string())));
}

bool asks_rerun(std::string_view log) {
  return log.find("Rerun to get cross-references right") != std::string_view::npos ||
         log.find("Rerun to get outlines right") != std::string_view::npos;
}

const lorvix::render::XeLaTeXEngine& xelatex_engine() {
  static const lorvix::render::XeLaTeXEngine engine;
  return engine;
}

}  // namespace

Result<fs::path, CodedError> find_template_dir(const fs::path& root, const std::optional<fs::path>& resources,
                                               std::string_view name) {
  std::vector<std::string> tried;
  const fs::path own = root / ".templates" / "exam-zh" / name;
  TRY(own_template_stays_in_place(root, own));
  if (is_dir(own) && is_regular(own / "exam-zh.cls")) return own;
  tried.push_back(own.string());
  if (resources) {
    const fs::path bundled = *resources / name;
    if (is_dir(bundled)) return bundled;
    tried.push_back(bundled.string());
  }
  if (const char* env = std::getenv(kExamZhEnv.data())) {
    const fs::path named = fs::path(env) / name;
    if (is_dir(named)) return named;
    tried.push_back(named.string());
  }
  return fail(CodedError::bracket(
      "E-CMD-NO-TEMPLATE", fmt::format("找不到 exam-zh 模板 '{}',已查找:\n  - {}", name, fmt::join(tried, "\n  - "))));
}

Result<void, CodedError> ensure_lorvix_macros(const fs::path& root, const fs::path& template_dir) {
  const fs::path source = template_dir / kMacrosFile;
  if (!is_regular(source)) return fail(missing_macros(source));
  const fs::path target_dir = root / ".templates" / "exam-zh" / kTemplateName;
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("创建模板目标目录 {} 失败: {}", target_dir.string(), io_text(ec))));
  const fs::path target = target_dir / kMacrosFile;
  auto fd = os::create_new_file(target);
  if (!fd) {
    if (fd.error().code == std::errc::file_exists) return {};
    return fail(CodedError::bracket(
        "E-CMD-IO", fmt::format("拷贝 lorvix-macros.sty 到 {} 失败: {}", target.string(), fd.error().message)));
  }
  // A copy that failed halfway must not stay: it would never be replaced.
  auto bytes = os::read_regular_file(source);
  if (!bytes) {
    fd->reset();
    fs::remove(target, ec);
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("读模板源 {} 失败: {}", source.string(), bytes.error().message)));
  }
  if (auto w = os::fill_new_file(std::move(*fd), target, *bytes, false); !w)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("写模板目标 {} 失败: {}", target.string(), w.error().message)));
  return {};
}

Result<fs::path, CodedError> stage_lorvix_macros_for_xelatex(const fs::path& build_dir, const fs::path& template_dir) {
  const fs::path source = template_dir / kMacrosFile;
  if (!is_regular(source)) return fail(missing_macros(source));
  const fs::path target = build_dir / kMacrosFile;
  if (auto r = os::atomic_copy(source, target); !r)
    return fail(CodedError::bracket("E-CMD-IO", fmt::format("准备 XeLaTeX 宏文件 {} 到 {} 失败: {}", source.string(),
                                                            target.string(), r.error().message)));
  return target;
}

bool tool_resolved(const fs::path& tool) {
  if (tool.empty() || !tool.native().starts_with('/')) return false;
  std::error_code ec;
  return fs::exists(tool, ec);
}

CodedError no_xelatex_error() {
  return CodedError::bracket("E-CMD-NO-XELATEX",
                             "找不到 xelatex 可执行文件。请安装 TeX Live 或 MiKTeX 后,确保 xelatex 在 PATH。");
}

Result<fs::path, CodedError> find_xelatex() {
  fs::path xelatex = lorvix::render::find_tool("xelatex");
  if (!tool_resolved(xelatex)) return fail(no_xelatex_error());
  return xelatex;
}

fs::path physical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

namespace {

// Relative, and no name of it hidden ("." and ".." included).
bool plain_relative(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part.native().empty() || part.native().starts_with('.')) return false;
  return true;
}

// A library path to bind and the host file behind it.
using Binds = std::map<fs::path, fs::path>;

// The shared object the stub `stub` stands for, when it lies in the
// library's shared media.
std::optional<fs::path> stub_object(const fs::path& real_root, const fs::path& stub) {
  auto ref = shared_check::read_and_parse_mediaref(stub);
  if (!ref) return std::nullopt;
  const fs::path store = real_root / "shared" / "media";
  return media::real_path_within(store / ref->shared_relpath(), store);
}

// `folder / rel` with its links resolved, when that is still in `folder`
// (its real path) and hides no name on the way there.
std::optional<fs::path> own_file(const fs::path& folder, const fs::path& rel) {
  auto real = media::real_path_within(folder / rel, folder);
  if (!real || !plain_relative(real->lexically_relative(folder))) return std::nullopt;
  return real;
}

// What TeX's picture driver tries for a name without a picture's extension.
constexpr std::string_view kGraphicsExtensions[] = {"pdf", "PDF", "png", "PNG", "jpg", "JPG", "jpeg", "JPEG"};

// The picture `file` of a question's folder at its library path: the file
// itself, or the shared object that a stub of its name stands for (under
// the name the question gives it, where TeX looks for it).
void add_picture(const fs::path& real_root, const fs::path& folder, const fs::path& file, Binds& out) {
  const fs::path inside = (folder.lexically_relative(real_root) / file).lexically_normal();
  if (auto real = own_file(folder, file)) {
    if (media::is_media_file(*real)) out.emplace(inside, *real);
    return;
  }
  fs::path stub = file;
  stub += ".mediaref";
  if (auto real = own_file(folder, stub); real && is_regular(*real))
    if (auto object = stub_object(real_root, *real); object && media::is_media_file(*object))
      out.emplace(inside, *object);
}

// The pictures that `text`, printed from a question of `folder`, names by
// \includegraphics.
void add_named_pictures(const fs::path& real_root, const fs::path& folder, std::string_view text, Binds& out) {
  for (const std::string& named : parser::graphics_paths(parser::blank_comments(text))) {
    const fs::path rel(named);
    if (!plain_relative(rel)) continue;
    if (media::kind_of(rel) != media_classify::MediaKind::Other) {
      add_picture(real_root, folder, rel, out);
      continue;
    }
    for (std::string_view ext : kGraphicsExtensions) add_picture(real_root, folder, named + "." + std::string(ext), out);
  }
}

}  // namespace

std::vector<sandbox::Mount> question_mounts(const fs::path& root, const std::vector<fs::path>& sources,
                                            std::string_view document) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return {};
  // The printed questions' folders, by the name their graphics wrapper
  // writes ("" for the library itself).
  std::map<std::string, fs::path> folders;
  for (const auto& source : sources)
    if (auto folder = wrapped_folder(real_root, source)) folders.emplace(std::move(folder->name), std::move(folder->real));
  Binds files;
  for (const auto& part : printed_parts(document))
    if (auto it = folders.find(std::string(part.folder)); it != folders.end())
      add_named_pictures(real_root, it->second, part.text, files);
  std::vector<sandbox::Mount> out;
  out.reserve(files.size());
  for (const auto& [rel, host] : files) out.push_back({host, fs::path(kSandboxLibrary) / rel, false});
  return out;
}

LibraryView library_view(const fs::path& root, std::vector<PrintedQuestion> questions, std::string_view document) {
  std::vector<fs::path> sources;
  sources.reserve(questions.size());
  for (const auto& q : questions) sources.push_back(q.source);
  auto mounts = question_mounts(root, sources, document);
  return LibraryView{root, std::move(questions), std::move(mounts)};
}

sandbox::Env build_xelatex_env() {
  sandbox::Env env = lorvix::render::rich_render_env(fs::path(kSandboxBuild));
  // TeX's lines whole in the log (not broken at 79 columns), and its context
  // of an error as long as it can be, so the teacher reads the source line.
  env.emplace_back("max_print_line", "10000");
  env.emplace_back("error_line", "254");
  env.emplace_back("half_error_line", "238");
  env.emplace_back("TEXINPUTS", fmt::format("{}:{}:{}:", kSandboxBuild, kSandboxTemplate, kSandboxLibrary));
  return env;
}

std::chrono::nanoseconds xelatex_budget() { return std::chrono::nanoseconds(g_budget_ns.load()); }
void set_xelatex_budget(std::chrono::nanoseconds budget) { g_budget_ns.store(budget.count()); }

Result<void, CodedError> run_xelatex_with_log(const fs::path& xelatex, const fs::path& tex_file,
                                              const LibraryView& library, const fs::path& build_dir,
                                              const fs::path& template_dir, const sandbox::Env& env,
                                              const fs::path& log_file, const PassStarting& starting) {
  return run_xelatex_with_log(xelatex_engine(), xelatex, tex_file, library, build_dir, template_dir, env, log_file,
                              starting);
}

Result<void, CodedError> run_xelatex_with_log(const lorvix::render::TexEngine& engine, const fs::path& xelatex,
                                              const fs::path& tex_file, const LibraryView& library,
                                              const fs::path& build_dir, const fs::path& template_dir,
                                              const sandbox::Env& env, const fs::path& log_file,
                                              const PassStarting& starting) {
  const auto start = Clock::now();
  const auto budget = xelatex_budget();
  // TeX sees the build folder, the template and the printed questions at
  // fixed paths, so no host path reaches it; it runs in its view of the
  // library and finds the source in the output folder, where it looks first.
  std::vector<sandbox::Mount> mounts{{physical_path(build_dir), fs::path(kSandboxBuild), true},
                                     {physical_path(template_dir), fs::path(kSandboxTemplate), false}};
  mounts.insert(mounts.end(), library.mounts.begin(), library.mounts.end());
  fs::path pdf = tex_file;
  pdf.replace_extension("pdf");

  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    const auto elapsed = std::max(Clock::duration::zero(), Clock::now() - start);
    if (elapsed >= budget) return fail(CodedError::bracket("E-CMD-RENDER", "xelatex 编译超时，已耗尽整卷编译时限"));
    if (starting) starting(pass - 1, std::max(pass, 2));
    lorvix::render::TexInvocation invocation{
        .args = {"-no-shell-escape", "-interaction=nonstopmode", "-halt-on-error", "-file-line-error",
                 "-output-directory=" + std::string(kSandboxBuild), tex_file.filename().string()},
        .cwd = fs::path(kSandboxLibrary),
        .mounts = mounts,
        .env = env,
        .timeout = budget - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
    };
    auto run = engine.invoke(xelatex, invocation);
    if (!run) {
      if (run.error().kind == lorvix::render::ToolError::Kind::cannot_start)
        return fail(CodedError::bracket("E-CMD-RENDER", "启动 xelatex 时失败: " + run.error().text()));
      return fail(CodedError::bracket("E-CMD-RENDER", run.error().text()));
    }
    const auto out = engine.collect(std::move(*run), pdf, log_file);
    if (out.output.wait_status != 0) {
      auto document = os::read_text(tex_file);
      return fail(failed_pass(out, document ? *document : std::string(), tex_file.filename().string(), library));
    }
    if (pass == 1) continue;
    auto log = os::read_regular_file(log_file);
    if (!asks_rerun(log ? *log : std::string())) {
      // A clean exit that wrote no PDF would otherwise pass for a render.
      std::error_code ec;
      const auto size = fs::file_size(pdf, ec);
      if (ec || size == 0 || !is_regular(pdf))
        return fail(CodedError::bracket("E-CMD-RENDER", fmt::format("xelatex 编译后未生成 PDF: {}", pdf.string())));
      return {};
    }
  }
  return fail(CodedError::bracket("E-CMD-RENDER",
                                  fmt::format("xelatex 编译 {} 轮后交叉引用仍未收敛，请检查试卷源码", kMaxPasses)));
}

Result<void, CodedError> move_outputs(const fs::path& work, const fs::path& build, std::string_view stem,
                                      std::span<const std::string_view> extensions) {
  for (std::string_view ext : extensions) {
    const std::string name = fmt::format("{}.{}", stem, ext);
    std::error_code ec;
    if (!fs::exists(work / name, ec)) continue;
    if (auto moved = os::rename_synced(work / name, build / name); !moved)
      return fail(CodedError::bracket("E-CMD-IO", fmt::format("移出 {} 失败: {}", name, moved.error().message)));
  }
  return {};
}

std::string tail_lines_with_notice(std::string_view text, std::size_t n) {
  const auto parts = lines::split_stripped(text);
  if (parts.size() <= n) return join(parts, 0);
  return fmt::format("[日志过长，已截断，仅显示最后 {} 行]\n{}", n, join(parts, parts.size() - n));
}

std::optional<std::string> cleanup_intermediates(const fs::path& build_dir, std::string_view stamp, bool keep) {
  if (keep) return (build_dir / fmt::format("exam-{}.log", stamp)).string();
  std::error_code ec;
  // The class loads hyperref, whose outline file (.out) is a work file too.
  for (std::string_view ext : {"tex", "log", "aux", "out"})
    fs::remove(build_dir / fmt::format("exam-{}.{}", stamp, ext), ec);
  return std::nullopt;
}

void cleanup_advanced_artifacts(const fs::path& build_dir, const fs::path& keep_a, const fs::path& keep_b) {
  auto entries = os::list_dir(build_dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string name = entry.path.filename().native();
    if (!utf8::is_valid(name) || !name.starts_with("advanced-")) continue;
    const std::string ext = entry.path.extension().native();
    if (ext != ".tex" && ext != ".log" && ext != ".aux" && ext != ".out" && ext != ".pdf") continue;
    if (entry.path == keep_a || entry.path == keep_b) continue;
    std::error_code ec;
    fs::remove(entry.path, ec);
  }
}

}  // namespace lorvix::exam::render
