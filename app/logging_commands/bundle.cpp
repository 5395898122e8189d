// The support bundle: records gathered from the ring and the recent day
// files, written as a ZIP through a temporary sibling of the destination.
// The archive is built in memory, so the ZIP library writes no file of its
// own and a failure leaves nothing behind.
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/logging_commands/commands.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::logging::commands {
using nlohmann::json;
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRepro =
    "# 复现报告\n"
    "\n"
    "## 问题描述\n"
    "（请填写：你遇到了什么问题？）\n"
    "\n"
    "## 复现步骤\n"
    "1. （请填写具体步骤）\n"
    "\n"
    "> 说明：本包内日志已脱敏，不包含题目内容与任何密钥。若涉及具体题目，请在问题描述中\n"
    "> 单独注明题目 id 与操作路径。\n";

// The earliest time a ZIP member can carry: 1980-01-01 00:00:00.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;

std::string failure(std::string_view step, std::string_view detail) {
  return fmt::format("E-CMD-EXPORTLOGS: {}{}", step, detail);
}

// The digits at `pos`, between `min` and `max` of them.
std::optional<int> take_number(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max) {
  std::size_t start = pos;
  int value = 0;
  while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') value = value * 10 + (s[pos++] - '0');
  if (pos - start < min) return std::nullopt;
  return value;
}

// A whole "%Y-%m-%d" date: a year of up to four digits, a month and a day of
// one or two.
std::optional<std::chrono::year_month_day> parse_date(std::string_view s) {
  std::size_t pos = 0;
  auto y = take_number(s, pos, 1, 4);
  if (!y || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  auto m = take_number(s, pos, 1, 2);
  if (!m || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  auto d = take_number(s, pos, 1, 2);
  if (!d || pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                  std::chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// "app-" + date, with or without ".log"; a continuation ("app-DATE.N.log")
// has text after the date and is not read.
std::optional<std::chrono::year_month_day> day_file_date(std::string_view name) {
  if (!name.starts_with("app-")) return std::nullopt;
  std::string_view rest = name.substr(4);
  if (rest.size() >= 4 && rest.ends_with(".log")) rest.remove_suffix(4);
  return parse_date(rest);
}

void read_day_file(const fs::path& path, std::vector<entry::LogEntry>& out) {
  auto text = os::read_text(path);  // a FIFO is not waited on; bad UTF-8 skips the file
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // A line the writer is still appending simply does not read.
    if (auto e = entry::LogEntry::from_jsonl_line(line)) out.push_back(std::move(*e));
  }
}

std::string day_key(const std::string& ts) {
  if (ts.size() > 10 && (static_cast<unsigned char>(ts[10]) & 0xC0) != 0x80) return ts.substr(0, 10);
  return ts;
}

// The text before the first white space or colon, when it looks like E-… or V-….
std::optional<std::string> error_code_of(std::string_view msg) {
  std::size_t end = 0;
  while (end < msg.size()) {
    auto d = utf8::decode(msg, end);
    if (d.scalar == U':' || utf8::is_white_space(d.scalar)) break;
    end += d.length;
  }
  std::string_view token = msg.substr(0, end);
  if (token.size() >= 2 && (token.starts_with("E-") || token.starts_with("V-"))) return std::string(token);
  return std::nullopt;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 ^ std::hash<std::string>()(p.second);
  }
};

struct Destination {
  fs::path parent;
  std::string file_name;
};

// The parent and the last name of the destination, components read as the
// path rules do: "a/b/" names b in a, "a/.." names nothing.
Destination split_destination(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  bool leading = true;  // a "." counts only as the first component of a relative path
  for (std::size_t pos = 0;;) {
    std::size_t next = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, next - pos);
    if (!part.empty()) {
      if (part != "." || (leading && !absolute)) parts.push_back(part);
      leading = false;
    }
    if (next == path.size()) break;
    pos = next + 1;
  }
  Destination d;
  std::string_view last = parts.empty() ? std::string_view() : parts.back();
  if (!parts.empty() && last != "." && last != ".." && utf8::is_valid(last)) d.file_name = std::string(last);
  else d.file_name = "export-logs";
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += parts[i];
  }
  d.parent = parent.empty() ? fs::path(".") : fs::path(parent);
  return d;
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

struct Member {
  std::string name;
  std::string data;
};

// The finished archive of `members`, in that order.
Result<std::string> build_zip(const std::vector<Member>& members) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipSourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(failure("完成 zip 失败：", why));
  }
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(failure("完成 zip 失败：", why));
  }
  zip_error_fini(&error);
  zip_source_keep(buffer.get());  // the archive holds it now; it must outlive zip_close
  for (const Member& m : members) {
    zip_source_t* data = zip_source_buffer(archive.get(), m.data.data(), m.data.size(), 0);
    if (data == nullptr) return fail(failure("写 zip entry 失败：", zip_strerror(archive.get())));
    zip_int64_t index = zip_file_add(archive.get(), m.name.c_str(), data, 0);
    if (index < 0) {
      zip_source_free(data);
      return fail(failure("写 zip entry 失败：", zip_strerror(archive.get())));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive.get(), i, kDosTime, kDosDate, 0) != 0) {
      return fail(failure("写 zip entry 失败：", zip_strerror(archive.get())));
    }
  }
  if (zip_close(archive.get()) != 0) return fail(failure("完成 zip 失败：", zip_strerror(archive.get())));
  (void)archive.release();  // closed and freed by zip_close

  zip_stat_t st;
  if (zip_source_stat(buffer.get(), &st) != 0 || zip_source_open(buffer.get()) != 0) {
    return fail(failure("完成 zip 失败：", zip_error_strerror(zip_source_error(buffer.get()))));
  }
  std::string bytes;
  if (st.valid & ZIP_STAT_SIZE) bytes.reserve(st.size);
  char chunk[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (n < 0) {
      std::string why = zip_error_strerror(zip_source_error(buffer.get()));
      zip_source_close(buffer.get());
      return fail(failure("完成 zip 失败：", why));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(buffer.get());
  return bytes;
}

std::vector<Member> bundle_members(const std::vector<entry::LogEntry>& entries, const BundleContext& context) {
  std::map<std::string, std::string> days;  // ordered by key bytes
  std::vector<std::string> log_files;
  std::map<std::string, std::uint64_t> codes;
  for (const auto& e : entries) {
    std::string key = day_key(e.ts);
    std::string& day = days[key];
    day += e.to_jsonl_line();
    day += '\n';
    std::string name = "app-" + key + ".jsonl";
    if (log_files.empty() || log_files.back() != name) log_files.push_back(std::move(name));
    if (auto code = error_code_of(e.msg)) ++codes[*code];
  }
  std::vector<Member> members;
  for (auto& [key, text] : days) members.push_back(Member{"app-" + key + ".jsonl", std::move(text)});

  std::string device = "unknown";
  if (auto id = context.device_id ? context.device_id() : Result<std::string>(fail("no identifier"))) {
    device = std::string(utf8::cut_scalars(*id, 8));
  }
  std::string manifest;
  try {
    json m = json::object();  // keys in byte order
    m["appVersion"] = context.app_version;
    m["deviceIdHash"] = device;
    m["entryCount"] = entries.size();
    m["errorCountsByCode"] = json::object();
    for (const auto& [code, n] : codes) m["errorCountsByCode"][code] = n;
    m["exportedAt"] = entry::format_rfc3339_utc(context.clock());
    m["logFiles"] = log_files;
    m["os"] = "linux";
    manifest = m.dump(2);
  } catch (const std::exception&) {
    manifest.clear();  // the member is written empty
  }
  members.push_back(Member{"manifest.json", std::move(manifest)});
  members.push_back(Member{"repro.md", std::string(kRepro)});
  return members;
}

// Writes the archive to a new temporary sibling, flushed to the device, and
// renames it onto `path`; any failure removes the temporary file and leaves
// `path` as it was.
Result<LogBundleExportReport> write_log_bundle(const std::string& path, const std::vector<entry::LogEntry>& entries,
                                               const BundleContext& context) {
  Destination dest = split_destination(path);
  os::sweep_stale_tmps(dest.parent);  // what exports killed midway left
  auto file = os::AtomicFile::create_as(os::unique_tmp(dest.parent, dest.file_name), path);
  if (!file) return fail(failure("创建导出临时文件失败：", file.error().message));

  std::vector<Member> members = bundle_members(entries, context);
  auto archive = build_zip(members);
  if (!archive) return fail(std::move(archive).error());
  if (auto w = file->write(*archive); !w) return fail(failure("完成 zip 失败：", w.error().message));
  if (auto placed = file->commit(); !placed) return fail(failure("导出文件落位失败：", placed.error().message));
  return LogBundleExportReport{entries.size(), members.size(), archive->size(), utf8::to_valid_lossy(path)};
}

}  // namespace

std::vector<entry::LogEntry> collect_log_entries_from(const LoggingHandle& handle,
                                                      std::chrono::system_clock::time_point now) {
  std::vector<entry::LogEntry> chained;
  if (handle.recent_entries) {
    std::lock_guard lock(handle.recent_entries->mutex);
    chained.assign(handle.recent_entries->entries.begin(), handle.recent_entries->entries.end());
  }
  if (handle.file_logging) {
    const auto today = std::chrono::floor<std::chrono::days>(now);
    auto listing = os::list_dir(handle.log_dir);
    for (const auto& e : listing ? *listing : std::vector<os::DirEntry>{}) {
      auto date = day_file_date(utf8::to_valid_lossy(e.path.filename().native()));
      if (!date || (today - std::chrono::sys_days{*date}).count() > 7) continue;
      read_day_file(e.path, chained);
    }
  }
  // The first of equal (ts, msg) wins, so a ring record beats its copy in a file.
  std::unordered_set<std::pair<std::string, std::string>, PairHash> seen;
  std::vector<entry::LogEntry> kept;
  for (auto& e : chained) {
    if (seen.emplace(e.ts, e.msg).second) kept.push_back(std::move(e));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  return kept;
}

Result<LogBundleExportReport> export_logs_bundle(const std::string& path, const BundleContext& context,
                                                 const LoggingHandle& handle) {
  auto entries = collect_log_entries_from(handle, context.clock());
  return write_log_bundle(path, entries, context);
}

}  // namespace lorvix::logging::commands
