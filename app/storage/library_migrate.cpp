// The library layout migration: names beside the library, the lock, recovery
// of interrupted runs, validation and the swap with its roll-back.
#include "app/storage/library_migrate.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/lint_files.hpp"
#include "app/storage/save.hpp"
#include "core/base/utf8.hpp"
#include "core/lint.hpp"
#include "core/ulid.hpp"

namespace lorvix::library_migrate {

namespace {

constexpr std::string_view kLogTarget = "lorvix::library_migrate";
constexpr std::string_view kBackupPart = ".v0.1-backup-";
constexpr std::string_view kTmpPart = ".migrating-";

std::string show(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }
std::string os_text(std::error_code ec) { return save::IoError::from_code(ec).message; }
using library::Error;
using library::LibResult;

Error failed(std::string detail) { return Error{{}, Error::Code::migrate_failed, std::move(detail)}; }
Error rollback_failed(std::string detail) { return Error{{}, Error::Code::migrate_rollback_failed, std::move(detail)}; }

bool exists_no_error(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A UUID in its hyphenated, plain, braced or URN text form.
bool is_uuid(std::string_view s) {
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return is_hex(s);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The process-wide set of lock paths held by a MigrationLock of this process.
std::mutex registry_mutex;
std::set<fs::path> lock_registry;  // guarded by registry_mutex

void unregister(const fs::path& p) {
  std::lock_guard lock(registry_mutex);
  lock_registry.erase(p);
}

}  // namespace

std::string make_token() { return fmt::format("{}-{}", os::now_secs(), library::new_uuid_v4()); }

bool is_token(std::string_view token) {
  auto dash = token.find('-');
  if (dash == std::string_view::npos) return false;
  return parse_u64(token.substr(0, dash)).has_value() && is_uuid(token.substr(dash + 1));
}

std::uint64_t token_epoch(std::string_view token) {
  auto dash = token.find('-');
  if (dash == std::string_view::npos) return 0;
  return parse_u64(token.substr(0, dash)).value_or(0);
}

LibResult<std::pair<fs::path, std::string>> parent_and_stem(const fs::path& path) {
  if (path.empty() || path == path.root_path()) return fail(Error::io("库路径没有父目录"));
  fs::path name = path.filename();
  fs::path parent = path.parent_path();
  if (name.empty()) {  // "lib/": the name is that of the folder before the slash
    name = parent.filename();
    parent = parent.parent_path();
  }
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !utf8::is_valid(text)) return fail(Error::io("库路径文件名非法 UTF-8"));
  if (parent.empty() && path.is_absolute()) return fail(Error::io("库路径没有父目录"));
  return std::pair{parent, text};
}

LibResult<fs::path> native_path_for(const fs::path& path) {
  auto [parent, stem] = TRY(parent_and_stem(path));
  if (stem.ends_with(".library")) return parent / stem;
  return parent / (stem + ".library");
}

LibResult<fs::path> migrating_tmp_path_for(const fs::path& path, std::string_view token) {
  auto [parent, stem] = TRY(parent_and_stem(path));
  return parent / fmt::format("{}{}{}", stem, kTmpPart, token);
}

LibResult<fs::path> backup_path_for(const fs::path& path, std::string_view token) {
  auto [parent, stem] = TRY(parent_and_stem(path));
  return parent / fmt::format("{}{}{}", stem, kBackupPart, token);
}

LibResult<Siblings> scan_siblings(const fs::path& path) {
  auto [parent, stem] = TRY(parent_and_stem(path));
  const std::string backup_prefix = stem + std::string(kBackupPart);
  const std::string tmp_prefix = stem + std::string(kTmpPart);
  std::error_code ec;
  fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec);
  if (ec) return fail(Error::io(os_text(ec)));
  Siblings out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = utf8::to_valid_lossy(it->path().filename().native());
    for (auto [prefix, list] : {std::pair{&backup_prefix, &out.backups}, std::pair{&tmp_prefix, &out.tmps}}) {
      if (!name.starts_with(*prefix)) continue;
      std::string token = name.substr(prefix->size());
      if (is_token(token)) list->push_back({std::move(token), parent / it->path().filename()});
    }
  }
  return out;
}

std::optional<fs::path> find_interrupted(const fs::path& path) {
  if (exists_no_error(path)) return std::nullopt;
  auto native = native_path_for(path);
  if (!native || exists_no_error(*native)) return std::nullopt;
  auto siblings = scan_siblings(path);
  if (!siblings) return std::nullopt;
  std::optional<fs::path> best;
  std::uint64_t best_epoch = 0;
  for (const Sibling& b : siblings->backups) {
    bool paired = std::any_of(siblings->tmps.begin(), siblings->tmps.end(),
                              [&](const Sibling& t) { return t.token == b.token; });
    if (!paired) continue;
    auto meta = library::read_library(b.path);
    if (!meta || meta->schema != "0.1") continue;
    std::uint64_t epoch = token_epoch(b.token);
    if (!best || epoch >= best_epoch) {
      best = b.path;
      best_epoch = epoch;
    }
  }
  return best;
}

LibResult<bool> restore_interrupted(const fs::path& path) {
  auto backup = find_interrupted(path);
  if (!backup) return false;
  std::error_code ec;
  fs::rename(*backup, path, ec);
  if (ec)
    return fail(rollback_failed(
        fmt::format("检测到上次迁移中断，但把备份 {} 恢复为原库失败：{}", show(*backup), os_text(ec))));
  sweep_stale_tmps(path);
  return true;
}

void sweep_stale_tmps(const fs::path& path) {
  auto siblings = scan_siblings(path);
  if (!siblings) return;
  for (const Sibling& t : siblings->tmps) remove_quietly(t.path);
}

LibResult<std::optional<MigrationLock>> MigrationLock::try_acquire(const fs::path& path) {
  auto rules = parent_and_stem(path);
  if (!rules) return fail(failed(std::move(rules).error().detail));
  const auto& [parent, stem] = *rules;
  fs::path lock_path = parent / fmt::format(".{}.migrate.lock", stem);
  {
    std::lock_guard lock(registry_mutex);
    if (!lock_registry.insert(lock_path).second) return std::optional<MigrationLock>{};
  }
  auto tried = process_lock::try_lock_file(lock_path);
  if (!tried) {
    unregister(lock_path);
    return fail(failed(fmt::format("获取迁移锁 {} 失败：{}", show(lock_path), tried.error())));
  }
  switch (tried->state) {
    case process_lock::LockState::acquired:
      return std::optional<MigrationLock>(MigrationLock(std::move(lock_path), std::move(tried->lock)));
    case process_lock::LockState::busy:
      unregister(lock_path);
      return std::optional<MigrationLock>{};
    case process_lock::LockState::unsupported:
      break;
  }
  log::warn(kLogTarget, fmt::format("文件系统不支持迁移锁，降级为仅进程内互斥，跨进程并发迁移不再互斥：{}",
                                    tried->unsupported_error));
  return std::optional<MigrationLock>(MigrationLock(std::move(lock_path), std::nullopt));
}

MigrationLock::MigrationLock(MigrationLock&& other) noexcept
    : lock_path_(std::exchange(other.lock_path_, {})), file_lock_(std::exchange(other.file_lock_, std::nullopt)) {}

MigrationLock::~MigrationLock() {
  if (lock_path_.empty()) return;
  unregister(lock_path_);
  file_lock_.reset();
}

LibResult<> build_folders_json(const fs::path& target, const std::vector<migrate_library::MigratedQuestion>& migrated) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& q : migrated)
    if (q.subject) groups[*q.subject].push_back(q.id);
  if (groups.empty()) return {};
  folders::FolderTree tree{.schema = "0.2", .modification_time = folders::now_rfc3339(), .folders = {}};
  for (auto& [subject, ids] : groups)
    tree.folders.push_back(
        {.id = ulid::issue(false), .name = subject, .description = "", .tags = {}, .items = std::move(ids), .children = {}});
  return folders::write_folders(target, tree);
}

LibResult<> write_native_marker(const fs::path& target, const library::LibraryMeta& old_meta) {
  library::LibraryMeta meta = old_meta;
  meta.schema = "0.2";
  auto bytes = library::render_marker(meta);
  if (!bytes) return fail(std::move(bytes).error().context("序列化 .lorvixlib 失败："));
  auto written = save::atomic_write(target / library::kMarkerName, *bytes);
  if (!written) return fail(Error::io(fmt::format("写 .lorvixlib 失败：{}", written.error().message)));
  return {};
}

void collect_lrq_files(const fs::path& folder, std::vector<fs::path>& out, int depth) {
  if (depth > migrate_library::kMaxDepth) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (it->is_directory(entry_ec)) {
      if (!migrate_library::is_skipped_dir_name(name)) collect_lrq_files(it->path(), out, depth + 1);
    } else if (migrate_library::is_source_name(name)) {
      out.push_back(it->path());
    }
  }
}

LibResult<std::vector<std::string>> validate_migrated_library(const fs::path& target, std::uint64_t expected,
                                                           const std::vector<std::string>& conversion_warnings) {
  if (expected == 0 && !conversion_warnings.empty())
    return fail(failed(fmt::format(
        "迁移后题目数为 0，但迁移过程中产生了 {} 条警告（可能是符号链接/嵌套过深/META锚点缺失导致题目被跳过）——为避免静默丢失整库内容，拒绝迁移。警告详情：{}",
        conversion_warnings.size(), fmt::join(conversion_warnings, "；"))));
  std::vector<fs::path> files;
  collect_lrq_files(target / "items", files, 0);
  if (files.size() < expected)
    return fail(failed(fmt::format("迁移后题目数对不上——预期 {} 道，实际只找到 {} 道，可能有题目在迁移过程中丢失",
                                   expected, files.size())));

  lint::IdRegistry ids;
  std::vector<std::string> warnings;
  for (const fs::path& file : files) {
    auto text = os::read_text(file);
    if (!text) return fail(failed(fmt::format("校验读取失败 {}：{}", show(file), text.error().message)));
    fs::path rel = file.lexically_relative(target);
    const std::string shown = rel.empty() || *rel.begin() == ".." ? show(file) : show(rel);
    auto outcome = lint::lint_with_flag(show(file), *text, ids, &lint_files::on_disk(), false);
    for (const Finding& f : outcome.findings) {
      if (f.severity != FindingSeverity::Error) continue;
      const std::string label = f.kind ? fmt::format("{}/{}", f.code, *f.kind) : std::string(f.code);
      const bool blocking = f.code == "V-META" || f.code == "V-SCHEMA" ||
                            (f.code == "V-ID" && !(f.kind && (*f.kind == "len" || *f.kind == "charset" ||
                                                              *f.kind == "reserved")));
      if (blocking)
        return fail(failed(fmt::format("迁移后校验失败 {}:{} [{}] {}", shown, f.line, label, f.message)));
      warnings.push_back(fmt::format("内容质量警告（不阻塞迁移）{}:{} [{}] {}", shown, f.line, label, f.message));
    }
  }
  return warnings;
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

MigrationOutcome migrate_and_swap(const fs::path& path, const Rename& rename) {
  if (auto meta = library::read_library(path); meta && meta->schema != "0.1") return NotNeeded{};
  if (!exists_no_error(path) && !find_interrupted(path)) {
    auto meta = library::read_library(path);
    if (!meta) return Failed{std::move(meta).error()};
    return NotNeeded{};
  }

  auto acquired = MigrationLock::try_acquire(path);
  if (!acquired) return Failed{std::move(acquired).error()};
  if (!*acquired) return Failed{failed(std::string(kBusyDetail))};
  const MigrationLock held = std::move(**acquired);  // released on every way out

  if (auto restored = restore_interrupted(path); !restored) return Failed{std::move(restored).error()};
  sweep_stale_tmps(path);
  auto meta = library::read_library(path);
  if (!meta) return Failed{std::move(meta).error()};
  if (meta->schema != "0.1") return NotNeeded{};

  const std::string token = make_token();
  auto tmp = migrating_tmp_path_for(path, token);
  if (!tmp) return Failed{std::move(tmp).error()};
  std::error_code ec;
  fs::create_directories(*tmp, ec);
  if (ec) return Failed{failed(fmt::format("创建迁移临时目录失败：{}", os_text(ec)))};

  auto report = migrate_library::migrate_library(path, *tmp);
  if (!report) {
    remove_quietly(*tmp);
    return Failed{failed(fmt::format("迁移失败：{}", report.error().text()))};
  }
  if (auto r = build_folders_json(*tmp, report->migrated); !r) {
    remove_quietly(*tmp);
    return Failed{failed(fmt::format("生成 folders.json 失败：{}", r.error().text()))};
  }
  if (auto r = write_native_marker(*tmp, *meta); !r) {
    remove_quietly(*tmp);
    return Failed{failed(fmt::format("写 .lorvixlib 失败：{}", r.error().text()))};
  }
  const std::uint64_t questions = report->migrated.size() + report->preserved.size();
  auto checked = validate_migrated_library(*tmp, questions, report->warnings);
  if (!checked) {
    remove_quietly(*tmp);
    return Failed{std::move(checked).error()};
  }

  auto backup = backup_path_for(path, token);
  if (!backup) return Failed{std::move(backup).error()};
  auto native = native_path_for(path);
  if (!native) return Failed{std::move(native).error()};

  if (auto e = rename(path, *backup)) {
    remove_quietly(*tmp);
    return Failed{failed(fmt::format("原库改名备份失败：{}", os_text(e)))};
  }
  if (auto e1 = rename(*tmp, *native)) {
    if (auto e2 = rename(*backup, path)) {
      return Failed{rollback_failed(fmt::format(
          "新库换入失败{}，回滚也失败{}；库内容现位于备份目录 {}，迁移好的新库仍留在临时目录 {}，需人工恢复",
          save::IoError::from_code(e1).parenthesized(), save::IoError::from_code(e2).parenthesized(), show(*backup),
          show(*tmp)))};
    }
    remove_quietly(*tmp);
    return Failed{failed(fmt::format("新库换入失败，已回滚：{}", os_text(e1)))};
  }

  std::vector<std::string> warnings = std::move(report->warnings);
  warnings.insert(warnings.end(), std::make_move_iterator(checked->begin()), std::make_move_iterator(checked->end()));
  return Migrated{.native_path = *native, .backup_path = *backup, .questions = questions, .warnings = std::move(warnings)};
}

}  // namespace lorvix::library_migrate
