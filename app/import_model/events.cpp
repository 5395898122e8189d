/*
 * Finds the library root behind a path, appends one-line JSON records to the event log below that
 * root, and turns progress structs into JSON for the main window. The root checks hand their
 * refusal back to the caller, while the log functions return nothing and end a failure as a
 * warning. Staged candidates are first counted per source type, then each count becomes a record.
 * No state is kept between calls: each record opens and closes its own descriptor, and concurrent
 * writers rely on append mode, not on a lock.
 */
#include "app/import_model/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "app/base/os/io_error.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/commands/event_auth.hpp"
#include "app/logging/log.hpp"
#include "app/storage/library.hpp"

namespace lorvix::import {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import";

using SourceCounts = std::map<std::string, std::uint64_t, std::less<>>;  // byte order of the source type

// An empty map writes nothing, so not even the `.index` folder is made for it.
void emit_staged(const fs::path& root, const SourceCounts& counts) {
  for (const auto& [source_type, count] : counts) emit_import_event(root, "import.staged", source_type, count, "");
}

// Returns void so that a failed step can warn and leave in one `return` statement.
void warn_write(const fs::path& file, const std::string& error) {
  log::warn(kLogTarget, "[emit_import_event] 写失败：" + error, {{"file_path", file.string()}});
}

}  // namespace

fs::path lib_root_of(const fs::path& path) {
  std::error_code ec;
  // With `ec` passed, a path that is missing or cannot be examined gives false instead of
  // throwing, and so falls through to its parent.
  if (fs::is_directory(path, ec)) return path;
  fs::path parent = path.parent_path();
  return parent.empty() ? path : parent;
}

Result<fs::path, AppError> library_root(const fs::path& lib_path) {
  fs::path root = lib_root_of(lib_path);
  TRY(library::require_library_to_import(root));
  return root;
}

Result<fs::path, AppError> writable_library_root(const fs::path& lib_path) {
  fs::path root = TRY(library_root(lib_path));
  // Asked second, so a folder that is no library is refused as such before its writability
  // matters.
  TRY(library::require_writable_library(root));
  return root;
}

// emit_import_event joins the same parts itself, because it needs the folder alone first; a change
// of place has to be made in both.
fs::path event_log_path(const fs::path& root) { return root / ".index" / kEventLogFile; }

void emit_import_event(const fs::path& root, std::string_view event, std::string_view source_type,
                       std::uint64_t count, std::string_view detail) {
  const fs::path dir = root / ".index";
  std::error_code ec;
  // A folder that exists already is no error here; a plain file named `.index` is.
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn(kLogTarget, "[emit_import_event] 建目录失败：" + os::IoError::from_code(ec).message,
              {{"dir_path", dir.string()}});
    return;
  }
  // ordered_json keeps insertion order, so the order of the assignments below is the key order of
  // the line.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["count"] = count;
  record["detail"] = detail;
  record["event"] = event;
  record["source_type"] = source_type;
  record["ts"] = now_rfc3339();
  // Indent -1 keeps the record on one line and line feeds inside texts are escaped, so the only
  // raw one ends the record. Bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw.
  const std::string line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";

  const fs::path file = dir / kEventLogFile;
  // Not blocking: a FIFO put in the log's place fails instead of hanging the import.
  os::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return warn_write(file, os::IoError::from_errno(errno).message);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return warn_write(file, os::IoError::from_errno(errno).message);
  // A FIFO with a reader does open for writing, so the kind is checked on the open descriptor
  // itself.
  if (!S_ISREG(st.st_mode)) return warn_write(file, os::IoError::invalid_input("不是普通文件").message);
  // One write per line: appends of one write never interleave. A short write
  // is not continued, since the rest could land after another process's line.
  ssize_t n;
  // EINTR with -1 means that nothing was written, so trying again cannot repeat part of a line.
  do n = ::write(fd.get(), line.data(), line.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return warn_write(file, os::IoError::from_errno(errno).message);
  if (static_cast<std::size_t>(n) != line.size())
    return warn_write(file, fmt::format("只写入 {} / {} 字节", n, line.size()));
  // Some file systems report a write error only at close, which a destructor could not pass on.
  if (const int err = fd.close(); err != 0) warn_write(file, os::IoError::from_errno(err).message);
}

void emit_staged_events_grouped(const fs::path& root, std::span<const CandidateQuestion> candidates) {
  SourceCounts counts;
  for (const CandidateQuestion& c : candidates) ++counts[c.source_type];
  emit_staged(root, counts);
}

void to_json(nlohmann::ordered_json& j, const ImportProgressEvent& e) {
  j = nlohmann::ordered_json::object();
  j["sourceType"] = e.source_type;
  j["intent"] = e.intent;
  j["stage"] = e.stage;
  j["status"] = e.status;
  j["candidateCount"] = e.candidate_count;
  // Without a list the key is left out; an empty list is still written, as `[]`.
  if (e.item_ids) j["itemIds"] = *e.item_ids;
}

void to_json(nlohmann::ordered_json& j, const ImportBatchProgressEvent& e) {
  j = nlohmann::ordered_json::object();
  j["batchId"] = e.batch_id;
  j["totalFiles"] = e.total_files;
  j["fileIndex"] = e.file_index;
  j["filePath"] = e.file_path;
  j["status"] = e.status;
  // Unlike `itemIds`, a missing stage is sent as null, so the key is there in either case.
  j["stage"] = e.stage ? nlohmann::ordered_json(*e.stage) : nlohmann::ordered_json(nullptr);
}

void emit_import_progress_with_intent(const commands::AppHandle& app, std::string_view source_type,
                                      std::string_view stage, std::string_view status,
                                      std::uint64_t candidate_count, ImportIntent intent) {
  emit_import_progress(app, ImportProgressEvent{std::string(source_type), intent, std::string(stage),
                                                std::string(status), candidate_count, std::nullopt});
}

void emit_import_progress(const commands::AppHandle& app, const ImportProgressEvent& event) {
  event_auth::emit_to_main(app, kProgressEvent, event);
}

void emit_import_batch_progress(const commands::AppHandle& app, std::string_view batch_id, std::uint32_t total_files,
                                std::uint32_t file_index, std::string_view file_path, std::string_view status,
                                std::optional<std::string_view> stage) {
  event_auth::emit_to_main(app, kBatchProgressEvent,
                           ImportBatchProgressEvent{std::string(batch_id), total_files, file_index,
                                                    std::string(file_path), std::string(status),
                                                    stage ? std::optional<std::string>(*stage) : std::nullopt});
}

}  // namespace lorvix::import
