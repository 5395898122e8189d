// The device identifier: a digest of the machine id, stable, and an error
// when no id can be read.
#include "app/auth/device_identity.hpp"

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::device_identity {
namespace {

using test_support::TempDir;
using test_support::write_bytes;
namespace fs = std::filesystem;

TEST(DeviceIdentity, DigestOfTheFirstReadableMachineId) {
  TempDir dir;
  write_bytes(dir / "etc", "0123456789abcdef0123456789abcdef\n");
  write_bytes(dir / "dbus", "ffffffffffffffffffffffffffffffff\n");
  write_bytes(dir / "empty", "\n");
  // sha256("0123456789abcdef0123456789abcdef"); the line feed is not part of the id.
  const std::string expect = "3eb1bd439947eb762998e566ccc2e099c791118b2f40579cc4f7da2b5061b7f9";
  struct Case {
    std::vector<fs::path> sources;
    fs::path used;
  };
  const Case cases[] = {
      {{dir / "etc", dir / "dbus"}, dir / "etc"},
      {{dir / "absent", dir / "dbus"}, dir / "dbus"},
      {{dir / "empty", dir / "etc"}, dir / "etc"},  // an unset id is not an id
  };
  for (const auto& c : cases) {
    auto id = stable_device_id_from(c.sources);
    ASSERT_TRUE(id) << id.error();
    auto again = stable_device_id_from(std::vector<fs::path>{c.used});
    EXPECT_EQ(*id, *again);
    if (c.used == dir / "etc") {
      EXPECT_EQ(*id, expect);
    }
  }
  EXPECT_NE(*stable_device_id_from(std::vector<fs::path>{dir / "etc"}),
            *stable_device_id_from(std::vector<fs::path>{dir / "dbus"}));
}

TEST(DeviceIdentity, NoReadableIdIsAnError) {
  TempDir dir;
  fs::create_directories(dir / "a-folder");
  auto id = stable_device_id_from(std::vector<fs::path>{dir / "absent", dir / "a-folder"});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("读取机器标识失败：")) << id.error();
}

TEST(DeviceIdentity, ThisMachine) {
  auto a = stable_device_id("/nonexistent-config");
  auto b = stable_device_id("/other");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace lorvix::device_identity
