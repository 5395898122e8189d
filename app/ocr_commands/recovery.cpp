/*
 * Lists unfinished batches, works out which files of one batch can be imported again, and marks a
 * batch as dismissed. The preview starts nothing and opens the database read-only; it sorts each
 * file that is not done into the recoverable paths or the skipped files with a reason. Listing and
 * dismissing go through the ordinary store and report a database error as a failed OCR command,
 * while the preview's refusals carry a code of their own. A dismissed batch keeps its rows and
 * only leaves the listing.
 */
#include "app/ocr_commands/recovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "app/import_model/events.hpp"
#include "app/ocr/error.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/storage/media_ingest.hpp"
#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ocr::commands {

namespace {

namespace fs = std::filesystem;
using import::batch::BatchError;
using import::batch::ImportBatchFileStatus;
using import::batch::ImportBatchStore;

// Serves as the error's code and also stands at the front of some refusal texts.
constexpr std::string_view kRecoveryCode = "E-CMD-OCR-RECOVERY";

AppError recovery_error(std::string message) {
  return AppError::command(kRecoveryCode, "errors.ocr.recovery", std::move(message));
}
AppError failed(std::string text) {
  return error::to_app_error(error::OcrError::of(error::OcrError::Kind::Failed, std::move(text)));
}
// Used both when no database exists and when it has no such row, so the caller gets the same
// answer in either case.
std::string not_found(std::string_view batch_id) {
  return fmt::format("{}: 未找到导入批次 {}", kRecoveryCode, batch_id);
}

// lstat: the entry itself, links not followed; the system's text on failure.
Result<struct stat, std::string> entry_status(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return fail(std::string(std::strerror(errno)));
  return st;
}

// Resolves links in the parent directories too, and fails when the path does not exist.
Result<fs::path, std::string> canonical(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return fail(ec.message());
  return out;
}

// A POSIX path may hold bytes that are not UTF-8, which JSON text cannot carry, so those are
// replaced.
std::string display(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }

bool recoverable_extension(const fs::path& canonical_path) {
  const std::string ext = canonical_path.extension().native();
  // A size below 2 means no extension or a lone dot. Otherwise the dot is dropped and case is
  // ignored: ".PNG" is compared as "png".
  if (ext.size() < 2 || !utf8::is_valid(ext)) return false;
  const std::string lower = ascii::to_lower(std::string_view(ext).substr(1));
  return lower == "png" || lower == "jpg" || lower == "jpeg" || lower == "pdf";
}

// Not found (nullopt), a refusal text, or the database path.
Result<std::optional<fs::path>, std::string> checked_db_path(const fs::path& root) {
  // lstat reports a link as a link, where stat would follow it and the link tests below could
  // never match. The directory is examined before the file inside it.
  const fs::path dir = root / ".index";
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    // A missing entry means that no batch was ever recorded, which is an ordinary answer. Other
    // errors become a refusal text.
    if (errno == ENOENT) return std::optional<fs::path>{};
    return fail(fmt::format("读取导入批次索引目录失败：{}", std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) return fail(std::string("导入批次索引目录不能是符号链接"));
  if (!S_ISDIR(st.st_mode)) return fail(std::string("导入批次索引路径不是目录"));
  const fs::path db = dir / import::batch::kBatchDbFile;
  if (::lstat(db.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>{};
    return fail(fmt::format("读取导入批次数据库路径失败：{}", std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) return fail(std::string("导入批次数据库不能是符号链接"));
  if (!S_ISREG(st.st_mode)) return fail(std::string("导入批次数据库不是普通文件"));
  return std::optional<fs::path>(db);
}

// row_to_batch is given only the statement, so both queries use this one list and hand it the same
// columns in the same order.
constexpr std::string_view kBatchColumns =
    "batch_id, source_type, total_files, status, created_at, updated_at, dismissed_at";

// Makes two passes over the files: the first collects what is done, the second judges the rest
// against it. Tests run in a fixed order, and the first one that fails gives the reason shown.
Result<ImportBatchRecoveryPreview, std::string> preview(const fs::path& root, const std::string& batch_id) {
  auto db = TRY(checked_db_path(root));
  if (!db) return fail(not_found(batch_id));
  // Read-only, so that looking at a batch does not change its database.
  auto store = ImportBatchStore::open_read_only(*db);
  if (!store) return fail(store.error().message());
  std::optional<import::batch::ImportBatch> batch;
  {
    auto read = [&]() -> sqlite::SqlResult<void> {
      auto stmt = TRY(store->connection().prepare(fmt::format("SELECT {} FROM import_batches WHERE batch_id = ?1", kBatchColumns)));
      TRY(stmt.bind(1, batch_id));
      // Without a matching row batch stays empty, which is reported below as not found rather than
      // as a database error.
      if (TRY(stmt.step()) == sqlite::Step::row) batch = import::batch::row_to_batch(stmt);
      return {};
    };
    if (auto done = read(); !done) return fail(import::batch::db_error(done.error()).message());
  }
  if (!batch) return fail(not_found(batch_id));
  if (batch->source_type != "ocr")
    return fail(fmt::format("{}: 批次 {} 不是 OCR 来源，不能检查 OCR 恢复条件", kRecoveryCode, batch_id));
  auto files = store->files(batch_id);
  if (!files) return fail(files.error().message());

  // Filled completely before any file is judged, because a finished duplicate may stand later in
  // the list than the unfinished one.
  std::set<std::string> finished_paths;
  std::set<fs::path> finished_canonical;
  for (const auto& f : *files) {
    if (f.status != ImportBatchFileStatus::Done) continue;
    finished_paths.insert(f.file_path);
    // Resolving fails when a finished original has since been deleted. Its stored text is then all
    // there is to compare with.
    if (f.file_path.starts_with('/'))
      if (auto c = canonical(f.file_path)) finished_canonical.insert(*c);
  }

  ImportBatchRecoveryPreview out{.batch_id = batch->batch_id, .requires_explicit_start = true,
                                 .recoverable_paths = {}, .skipped_files = {}};
  std::set<fs::path> accepted;
  for (const auto& f : *files) {
    // Finished files appear in neither list; a file of any other status goes through the tests.
    if (f.status == ImportBatchFileStatus::Done) continue;
    auto skip = [&](std::string reason) { out.skipped_files.push_back({f.file_path, std::move(reason)}); };
    // A relative path would be resolved against this process's current directory, which need not
    // be the one the batch was started from.
    if (!f.file_path.starts_with('/')) {
      skip("原始路径不是绝对路径，无法安全恢复");
      continue;
    }
    // The entry is examined before canonical(), which follows links and would hide that the stored
    // path is one.
    auto st = entry_status(f.file_path);
    if (!st) {
      skip(fmt::format("原始文件不存在或不可访问：{}", st.error()));
      continue;
    }
    if (S_ISLNK(st->st_mode)) {
      skip("原始路径是符号链接，拒绝自动重用");
      continue;
    }
    if (!S_ISREG(st->st_mode)) {
      skip("原始路径不是普通文件");
      continue;
    }
    auto real = canonical(f.file_path);
    if (!real) {
      skip(fmt::format("无法解析原始文件路径：{}", real.error()));
      continue;
    }
    // Tests the resolved path, so a link among the parent directories does not hide where the file
    // really lies.
    if (media_ingest::source_path_is_sensitive(*real)) {
      skip("原始路径位于敏感文件位置，拒绝重新导入");
      continue;
    }
    if (!recoverable_extension(*real)) {
      skip("仅支持 PNG、JPG、JPEG 或 PDF 作为 OCR 恢复输入");
      continue;
    }
    // The stored text catches an exact repeat; the resolved path catches another spelling, such as
    // /a/b/../x.png for a finished /a/x.png.
    if (finished_paths.contains(f.file_path) || finished_canonical.contains(*real)) {
      skip("同一原始文件已完成，避免重复调用 OCR 或 AI");
      continue;
    }
    // insert() reports false for a path that is already present, so the first of several equal
    // files is kept. As the last test, it records only files that passed all the others.
    if (!accepted.insert(*real).second) {
      skip("与本批未完成文件重复，避免重复调用 OCR 或 AI");
      continue;
    }
    // Recoverable files are given by their resolved path, skipped ones by the path stored in the
    // row.
    out.recoverable_paths.push_back(display(*real));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ImportBatchRecoverySkippedFile& f) {
  j = nlohmann::ordered_json::object();
  j["path"] = f.path;
  j["reason"] = f.reason;
}

void to_json(nlohmann::ordered_json& j, const ImportBatchRecoveryPreview& p) {
  j = nlohmann::ordered_json::object();
  j["batchId"] = p.batch_id;
  j["requiresExplicitStart"] = p.requires_explicit_start;
  j["recoverablePaths"] = p.recoverable_paths;
  j["skippedFiles"] = p.skipped_files;
}

// Returns the oldest batch first. One that ended as completed_with_errors also counts as
// unfinished and stays listed until it is dismissed.
Result<std::vector<import::batch::ImportBatch>, AppError> import_batch_list_unfinished(const std::string& lib_path) {
  TRY(import::library_root(lib_path));
  auto store = ImportBatchStore::open(lib_path);
  if (!store) return fail(failed(store.error().message()));
  std::vector<import::batch::ImportBatch> out;
  auto read = [&]() -> sqlite::SqlResult<void> {
    auto stmt = TRY(store->connection().prepare(fmt::format(
        "SELECT {} FROM import_batches WHERE status != 'completed' AND dismissed_at IS NULL ORDER BY created_at",
        kBatchColumns)));
    while (TRY(stmt.step()) == sqlite::Step::row) out.push_back(import::batch::row_to_batch(stmt));
    return {};
  };
  if (auto done = read(); !done) return fail(failed(import::batch::db_error(done.error()).message()));
  return out;
}

Result<ImportBatchRecoveryPreview, AppError> import_batch_recovery_preview(const std::string& lib_path,
                                                                           const std::string& batch_id) {
  TRY(import::library_root(lib_path));
  auto out = preview(lib_path, batch_id);
  // Whatever the reason, a refusal by preview() leaves here under the recovery code with its text
  // kept.
  if (!out) return fail(recovery_error(std::move(out).error()));
  return std::move(*out);
}

Result<void, AppError> import_batch_dismiss(const std::string& lib_path, const std::string& batch_id) {
  // Asks for a writable library, unlike the two commands above, because it updates a row.
  TRY(import::writable_library_root(lib_path));
  auto store = ImportBatchStore::open(lib_path);
  if (!store) return fail(failed(store.error().message()));
  auto now = jobs::current_epoch();
  if (!now) return fail(failed(now.error().message()));
  auto write = [&]() -> sqlite::SqlResult<void> {
    // ?1 is used twice, so both times are equal with two values bound. An id that matches no row
    // changes nothing and is still a success.
    auto stmt = TRY(store->connection().prepare(
        "UPDATE import_batches SET dismissed_at = ?1, updated_at = ?1 WHERE batch_id = ?2"));
    TRY(stmt.bind_all(*now, batch_id));
    return stmt.run();
  };
  if (auto done = write(); !done) return fail(failed(import::batch::db_error(done.error()).message()));
  return {};
}

}  // namespace lorvix::ocr::commands
