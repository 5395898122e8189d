// A mapped file: its bytes as written, still there after the file is
// replaced on disk and when the mapping is moved, nothing for an empty file,
// and the file layer's refusals for what is no regular file.
#include "app/base/os/mapped_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/base/os/file.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::os {
namespace {

std::string text_of(std::span<const unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(MappedFile, MapsTheBytesForItsLife) {
  test_support::TempDir dir;
  const std::string bytes = std::string(10000, 'a') + "tail";
  ASSERT_TRUE(atomic_write(dir / "tables.bin", bytes));
  auto mapped = MappedFile::open(dir / "tables.bin");
  ASSERT_TRUE(mapped) << mapped.error().message;
  EXPECT_EQ(text_of(mapped->bytes()), bytes);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapped->bytes().data()) % 4096, 0u);

  // A newer file renamed over it leaves the mapped one as it was.
  ASSERT_TRUE(atomic_write(dir / "tables.bin", "new"));
  MappedFile moved = std::move(*mapped);
  EXPECT_TRUE(mapped->bytes().empty());
  EXPECT_EQ(text_of(moved.bytes()), bytes);

  ASSERT_TRUE(atomic_write(dir / "empty.bin", ""));
  auto empty = MappedFile::open(dir / "empty.bin");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->bytes().empty());
}

TEST(MappedFile, RefusesWhatIsNoRegularFile) {
  test_support::TempDir dir;
  auto missing = MappedFile::open(dir / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory) << missing.error().message;
  EXPECT_FALSE(MappedFile::open(dir.path()));
}

}  // namespace
}  // namespace lorvix::os
