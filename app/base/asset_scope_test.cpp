/*
 * Checks AssetScope against real files and links in a temporary folder, since its answers depend
 * on what the file system resolves. Requests are judged by where they end up, and the scope is
 * then widened to show that the same requests pass.
 */
#include "app/base/asset_scope.hpp"

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::asset_scope {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

TEST(AssetScope, OnlyCanonicalPathsInsideAnAllowedFolderOrFile) {
  TempDir tmp;
  write_bytes(tmp / "data/pic.png", "p");
  write_bytes(tmp / "data/deep/x.txt", "x");
  write_bytes(tmp / "outside/secret.txt", "s");
  write_bytes(tmp / "dataextra/near.txt", "n");
  write_bytes(tmp / "single/one.txt", "1");
  write_bytes(tmp / "single/two.txt", "2");
  // data/link/secret.txt resolves to outside/secret.txt, which is below no allowed folder yet.
  fs::create_directory_symlink(tmp / "outside", tmp / "data/link");

  AssetScope scope;
  ASSERT_TRUE(scope.allow(tmp / "data"));
  // Allowing a single file must not open its folder, so two.txt beside it stays refused.
  ASSERT_TRUE(scope.allow(tmp / "single/one.txt"));

  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {tmp / "data/pic.png", true},
      {tmp / "data/deep/x.txt", true},
      {tmp / "data/../outside/secret.txt", false},  // ".." spells its way out
      {tmp / "data/deep/../../outside/secret.txt", false},
      {tmp / "data/link/secret.txt", false},  // a link inside points outside
      {tmp / "dataextra/near.txt", false},    // a name that only begins like the folder
      {tmp / "single/one.txt", true},
      {tmp / "single/two.txt", false},
      {tmp / "data/missing.png", false},
      {"relative/pic.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.resolve(c.path).has_value(), c.allowed) << c.path;

  // Adding the outside folder lets the same requests through.
  ASSERT_TRUE(scope.allow(tmp / "outside"));
  EXPECT_TRUE(scope.resolve(tmp / "data/../outside/secret.txt"));
  EXPECT_TRUE(scope.resolve(tmp / "data/link/secret.txt"));
}

TEST(AssetScope, AFolderToComeIsAllowedOnceItExists) {
  TempDir tmp;
  AssetScope scope;
  // The folder is recorded while still missing; the file created below it afterwards needs no
  // second call.
  ASSERT_TRUE(scope.allow_tree(tmp / "cache/later"));
  EXPECT_FALSE(scope.allow_tree("not/absolute"));
  write_bytes(tmp / "cache/later/f.bin", "f");
  EXPECT_TRUE(scope.resolve(tmp / "cache/later/f.bin"));
}

}  // namespace
}  // namespace lorvix::asset_scope
