// Document hashes and checkpoint files on real temporary libraries.
#include "app/ocr/checkpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/blake3.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::checkpoint {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// As long as a real hash, but the functions under test use it only as a file name and compare it
// with no bytes.
const std::string kHash(64, 'a');

TEST(SourceHash, IsBlake3HexOfTheBytes) {
  // The literal pins algorithm, length and lower case without help from blake3::hex, which the
  // next line takes as its reference.
  EXPECT_EQ(source_hash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(source_hash("%PDF-1.7"), blake3::hex("%PDF-1.7"));
}

TEST(SourceCheckpoint, UtcText) {
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(1714550950), "2024-05-01T08:09:10Z");
  // A leap day in a century year: 951782400 is exactly 11016 days of 86400 seconds, so the time
  // part is zero.
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
  // The last second whose year has four digits; the width in the format is a minimum, so a later
  // year would lengthen the text.
  EXPECT_EQ(utc_text(253402300799), "9999-12-31T23:59:59Z");
}

TEST(SourceCheckpoint, SavesPrettyBytesAndLoadsThemBack) {
  TempDir lib;
  const ImageExactCache rec{kHash, "/scans/第一章.pdf", 1, "2024-05-01T08:09:10Z"};
  ASSERT_TRUE(save_source_cache(lib.path(), rec));
  EXPECT_EQ(cache_path(lib.path(), kHash), lib / ".index" / "ocr-source-cache" / (kHash + ".json"));
  // Pins the exact bytes: two-space indent, the key order of save_source_cache, the path as raw
  // UTF-8 instead of escapes, and no newline at the end.
  EXPECT_EQ(read_bytes(cache_path(lib.path(), kHash)),
            "{\n  \"fingerprint\": \"" + kHash +
                "\",\n  \"result_ref\": \"/scans/第一章.pdf\",\n  \"pipeline_version\": 1,\n"
                "  \"created_at\": \"2024-05-01T08:09:10Z\"\n}");
  auto loaded = load_source_cache(lib.path(), kHash);
  ASSERT_TRUE(loaded) << loaded.error();
  // The outer result only says that the reading worked; the optional inside needs its own check
  // before it is dereferenced.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->result_ref, rec.result_ref);
  EXPECT_EQ((*loaded)->created_at, rec.created_at);

  // A second save replaces the first.
  ASSERT_TRUE(save_source_cache(lib.path(), ImageExactCache::make(kHash, "/other.pdf")));
  EXPECT_EQ((*load_source_cache(lib.path(), kHash))->result_ref, "/other.pdf");
  // One name in the folder shows that the second save left neither another record nor a temporary
  // file behind.
  EXPECT_THAT(test_support::names_in(lib / ".index" / "ocr-source-cache"), ::testing::ElementsAre(kHash + ".json"));
}

TEST(SourceCheckpoint, MissingFileAndOtherVersionAreAbsent) {
  TempDir lib;
  auto none = load_source_cache(lib.path(), kHash);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // All four fields are present and well typed, and the unknown `extra` is tolerated, so the empty
  // answer comes from the version check and not from the parser.
  write_bytes(cache_path(lib.path(), kHash),
              R"({"created_at":"x","pipeline_version":2,"result_ref":"r","fingerprint":"f","extra":[1]})");
  auto other = load_source_cache(lib.path(), kHash);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST(SourceCheckpoint, FileNameIsTheKey) {
  TempDir lib;
  // Blanks and a newline after the object are accepted, while the `x` in the failure cases below
  // is not.
  write_bytes(cache_path(lib.path(), kHash),
              R"({"created_at":"x","pipeline_version":1,"result_ref":"r","fingerprint":"bbbb"} )" "\n");
  auto loaded = load_source_cache(lib.path(), kHash);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->fingerprint, "bbbb");
}

TEST(SourceCheckpoint, ReadAndParseFailures) {
  struct Case {
    std::string bytes;
    std::string starts;
  };
  // The first four texts are valid UTF-8 and fail in the parser. The last one is not, so it is
  // already refused by the read step and carries that step's prefix.
  const std::vector<Case> cases = {
      {R"({"fingerprint":"f","result_ref":"r","pipeline_version":1})",
       "解析 source cache 失败：missing field `created_at`"},
      {R"({"fingerprint":"f","fingerprint":"g","result_ref":"r","pipeline_version":1,"created_at":"c"})",
       "解析 source cache 失败：duplicate field `fingerprint`"},
      {R"({"fingerprint":"f","result_ref":"r","pipeline_version":1,"created_at":"c"} x)",
       "解析 source cache 失败：trailing characters"},
      {R"({"fingerprint":"f","result_ref":"r","pipeline_version":-1,"created_at":"c"})",
       "解析 source cache 失败：invalid value: integer `-1`, expected u32"},
      {"{\"fingerprint\":\"\xff\"}", "读 source cache 失败："},
  };
  for (const auto& c : cases) {
    TempDir lib;
    write_bytes(cache_path(lib.path(), kHash), c.bytes);
    auto loaded = load_source_cache(lib.path(), kHash);
    ASSERT_FALSE(loaded) << c.bytes;
    EXPECT_THAT(loaded.error().text(), StartsWith(c.starts)) << c.bytes;
  }
}

TEST(SourceCheckpoint, SaveFailuresKeepTheEarlierFile) {
  TempDir lib;
  // With a plain file in the folder's place the directory cannot be made, so the save stops at its
  // first step.
  write_bytes(lib / ".index" / "ocr-source-cache", "a file where the folder belongs");
  auto saved = save_source_cache(lib.path(), ImageExactCache::make(kHash, "r"));
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), StartsWith("建 cache 目录失败："));

  TempDir lib2;
  ASSERT_TRUE(save_source_cache(lib2.path(), ImageExactCache{kHash, "old", 1, "c"}));
  // The byte 0xFF is not valid UTF-8, so the document cannot be serialised. That happens before
  // the target is replaced, which is why "old" is still there.
  auto bad = save_source_cache(lib2.path(), ImageExactCache{kHash, "\xff", 1, "c"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("序列化 source cache 失败："));
  EXPECT_THAT(read_bytes(cache_path(lib2.path(), kHash)), HasSubstr("\"old\""));
}

}  // namespace
}  // namespace lorvix::ocr::checkpoint
