// The support bundle written to a real ZIP and read back with libzip:
// members, order, compression, times, the manifest and repro.md bytes, the
// gathering rules (ring first, dedupe, order, the 7-day window, skipped
// files and lines), and failed exports leaving nothing behind.
#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>

#include "app/logging/test_support.hpp"
#include "app/logging_commands/commands.hpp"

namespace lorvix::logging::commands {
namespace {

using namespace logging_test;
using entry::LogEntry;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
};

// Opens with ZIP_CHECKCONS, so an archive whose headers disagree with its directory fails here
// rather than passing as readable. A failed open is recorded as a test failure and gives an empty
// list, which the callers' checks on names or sizes then reject. The deleter is zip_discard, since
// a read-only archive has no changes to write back.
std::vector<ZipMember> read_zip(const fs::path& p) {
  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err), zip_discard);
  EXPECT_TRUE(z) << "zip_open " << err;
  std::vector<ZipMember> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z.get(), 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st);
    ZipMember m{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    zip_file_t* f = zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0);
    // The buffer already has the member's uncompressed size, so a short read shows up as a wrong
    // count and not as trailing NUL bytes in the data.
    EXPECT_EQ(zip_fread(f, m.data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(m));
  }
  return out;
}

// ZIP stores DOS times without a zone and libzip converts them as local time, so the expected
// value must come from mktime and not from a UTC constant. Year 80 counts from 1900, January is
// the zeroed tm_mon, and tm_mday starts at 1. With tm_isdst at -1, mktime works out daylight
// saving itself.
std::time_t dos_epoch_local() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

LogEntry rec(std::string ts, std::string msg, json fields = json::object()) {
  return LogEntry{std::move(ts), "info", "lorvix_local_lib::t", std::move(msg), std::move(fields)};
}

// A day file and a bundle member hold the same line form, so one helper builds both the input and
// the expected bytes.
std::string line(const LogEntry& e) { return e.to_jsonl_line() + "\n"; }

// The clock is fixed at 08:15:02.250 on 15 March 2025, which sets both the manifest's time and the
// 7-day window. It must be declared before the context, whose initializer copies it. The device id
// has 16 characters so that the cut to 8 is visible.
struct Bundle : ::testing::Test {
  TempDir root;
  fs::path logs = root / "logs";
  LoggingHandle handle;
  TestClock clock{utc(2025, 3, 15, 8, 15, 2) + 250ms};
  BundleContext context{"0.7.0-594", [] { return Result<std::string>("0123abcdef456789"); }, clock};

  // The handle is filled in by hand instead of through init, so the day files present are just
  // those a test writes. With file_logging off, the export would not read them.
  void SetUp() override {
    fs::create_directories(logs);
    handle.log_dir = logs;
    handle.recent_entries = std::make_shared<sink::Ring>();
    handle.file_logging = true;
  }
  void ring(const LogEntry& e) { handle.recent_entries->entries.push_back(e); }
};

TEST_F(Bundle, GathersRingAndRecentDayFilesIntoAnOrderedZip) {
  const LogEntry r1 = rec("2025-03-15T09:00:00.000Z", "E-CMD-IO: 读失败", {{"a", 1}});
  const LogEntry r2 = rec("2025-03-14T10:00:00.000Z", "V-META");
  const LogEntry r3 = rec("2025-03-15T08:00:00.000Z", "环里的");
  ring(r1), ring(r2), ring(r3);
  const LogEntry f1 = rec("2025-03-15T08:00:00.000Z", "E- 空格");
  const LogEntry f2 = rec("2025-03-13T07:00:00.000Z", "e-lower: x");
  const LogEntry f3 = rec("2025-03-08T01:00:00.000Z", "X-E-CMD-IO");
  const LogEntry f6 = rec("2025-03-16T00:00:00.000Z", "[mod] E-CMD-X");
  const LogEntry f7 = rec("2025-03-10T00:00:00.000Z", "V-LINT\tdetail");
  // Each file that must be ignored carries this record. Its day, 9 March, appears nowhere else, so
  // reading one of those files by mistake would add an app-2025-03-09.jsonl member.
  const LogEntry skipped = rec("2025-03-09T00:00:00.000Z", "never");
  // Same ts and msg as r1 but other fields: duplicates are judged by ts and msg alone, so this
  // copy is dropped and r1 keeps its a = 1.
  LogEntry r1_copy = r1;
  r1_copy.fields = {{"a", 2}};
  // Good and bad lines share one file, because a bad line must cost only itself. An empty object,
  // a record without fields, plain text, a blank line and a cut-off last line are passed over,
  // while the line ending in CRLF is still read.
  write_bytes(logs / "app-2025-03-15.log",
              line(r1_copy) + line(f1) + "{}\n" + R"({"ts":"x","level":"info","target":"t","msg":"no fields"})" +
                  "\nnot json\n\n" + f2.to_jsonl_line() + "\r\n" + R"({"ts":"2025-03-15T)");
  write_bytes(logs / "app-2025-03-08.log", line(f3));      // 7 days back: read
  write_bytes(logs / "app-2025-03-07.log", line(skipped));  // 8 days back
  write_bytes(logs / "app-2025-03-15.1.log", line(skipped));
  write_bytes(logs / "app-2025-03-16.log", line(f6));  // a later day is read
  write_bytes(logs / "app-2025-03-10", line(f7));      // no extension
  write_bytes(logs / "other.log", line(skipped));
  write_bytes(logs / "app-2025-03-1x.log", line(skipped));
  // The first line is valid by itself, yet one bad byte makes the export pass over the whole file.
  write_bytes(logs / "app-2025-03-12.log", line(skipped) + "\xff\n");  // not UTF-8
  // A folder with a day file's name must neither be read nor make the export fail.
  fs::create_directories(logs / "app-2025-03-11.log");

  fs::path out = root / "bundle.zip";
  auto report = export_logs_bundle(out.string(), context, handle);
  ASSERT_TRUE(report) << report.error();

  // Members follow the day in each record's ts, not the file it came from. f2 lies in the file of
  // the 15th but goes to the 13th, and the 14th exists through the ring's r2 alone.
  const std::vector<std::string> days = {"app-2025-03-08.jsonl", "app-2025-03-10.jsonl", "app-2025-03-13.jsonl",
                                         "app-2025-03-14.jsonl", "app-2025-03-15.jsonl", "app-2025-03-16.jsonl"};
  auto members = read_zip(out);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  std::vector<std::string> expect_names = days;
  expect_names.push_back("manifest.json");
  expect_names.push_back("repro.md");
  ASSERT_EQ(names, expect_names);
  for (const auto& m : members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    EXPECT_EQ(m.mtime, dos_epoch_local()) << m.name;
  }
  // The first local header holds DOS time 00:00 and date 1980-01-01 (0x0021).
  std::string raw = read_bytes(out);
  // In a local header the signature (4 bytes), version, flags and method (2 each) fill the first
  // 10 bytes, so time and date take bytes 10 to 13. The expected string needs its explicit length
  // because it begins with NUL.
  ASSERT_GE(raw.size(), 14u);
  EXPECT_EQ(raw.substr(10, 4), std::string("\x00\x00\x21\x00", 4));

  EXPECT_EQ(members[0].data, line(f3));
  EXPECT_EQ(members[1].data, line(f7));
  // The CRLF of the source is gone: records are written out again with a bare newline.
  EXPECT_EQ(members[2].data, line(f2));
  EXPECT_EQ(members[3].data, line(r2));
  // Equal ts keep the ring's record before the file's; the ring's r1 beats its copy.
  EXPECT_EQ(members[4].data, line(r3) + line(f1) + line(r1));
  EXPECT_EQ(members[5].data, line(f6));

  // A code counts only at the very start of a message, in capitals, and ends at a colon or white
  // space. So "E- 空格" gives "E-" and the tab ends "V-LINT", while "e-lower", "X-E-CMD-IO" and
  // "[mod] E-CMD-X" add nothing.
  EXPECT_EQ(members[6].data, R"({
  "appVersion": "0.7.0-594",
  "deviceIdHash": "0123abcd",
  "entryCount": 8,
  "errorCountsByCode": {
    "E-": 1,
    "E-CMD-IO": 1,
    "V-LINT": 1,
    "V-META": 1
  },
  "exportedAt": "2025-03-15T08:15:02.250+00:00",
  "logFiles": [
    "app-2025-03-08.jsonl",
    "app-2025-03-10.jsonl",
    "app-2025-03-13.jsonl",
    "app-2025-03-14.jsonl",
    "app-2025-03-15.jsonl",
    "app-2025-03-16.jsonl"
  ],
  "os": "linux"
})");
  EXPECT_EQ(members[7].data.size(), 293u);
  EXPECT_EQ(members[7].data,
            "# 复现报告\n\n## 问题描述\n（请填写：你遇到了什么问题？）\n\n## 复现步骤\n1. （请填写具体步骤）\n\n"
            "> 说明：本包内日志已脱敏，不包含题目内容与任何密钥。若涉及具体题目，请在问题描述中\n"
            "> 单独注明题目 id 与操作路径。\n");

  // The two eights are unrelated: three ring records and five from files make the entries, and six
  // days plus the manifest and repro.md make the files.
  EXPECT_EQ(report->entry_count, 8u);
  EXPECT_EQ(report->file_count, 8u);
  EXPECT_EQ(report->bytes, fs::file_size(out));
  EXPECT_EQ(report->out_path, out.string());
  EXPECT_EQ(names_in(root.path()), (std::vector<std::string>{"bundle.zip", "logs"}));
}

// The day file is inside the window, so its absence from the bundle is due to file_logging alone.
// A failing device id must not fail the export either.
TEST_F(Bundle, NoRecordsGiveOnlyTheManifestAndTheTemplate) {
  handle.file_logging = false;
  write_bytes(logs / "app-2025-03-15.log", line(rec("2025-03-15T01:00:00.000Z", "files are off")));
  context.device_id = [] { return Result<std::string>(fail("no machine id")); };
  fs::path out = root / "empty.zip";
  auto report = export_logs_bundle(out.string(), context, handle);
  ASSERT_TRUE(report) << report.error();
  auto members = read_zip(out);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "manifest.json");
  EXPECT_EQ(members[1].name, "repro.md");
  json manifest = json::parse(members[0].data);
  EXPECT_EQ(manifest["entryCount"], 0);
  EXPECT_EQ(manifest["logFiles"], json::array());
  EXPECT_EQ(manifest["errorCountsByCode"], json::object());
  EXPECT_EQ(manifest["deviceIdHash"], "unknown");
  EXPECT_NE(members[0].data.find(R"("errorCountsByCode": {},)"), std::string::npos) << members[0].data;
  EXPECT_EQ(report->entry_count, 0u);
  EXPECT_EQ(report->file_count, 2u);
}

// The day key is the first 10 bytes of ts. In the second record 中 takes bytes 9 to 11, so a cut at
// 10 would split it, and the whole ts becomes the key instead.
TEST_F(Bundle, DayKeysOfShortOrOddTimestamps) {
  ring(rec("2025-03-15", "ten bytes exactly"));
  ring(rec("2025-03-1中文", "byte 10 inside a character"));
  auto report = export_logs_bundle((root / "odd.zip").string(), context, handle);
  ASSERT_TRUE(report) << report.error();
  auto members = read_zip(root / "odd.zip");
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "app-2025-03-15.jsonl");
  EXPECT_EQ(members[1].name, "app-2025-03-1中文.jsonl");
}

TEST_F(Bundle, ExportingOntoAnExistingFileReplacesItWhole) {
  fs::path out = root / "bundle.zip";
  // The old content is far larger than a bundle of one record, so any of it left behind would make
  // the file size differ from the reported bytes.
  write_bytes(out, std::string(100'000, 'o'));
  ring(rec("2025-03-15T01:00:00.000Z", "m"));
  auto report = export_logs_bundle(out.string(), context, handle);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(read_zip(out).size(), 3u);
  EXPECT_EQ(fs::file_size(out), report->bytes);
}

TEST_F(Bundle, AFailedExportLeavesTheDestinationAndNoTemporaryFile) {
  ring(rec("2025-03-15T01:00:00.000Z", "m"));
  {
    SCOPED_TRACE("missing folder");
    auto r = export_logs_bundle((root / "missing/b.zip").string(), context, handle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "E-CMD-EXPORTLOGS: 创建导出临时文件失败：No such file or directory（系统错误 2）");
    EXPECT_FALSE(fs::exists(root / "missing"));
  }
  {
    SCOPED_TRACE("rename refused: the destination is a folder with something in it");
    // A file cannot be renamed onto a folder, so this export gets as far as the last step, when
    // the temporary sibling already exists and has to be removed again.
    fs::path dest = root / "out/taken";
    write_bytes(dest / "keep.txt", "kept");
    auto r = export_logs_bundle(dest.string(), context, handle);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("E-CMD-EXPORTLOGS: 导出文件落位失败：")) << r.error();
    EXPECT_EQ(names_in(root / "out"), std::vector<std::string>{"taken"});
    EXPECT_EQ(read_bytes(dest / "keep.txt"), "kept");
  }
}

TEST_F(Bundle, ThroughTheCommandTable) {
  lorvix::commands::StateRegistry states;
  lorvix::commands::AppHandle app{states, nullptr};
  lorvix::commands::Registry registry;
  register_logging_commands(registry);
  fs::path out = root / "via-table.zip";
  // No LoggingHandle is managed yet, so the call fails while its arguments are being resolved,
  // before an export starts.
  auto missing = registry.invoke("export_logs_bundle", json{{"path", out.string()}}, app);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text()->find("state not managed"), std::string::npos);

  ring(rec("2025-03-15T01:00:00.000Z", "m"));
  auto shared = std::make_shared<LoggingHandle>();
  shared->log_dir = logs;
  shared->recent_entries = handle.recent_entries;
  shared->file_logging = true;
  states.manage(shared);
  // The command runs on the real clock and the real device id. The record from 2025 still counts
  // because ring records are not held to the 7-day window, and one day member, the manifest and
  // repro.md make three files.
  auto reply = registry.invoke("export_logs_bundle", json{{"path", out.string()}}, app);
  ASSERT_TRUE(reply) << reply.error().payload().dump();
  EXPECT_EQ(reply->dump(), fmt::format(R"({{"entry_count":1,"file_count":3,"bytes":{},"out_path":"{}"}})",
                                       fs::file_size(out), out.string()));
  auto failed = registry.invoke("export_logs_bundle", json{{"path", (root / "nope/x.zip").string()}}, app);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().payload().get<std::string>().starts_with("E-CMD-EXPORTLOGS: ")) ;
}

}  // namespace
}  // namespace lorvix::logging::commands
