/*
 * Reads the import event log from front to back in chunks, cuts it into lines and parses each one
 * strictly, then returns the end of the list reversed. A line that yields no record is dropped
 * without a word, so a damaged line costs one entry and not the history. The record type is
 * converted both ways here: read_value fills it from a log line, to_json writes it with its keys
 * in a fixed order.
 */
#include "app/import_model/history.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/import_model/events.hpp"
#include "app/logging/log.hpp"

namespace lorvix::import::history {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import::history";

void take_line(std::string_view line, std::vector<ImportEventRecord>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto record = parse_line(line)) out.push_back(std::move(*record));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ImportEventRecord& r) {
  j = nlohmann::ordered_json::object();
  j["ts"] = r.ts;
  j["event"] = r.event;
  j["source_type"] = r.source_type;
  j["count"] = r.count;
  j["detail"] = r.detail;
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ImportEventRecord& out) {
  json_strict::ObjectReader r(v, "struct ImportEventRecord");
  r.accept_array()
      .required("ts", out.ts)
      .required("event", out.event)
      .required("source_type", out.source_type)
      .required("count", out.count)
      .required("detail", out.detail);
  return r.finish();
}

std::optional<ImportEventRecord> parse_line(std::string_view line) {
  // The strict reader refuses bytes that are not UTF-8, in strings too, and blank lines.
  auto record = json_strict::read<ImportEventRecord>(line);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<std::vector<ImportEventRecord>, AppError> read_history(const fs::path& root, std::optional<std::uint64_t> limit) {
  const fs::path file = event_log_path(root);
  auto fd = os::open_regular(file);
  if (!fd) {
    if (fd.error().code == std::errc::no_such_file_or_directory) return std::vector<ImportEventRecord>{};
    return fail(AppError::io(fmt::format("读 {} 失败：{}", file.string(), fd.error().message)));
  }
  std::vector<ImportEventRecord> records;
  std::string pending;  // the start of a line the last chunk did not finish
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Retrying could fail forever: the history ends with what was read.
      log::warn(kLogTarget, "[import_history] 读失败，截止于已读记录：" + os::IoError::from_errno(errno).message,
                {{"file_path", file.string()}});
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    // Chunks "ab" and "c\nd": the first leaves "ab" pending, the second completes "abc" and leaves
    // "d" pending.
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (pending.empty()) {
        // Parsed straight from buf without a copy; the record owns its strings, so the next read
        // may overwrite buf.
        take_line(chunk.substr(0, nl), records);
      } else {
        pending.append(chunk.substr(0, nl));
        take_line(pending, records);
        pending.clear();
      }
    }
    pending.append(chunk);
  }
  // The last line may lack its line feed. A record cut short does not parse and is dropped.
  if (!pending.empty()) take_line(pending, records);
  // Reversed before the cut, so the cut drops the oldest: records 1, 2, 3 with limit 2 give 3, 2.
  // A limit of 0 gives none.
  std::ranges::reverse(records);
  const std::uint64_t keep = limit.value_or(kDefaultLimit);
  if (records.size() > keep) records.resize(static_cast<std::size_t>(keep));
  return records;
}

}  // namespace lorvix::import::history
