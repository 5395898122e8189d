// The lint runner: option parsing, file collection, per-file lint with repair
// or migration, and the coloured text or JSON report on standard output.
#include "cli/run_lint.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/storage/library_walk.hpp"
#include "app/storage/lint_files.hpp"
#include "cli/console.hpp"
#include "cli/shared_report.hpp"
#include "core/base/utf8.hpp"
#include "core/lint.hpp"
#include "core/migrate.hpp"

namespace lorvix::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "lorvix-lint —— Lorvix 题库格式校验\n"
    "\n"
    "用法:\n"
    "  lorvix-lint [路径...]              递归扫描 .lrq 并校验（默认当前目录）\n"
    "  lorvix-lint --fix [路径...]        额外给出迁移建议：补 META、enumerate→problem（dry-run）\n"
    "  lorvix-lint --fix --write [路径...] 应用迁移并落盘\n"
    "  lorvix-lint --write [路径...]      落盘安全自动修复 CRLF/BOM\n"
    "  lorvix-lint --check-assets [路径...] 加扫题内 assets/ 中 META 与正文都未引用的文件（info 级）\n"
    "  lorvix-lint --check-shared <库根>  查媒体引用是否都有共享对象、共享对象是否都有人引用\n"
    "  lorvix-lint --migrate-media <库根> dry-run：只列出本应入 shared/ 的实体，不做迁移\n"
    "  lorvix-lint --legacy-tex [路径...]   只读审计：额外扫描未迁移的 .tex 样本\n"
    "  lorvix-lint --json [路径...]       机器可读输出\n"
    "  lorvix-lint -h | --help\n"
    "\n"
    "退出码: 有 ERROR / 有 shared 完整性问题时返回 1，否则 0。\n";

// Filled once by the argument loop in run_lint. A set `check_shared` or `migrate_media` diverts
// the run to the shared reports, where `write`, `fix`, `check_assets` and `legacy_tex` are not
// passed on.
struct Options {
  bool json = false, write = false, fix = false, check_assets = false, check_shared = false,
       migrate_media = false, legacy_tex = false;
  std::vector<std::string> paths;
};

struct FileResult {
  std::string label;
  std::vector<Finding> findings;
  bool repairable = false;  // CRLF line ends or a BOM, which --write repairs
};

struct MigrationEntry {
  std::string label;
  std::vector<std::string> notes;
};

void out(std::string_view s) { console::out(s); }
void err(std::string_view s) { console::err(s); }

Finding runner_finding(FindingSeverity severity, std::string message) {
  Finding f;
  f.message = std::move(message);
  f.code = "V-ENC";
  f.line = 0;
  f.severity = severity;
  return f;
}

// `error` is written only on failure, so the caller may read it only when the result is empty.
std::optional<std::string> read_file(const fs::path& path, std::string& error) {
  auto bytes = os::read_regular_file(path);
  if (!bytes) {
    error = bytes.error().code.message();
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Replaces the file through a synced temporary sibling and a rename, so that
// a failed write never leaves a half-written question behind; the file keeps
// its permissions.
bool replace_file(const fs::path& path, std::string_view content, std::string& error) {
  auto file = os::AtomicFile::create(path);
  if (!file) {
    error = file.error().code.message();
    return false;
  }
  auto written = file->write(content);
  std::error_code ec;
  // The old mode must be read before commit(), because after the rename the path names the new
  // file. It is applied through the descriptor, so the file already carries it when it appears
  // under its final name. If the status call fails, the content is still written and just the mode
  // step is skipped.
  const auto perms = fs::status(path, ec).permissions();
  if (written && !ec) (void)::fchmod(file->fd(), static_cast<mode_t>(perms));
  if (written) written = file->commit();
  if (!written) {
    error = written.error().code.message();
    return false;
  }
  return true;
}

// `label` is padded to five characters so that the columns of the text report line up; `level` is
// the unpadded word for JSON.
struct Severity {
  std::string_view colour, label, level;
};
Severity presentation(FindingSeverity s) {
  switch (s) {
    case FindingSeverity::Error: return {"\x1b[31m", "ERROR", "error"};
    case FindingSeverity::Warning: return {"\x1b[33m", "WARN ", "warning"};
    // Info leaves the switch and shares the final return, which also gives the function a value
    // after the switch.
    case FindingSeverity::Info: break;
  }
  return {"\x1b[36m", "INFO ", "info"};
}

// Files without findings add nothing, so a run with no findings prints `[]`. Doubled braces are
// fmt's escape for a literal brace. `f.code` is inserted between quotes without json_str, so rule
// codes must contain no character that JSON escapes.
std::string json_report(const std::vector<FileResult>& results) {
  std::string s = "[";
  bool first = true;
  for (const auto& r : results) {
    for (const auto& f : r.findings) {
      if (!first) s += ',';
      first = false;
      s += fmt::format("{{\"file\":{},\"rule\":\"{}\",\"level\":\"{}\",\"line\":{},\"msg\":{}}}", json_str(r.label),
                       f.code, presentation(f.severity).level, f.line, json_str(f.message));
    }
  }
  return s + "]\n";
}

}  // namespace

std::string json_str(std::string_view text) {
  std::string s = "\"";
  for (char c : text) {
    switch (c) {
      case '\t': s += "\\t"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) s += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else s += c;
    }
  }
  return s + "\"";
}

// The result is for labels and messages. Replacement can lose bytes, so files are opened through
// the path itself, not this text.
std::string display(const fs::path& path) { return utf8::to_valid_lossy(path.native()); }

void collect_lrq_inner(const fs::path& path, std::vector<fs::path>& out, int depth, bool include_legacy) {
  library_walk::walk(path, out, depth,
                     library_walk::Walk{
                         .is_source = [include_legacy](std::string_view name) {
                           return scan::is_lrq_file_name(name, include_legacy);
                         },
                         .follow_start_link = false,
                     });
}

int run_lint(std::span<const std::string> args) {
  Options opt;
  for (const auto& a : args) {
    // Earlier arguments have only set fields in `opt`, so help wins wherever it stands in the
    // list.
    if (a == "-h" || a == "--help") {
      out(kUsage);
      return 0;
    }
    if (a == "--json") opt.json = true;
    else if (a == "--write") opt.write = true;
    else if (a == "--fix") opt.fix = true;
    else if (a == "--check-assets") opt.check_assets = true;
    else if (a == "--check-shared") opt.check_shared = true;
    else if (a == "--migrate-media") opt.migrate_media = true;
    else if (a == "--legacy-tex") opt.legacy_tex = true;
    else opt.paths.push_back(a);
  }
  // Any argument that matched no option, `-x` included, has become a path, so `.` is used only
  // when no such argument was given.
  if (opt.paths.empty()) opt.paths.push_back(".");
  if (opt.check_shared || opt.migrate_media)
    return run_shared_reports(opt.paths, opt.json, opt.check_shared, opt.migrate_media);

  std::vector<fs::path> files;
  for (const auto& p : opt.paths) collect_lrq_inner(fs::path(p), files, 0, opt.legacy_tex);
  // std::unique drops only adjacent equals, hence the sort first. It removes files reached through
  // overlapping arguments, but paths are compared as spelled: `./a.lrq` and `a.lrq` both stay. The
  // order also decides which of two files sharing an id is linted second and gets the duplicate
  // finding.
  std::stable_sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  // Must outlive the loop: ids are compared across files, and a registry per file would find no
  // duplicates between them.
  lint::IdRegistry registry;
  std::vector<FileResult> results;
  std::vector<MigrationEntry> migrations;
  std::size_t errors = 0, warnings = 0, infos = 0, repaired = 0, migrated = 0;

  // `counter` rises only after a successful replacement, so the totals in the report count files
  // really written.
  auto write_back = [&](const fs::path& path, std::string_view content, std::size_t& counter) {
    std::string error;
    if (replace_file(path, content, error)) ++counter;
    else err(fmt::format("写入失败 {}: {}\n", display(path), error));
  };

  for (const auto& path : files) {
    const std::string label = display(path);
    std::string read_error;
    auto content = read_file(path, read_error);
    if (!content) {
      err(fmt::format("读取失败 {}: {}\n", label, read_error));
      continue;
    }
    // A view into `content`, which has to stay alive and unchanged for the rest of this iteration.
    std::string_view text = *content;
    const bool had_bom = text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
    if (had_bom) text.remove_prefix(3);

    FileResult result{label, {}, false};
    // Invalid bytes end the work on this file: the `continue` bypasses linting, repair and
    // migration, so its content is not rewritten. It also bypasses the tally below, which is why
    // the error is counted here.
    if (!utf8::is_valid(text)) {
      result.findings.push_back(
          runner_finding(FindingSeverity::Error, "含非 UTF-8 字节（请在文本编辑器里另存为 UTF-8）"));
      ++errors;
      results.push_back(std::move(result));
      continue;
    }
    auto outcome = lint::lint_with_flag(label, text, registry, &lint_files::on_disk(), opt.check_assets);
    result.findings = std::move(outcome.findings);
    result.repairable = outcome.fixed_text.has_value() || had_bom;
    // Put first, ahead of the linter's findings, and before the tally so that it is counted as a
    // warning.
    if (had_bom)
      result.findings.insert(result.findings.begin(),
                             runner_finding(FindingSeverity::Warning, "含 UTF-8 BOM（可自动修复）"));

    // The linter saw the text without its BOM, so `fixed_text` takes care of both problems and is
    // tried first. Otherwise `text`, already past the BOM, is the repaired content. Either way one
    // file counts once.
    auto repair = [&] {
      if (outcome.fixed_text) write_back(path, *outcome.fixed_text, repaired);
      else if (had_bom) write_back(path, text, repaired);
    };
    if (opt.fix) {
      // Migration starts from the unrepaired text, so its result goes through lf_line_ends before
      // writing. A migrated file therefore needs no separate repair and raises `migrated`, not
      // `repaired`.
      auto migration = migrate::migrate_file(label, text);
      if (migration && opt.write) write_back(path, lint::lf_line_ends(migration->text), migrated);
      else if (!migration && opt.write) repair();
      if (migration) migrations.push_back({label, migration->notes});
    } else if (opt.write) {
      repair();
    }

    // These findings describe the content as read, so a run with --write still reports what it has
    // just repaired.
    for (const auto& f : result.findings) {
      switch (f.severity) {
        case FindingSeverity::Error: ++errors; break;
        case FindingSeverity::Warning: ++warnings; break;
        case FindingSeverity::Info: ++infos; break;
      }
    }
    results.push_back(std::move(result));
  }

  if (opt.json) {
    out(json_report(results));
  } else {
    std::string s;
    for (const auto& r : results) {
      if (r.findings.empty()) {
        s += fmt::format("\x1b[32m✓\x1b[0m {}\n", r.label);
        continue;
      }
      s += fmt::format("\x1b[1m{}\x1b[0m\n", r.label);
      for (const auto& f : r.findings) {
        const auto p = presentation(f.severity);
        const std::string line = f.line == 0 ? std::string("   ") : fmt::format("L{}", f.line);
        s += fmt::format("  {}{}\x1b[0m {:>4} {:<7} {}\n", p.colour, p.label, line, f.code, f.message);
      }
    }
    s += "\n";
    s += fmt::format("扫描 {} 个文件：\x1b[31m{} 错误\x1b[0m，\x1b[33m{} 告警\x1b[0m，\x1b[36m{} 提示\x1b[0m。\n",
                     files.size(), errors, warnings, infos);
    if (opt.write) {
      if (repaired != 0) s += fmt::format("已修复 CRLF/BOM 并写入 {} 个文件。\n", repaired);
    } else {
      const bool fixable =
          std::any_of(results.begin(), results.end(), [](const FileResult& r) { return r.repairable; });
      if (fixable) s += "有可自动修复项（CRLF/BOM）；加 --write 落盘。\n";
    }
    if (opt.fix) {
      if (migrations.empty()) {
        s += "\n迁移：无文件需要变更。\n";
      } else {
        s += fmt::format("\n\x1b[1m{}\x1b[0m\n",
                         opt.write ? "迁移（已应用）" : "迁移建议（dry-run，加 --write 落盘后用 git diff 复核）");
        for (const auto& m : migrations) {
          s += fmt::format("  {}\n", m.label);
          for (const auto& n : m.notes) s += fmt::format("    \x1b[36m·\x1b[0m {}\n", n);
        }
        // `migrated` counts completed writes while `migrations` holds a note for each migratable
        // file, so the two differ after a failed write.
        if (opt.write) s += fmt::format("\n已迁移并写入 {} 个文件。\n", migrated);
        else s += fmt::format("\n共 {} 个文件可迁移；加 --write 落盘。\n", migrations.size());
      }
    }
    out(s);
  }
  return errors != 0 ? 1 : 0;
}

int run_migrate(std::span<const std::string> args) {
  // This vector owns the strings behind the span and lives until run_lint returns.
  std::vector<std::string> with_fix{"--fix"};
  with_fix.insert(with_fix.end(), args.begin(), args.end());
  return run_lint(with_fix);
}

}  // namespace lorvix::cli

namespace lorvix::scan {

bool is_lrq_file_name(std::string_view name, bool include_legacy) {
  if (name.starts_with("_")) return false;
  const auto dot = name.rfind('.');
  // The last dot must have something before it and exactly three characters after it. For `x.lrq`,
  // size 5 and dot 1 give 5 - 1 - 1 = 3; `.lrq` fails on dot 0. The comparison is case-sensitive,
  // so `x.LRQ` is refused.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 != 3) return false;
  const auto ext = name.substr(dot + 1);
  return ext == "lrq" || (include_legacy && ext == "tex");
}

}  // namespace lorvix::scan
