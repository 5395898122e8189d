// The ZIP layer against real archives: what the writer puts into the headers
// (read back by Python's zipfile, an independent reader), repeated names, a
// file entry that vanished before the archive was finished, and the reader's
// refusal of entries that inflate beyond what the central directory declares.
#include "app/base/zipfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/scratch.hpp"
#include "tests/support/python_zip.hpp"

namespace lorvix::zipfile {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

int create_rw(const fs::path& p) { return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }

using testing::python_zip_entries;

TEST(ZipWriter, EntriesCarryTheFixedPropertiesInOrder) {
  TempDir dir;
  write_bytes(dir / "pic.bin", std::string("\x89PNG\r\n\x1a\n", 8));
  const fs::path out = dir / "a.zip";
  const int fd = create_rw(out);
  ASSERT_GE(fd, 0);
  {
    auto w = Writer::over_fd(fd);
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->add_bytes("items/a.q/source.lrq", "题目"));
    ASSERT_TRUE(w->add_file("items/a.q/assets/pic.bin", dir / "pic.bin", 8, [](auto e) { return std::string(e); }));
    // One random byte does not deflate smaller; the method must stay Deflate.
    ASSERT_TRUE(w->add_bytes("z", std::string("\xA7", 1)));
    auto dup = w->add_bytes("z", "again");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().stage, Writer::AddError::Stage::Entry);
    ASSERT_TRUE(w->finish());
  }
  ::close(fd);
  auto entries = python_zip_entries(out);
  ASSERT_EQ(entries.size(), 3u);
  const std::vector<std::string> names = {"items/a.q/source.lrq", "items/a.q/assets/pic.bin", "z"};
  const std::vector<std::string> data = {"e9a298e79bae", "89504e470d0a1a0a", "a7"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const auto& e = entries[i];
    EXPECT_EQ(e[0], names[i]);
    EXPECT_EQ(e[1], 8);  // Deflate
    EXPECT_EQ(e[2], nlohmann::json::array({1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e[3], 0100644);
    EXPECT_EQ(e[4], 3);  // Unix
    EXPECT_EQ(e[5].get<int>() & 0x8, 0);  // sizes in the local header, no data descriptor
    EXPECT_EQ(e[6], 0);                   // no extra field: no ZIP64
    EXPECT_EQ(e[7], data[i]);
  }
}

TEST(ZipWriter, FileEntryThatCannotBeReadReportsTheCallersText) {
  TempDir dir;
  write_bytes(dir / "gone.bin", "xyz");
  const int fd = create_rw(dir / "b.zip");
  ASSERT_GE(fd, 0);
  auto w = Writer::over_fd(fd);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add_bytes("first", "1"));
  ASSERT_TRUE(w->add_file("gone", dir / "gone.bin", 3, [](std::string_view e) { return "读 gone 失败：" + std::string(e); }));
  fs::remove(dir / "gone.bin");
  auto done = w->finish();
  ::close(fd);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().from_entry);
  EXPECT_TRUE(done.error().message.starts_with("读 gone 失败：No such file or directory")) << done.error().message;
}

// Writes one Deflate entry of `size` zero bytes and returns the archive bytes.
std::string archive_with(const TempDir& dir, std::string_view name, std::size_t size) {
  const fs::path p = dir / "tmp.zip";
  fs::remove(p);
  const int fd = create_rw(p);
  auto w = Writer::over_fd(fd);
  EXPECT_TRUE(w && w->add_bytes(name, std::string(size, '\0')) && w->finish());
  ::close(fd);
  return read_bytes(p);
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

Reader open_reader(const fs::path& p) {
  auto r = Reader::from_fd(os::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_TRUE(r) << r.error();
  return std::move(*r);
}

Result<std::string, ReadError> read_all(EntryStream& s) {
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t n = TRY(s.read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

TEST(ZipReader, DeclaredSizesAndTheirChecks) {
  TempDir dir;
  std::string bytes = archive_with(dir, "big", 100000);
  const std::size_t cd = bytes.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);

  write_bytes(dir / "honest.zip", bytes);
  {
    Reader r = open_reader(dir / "honest.zip");
    ASSERT_EQ(r.entry_count(), 1u);
    auto info = r.entry(0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "big");
    EXPECT_EQ(info->size, 100000u);
    EXPECT_GT(info->compressed_size, 0u);
    EXPECT_LT(info->compressed_size, 1000u);
    auto s = r.open(0);
    ASSERT_TRUE(s);
    auto all = read_all(*s);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 100000u);
  }

  // Both headers claim 10 bytes: the reader stops before handing out more.
  std::string lying = bytes;
  put_u32(lying, 22, 10);
  put_u32(lying, cd + 24, 10);
  write_bytes(dir / "lying.zip", lying);
  {
    Reader r = open_reader(dir / "lying.zip");
    EXPECT_EQ(r.entry(0)->size, 10u);
    auto s = r.open(0);
    ASSERT_TRUE(s);
    auto all = read_all(*s);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, ReadError::Kind::Oversize);
  }

  // A wrong checksum fails at the end of the data.
  std::string bad_crc = bytes;
  put_u32(bad_crc, 14, 0x12345678);
  put_u32(bad_crc, cd + 16, 0x12345678);
  write_bytes(dir / "crc.zip", bad_crc);
  {
    Reader r = open_reader(dir / "crc.zip");
    auto s = r.open(0);
    ASSERT_TRUE(s);
    auto all = read_all(*s);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, ReadError::Kind::Other);
  }
}

TEST(ZipReader, NotAnArchive) {
  TempDir dir;
  write_bytes(dir / "x.zip", "hello");
  auto r = Reader::from_fd(os::UniqueFd(::open((dir / "x.zip").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a zip archive");
}

TEST(ZipNames, Cp437WhenNotUtf8) {
  EXPECT_EQ(decode_name("plain/名字"), "plain/名字");
  EXPECT_EQ(decode_name("\x80\x81\xE1\xFF"), "Çüß\u00A0");
}

}  // namespace
}  // namespace lorvix::zipfile
