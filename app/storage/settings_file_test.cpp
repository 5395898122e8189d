// Settings files: parents created, compact bytes, failures keep the old file.
#include "app/storage/settings_file.hpp"

#include <gtest/gtest.h>

#include "app/storage/test_support.hpp"

namespace lorvix::settings_file {
namespace {

using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

TEST(PersistJson, CreatesParentsAndWritesCompactBytes) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "dev-mode.json";
  ASSERT_TRUE(persist_json(path, {{"enabled", true}}));
  EXPECT_EQ(read_bytes(path), R"({"enabled":true})");
  nlohmann::ordered_json ordered;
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
  EXPECT_FALSE(persist_json(dir / "file" / "s.json", {{"k", 1}}));  // parent is a file
  EXPECT_EQ(read_bytes(path), "old");
}

}  // namespace
}  // namespace lorvix::settings_file
