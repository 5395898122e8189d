// The migrate-library subcommand.
#include "cli/cmd_migrate_library.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/index/scan_cmds.hpp"
#include "app/storage/library.hpp"
#include "app/storage/save.hpp"
#include "cli/console.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cmd_migrate_library {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Takes one library path, settles whether it needs migrating, and turns the outcome into text or
// one line of JSON plus an exit status. run checks the arguments, undoes an interrupted earlier
// run, resolves the path and then calls migrate_and_swap, whose result picks the report. Results
// go to standard output, errors and the index warning to standard error. Paths and messages pass
// through a lossy UTF-8 conversion before they enter JSON, since a Linux path may hold arbitrary
// bytes.
std::string show(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }

// Indent -1 keeps the object on one line, so a caller can read one report per line. The replace
// handler substitutes invalid UTF-8, where the default handler would throw.
std::string compact(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// The same flag sets recoveryRequired and the exit status, so the two cannot disagree: 2 when a
// person has to act, otherwise 1.
int report_failure(bool json, const library::Error& error) {
  const bool recovery = library_migrate::needs_manual_recovery(error);
  const std::string message = error.text();
  if (json) {
    ordered_json j;
    j["error"] = utf8::to_valid_lossy(message);
    j["recoveryRequired"] = recovery;
    console::err_line(compact(j));
  } else {
    console::err_line(message);
  }
  return recovery ? 2 : 1;
}

int report_not_needed(bool json, const fs::path& root) {
  if (json) console::out_line(R"({"migrated":false})");
  else console::out_line(fmt::format("{} 已是 0.2 原生库，无需迁移", show(root)));
  return 0;
}

}  // namespace

// Serves the errors found before the migration starts. Its JSON has no recoveryRequired key, and
// the caller chooses the exit status.
void fail(bool json, std::string_view message) {
  if (json) {
    ordered_json j;
    j["error"] = utf8::to_valid_lossy(message);
    console::err_line(compact(j));
  } else {
    console::err_line(message);
  }
}

// A failed index rebuild is just a warning: nothing is returned, so run still exits 0 for a
// library that was migrated.
void print_migrated(const library_migrate::Migrated& outcome, bool json) {
  if (json) {
    ordered_json j;
    j["backupPath"] = show(outcome.backup_path);
    j["migrated"] = true;
    j["newLibRoot"] = show(outcome.native_path);
    j["questionsProcessed"] = outcome.questions;
    j["warnings"] = ordered_json::array();
    for (const auto& w : outcome.warnings) j["warnings"].push_back(utf8::to_valid_lossy(w));
    console::out_line(compact(j));
  } else {
    console::out_line(fmt::format("迁移完成：{} 道题，新路径 {}，备份在 {}", outcome.questions, show(outcome.native_path),
                                  show(outcome.backup_path)));
    console::out_line(
        "提示：如果你用 `lorvix config` 设置过默认库路径，记得更新为新路径（`lorvix config set default_lib <新路径>`）");
    for (const auto& w : outcome.warnings) console::out_line(fmt::format("警告：{}", w));
  }
  // The index is closed at once: the next open of the library uses it.
  if (auto built = scan_cmds::build_index(outcome.native_path); !built)
    console::err_line(fmt::format(
        "警告：迁移后重建索引失败（不影响已完成的库迁移；如果重新打开该库仍然报错，删除 `{}/.index/lib.db` 后重新扫描）：{}",
        show(outcome.native_path), built.error()));
}

int run(std::span<const std::string> args) {
  // The flag is looked for before the arguments are checked, so `--force --json` already reports
  // the unknown --force as JSON.
  const bool json = std::ranges::find(args, std::string_view("--json")) != args.end();
  std::optional<std::string> path;
  for (const auto& arg : args) {
    if (arg == "--json") continue;
    if (arg.starts_with("--")) {
      fail(json, fmt::format("未知参数：{}", arg));
      return 1;
    }
    if (path) {
      fail(json, fmt::format("只能指定一个库路径，收到多个：{}", arg));
      return 1;
    }
    path = arg;
  }
  if (!path) {
    fail(json, kUsage);
    return 1;
  }

  // A run cut off between its two renames is undone first; a busy lock is
  // left for the migration below to report.
  if (library_migrate::find_interrupted(*path)) {
    auto lock = library_migrate::MigrationLock::try_acquire(*path);
    if (!lock) {
      fail(json, lock.error().text());
      return 1;
    }
    if (*lock) {
      if (auto restored = library_migrate::restore_interrupted(*path); !restored) {
        fail(json, restored.error().text());
        return 1;
      }
    }
  }

  std::error_code ec;
  // canonical fails on a path that does not exist, so it has to come after the restore above,
  // which can bring the folder back.
  const fs::path root = fs::canonical(*path, ec);
  if (ec) {
    fail(json, fmt::format("目录不存在或无法访问：{}{}", *path, save::IoError::from_code(ec).parenthesized()));
    return 1;
  }
  // A library that cannot be read is not an error here; it goes on to migrate_and_swap, which
  // reports the reason.
  if (auto meta = library::read_library(root); meta && meta->schema != "0.1") return report_not_needed(json, root);

  auto outcome = library_migrate::migrate_and_swap(root);
  if (std::holds_alternative<library_migrate::NotNeeded>(outcome)) return report_not_needed(json, root);
  if (auto* failed = std::get_if<library_migrate::Failed>(&outcome)) return report_failure(json, failed->error);
  print_migrated(std::get<library_migrate::Migrated>(outcome), json);
  return 0;
}

}  // namespace lorvix::cmd_migrate_library
