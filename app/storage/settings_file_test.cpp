// Settings files: parents created, compact bytes, failures keep the old file.
#include "app/storage/settings_file.hpp"

#include <gtest/gtest.h>

#include "app/logging/sink.hpp"
#include "app/storage/test_support.hpp"

namespace lorvix::settings_file {
namespace {

using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

// Checks the settings round trip on real files: the exact bytes written, the old content after a
// failed write, and the log entries of a tolerant read. A small record type with its own strict
// reader stands for a real settings type, and a scoped capture collects the warnings so that their
// number and text can be compared.
TEST(PersistJson, CreatesParentsAndWritesCompactBytes) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "dev-mode.json";
  ASSERT_TRUE(persist_json(path, {{"enabled", true}}));
  EXPECT_EQ(read_bytes(path), R"({"enabled":true})");
  nlohmann::ordered_json ordered;
  // The keys go in as z, then a, and must come out that way; sorted keys would swap them.
  ordered["z"] = 1;
  ordered["a"] = "中";
  ASSERT_TRUE(persist_json(path, ordered));
  EXPECT_EQ(read_bytes(path), "{\"z\":1,\"a\":\"中\"}");
}

TEST(PersistJson, FailuresLeaveTheOldFile) {
  TempDir dir;
  const auto path = dir / "s.json";
  write_bytes(path, "old");
  auto bad = persist_json(path, std::string("\xff"));  // not UTF-8: cannot be rendered
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, std::errc::illegal_byte_sequence);
  write_bytes(dir / "file", "x");
  // The parent path names a regular file, so creating the folder fails before anything is written.
  EXPECT_FALSE(persist_json(dir / "file" / "s.json", {{"k", 1}}));  // parent is a file
  EXPECT_EQ(read_bytes(path), "old");
}

struct Flag {
  bool on = false;
};

// The strict read of Flag goes through this overload. It demands "on" and, as the test below
// shows, accepts a file with further keys.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Flag& out) {
  json_strict::ObjectReader r(v, "struct Flag");
  r.required("on", out.on);
  return r.finish();
}

TEST(ReadTolerant, MissingIsSilentUnreadableAndInvalidWarn) {
  TempDir dir;
  const auto path = dir / "flag.json";
  logging::sink::ScopedCapture capture;
  EXPECT_FALSE(read_tolerant<Flag>("flag", path));
  EXPECT_TRUE(capture.entries().empty());

  write_bytes(path, R"({"on":true,"other":1})");
  ASSERT_TRUE(read_tolerant<Flag>("flag", path));
  EXPECT_TRUE(read_tolerant<Flag>("flag", path)->on);

  struct Case {
    std::string bytes;
    std::string warning;
  };
  // The first case fails while the text is read, because its byte is not UTF-8, so it gets the
  // unreadable warning. The other two are readable text that fails in parsing and get the invalid
  // one.
  for (const Case& c : std::vector<Case>{
           {"\xff", "[flag] 读取 " + path.string() + " 失败，按默认规则降级："},
           {"{}", "[flag] " + path.string() + " 内容非法（missing field `on`"},
           {R"({"on":true} x)", "[flag] " + path.string() + " 内容非法（trailing characters"},
       }) {
    write_bytes(path, c.bytes);
    // A fresh capture for each case keeps the count at one.
    logging::sink::ScopedCapture one;
    EXPECT_FALSE(read_tolerant<Flag>("flag", path));
    ASSERT_EQ(one.entries().size(), 1u);
    EXPECT_EQ(one.entries()[0].level, "warn");
    EXPECT_TRUE(one.entries()[0].msg.starts_with(c.warning)) << one.entries()[0].msg;
  }
  write_bytes(path, "{}");
  logging::sink::ScopedCapture last;
  (void)read_tolerant<Flag>("flag", path);
  EXPECT_TRUE(last.entries()[0].msg.ends_with("），按默认规则降级"));
}

}  // namespace
}  // namespace lorvix::settings_file
