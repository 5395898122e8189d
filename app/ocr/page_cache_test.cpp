// Page-cache entries on real temporary libraries: the published bytes, every
// refusal on store and load, and entries that are never overwritten.
#include "app/ocr/page_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::ocr::page_cache {
namespace {

using recognize::ExtractedImage;
using recognize::OcrPage;
using recognize::OcrResult;
using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Builds a result that passes the coverage check: content indices count from 0 and page numbers
// from 1, so result(2) has indices 0, 1 and pages 1, 2. Tests then spoil one field of it. Its
// provider must equal the one given to store_complete, or the store is refused.
OcrResult result(std::uint32_t pages, std::size_t images = 0) {
  OcrResult r;
  r.provider_ident = "mineru_saas";
  r.source_page_count = pages;
  for (std::uint32_t i = 0; i < pages; ++i) {
    r.content_page_indices.push_back(i);
    r.pages.push_back(OcrPage{i + 1, "第" + std::to_string(i + 1) + "页"});
  }
  // The explicit length 5 keeps the NUL byte, which a plain C string would end at. The index
  // behind it makes each image's bytes differ, so a mixed-up file would show.
  for (std::size_t i = 0; i < images; ++i)
    r.images.push_back(ExtractedImage{"auto/images/" + std::to_string(i) + ".png", std::to_string(i) + ".png",
                                      std::string("\x89PNG\0", 5) + std::to_string(i)});
  return r;
}

fs::path manifest(const TempDir& lib, std::string_view job) { return job_dir(lib.path(), job) / "manifest.json"; }

// Thirteen images give the last one a two-digit index. Sorted as text, "10.png" comes before
// "2.png", so an order by name would put another image at position 12 and fail the checks on it.
TEST(OcrPageCache, StoresManifestAndImagesAndLoadsThemBack) {
  TempDir lib;
  ASSERT_TRUE(store_complete(lib.path(), "job1", "h", "mineru_saas", result(2, 13)));
  const std::string text = read_bytes(manifest(lib, "job1"));
  // The exact bytes matter here, so a space or a swapped key fails. A prefix is enough because
  // only the first image entry is spelled out.
  EXPECT_THAT(text, StartsWith(R"({"schema":1,"documentHash":"h","providerIdent":"mineru_saas","sourcePageCount":2,)"
                               R"("contentPageIndices":[0,1],"pages":[{"pageNum":1,"text":"第1页"},{"pageNum":2,"text":"第2页"}],)"
                               R"("images":[{"sourcePath":"auto/images/0.png","name":"0.png","fileName":"000000.bin"},)"));
  // File names come from the image's position, padded to six digits, not from its own name:
  // position 12 is 000012.bin.
  EXPECT_EQ(read_bytes(job_dir(lib.path(), "job1") / "images" / "000012.bin"), std::string("\x89PNG\0", 5) + "12");
  // Only the published folder: the temporary one is gone.
  EXPECT_THAT(names_in(lib / ".index" / "ocr-page-cache"), ElementsAre("job1"));

  auto loaded = load_complete(lib.path(), "job1", "h", "mineru_saas", 2);
  ASSERT_TRUE(loaded) << loaded.error();
  // The outer result tells failure, the inner optional tells absence; both must hold before the
  // document is read.
  ASSERT_TRUE(*loaded);
  // Only the pages are compared, so a result without images serves as the expected value.
  EXPECT_EQ((*loaded)->pages, result(2).pages);
  ASSERT_EQ((*loaded)->images.size(), 13u);
  EXPECT_EQ((*loaded)->images[12].source_path, "auto/images/12.png");
  EXPECT_EQ((*loaded)->images[12].name, "12.png");
  EXPECT_EQ((*loaded)->images[12].path, job_dir(lib.path(), "job1") / "images" / "000012.bin");
}

TEST(OcrPageCache, NoImagesGivesAnEmptyFolder) {
  TempDir lib;
  ASSERT_TRUE(store_complete(lib.path(), "j", "h", "mineru_saas", result(1)));
  // The images folder is made even when nothing goes into it.
  EXPECT_TRUE(fs::is_directory(job_dir(lib.path(), "j") / "images"));
  // An empty list is written as [] rather than left out, and nothing follows the closing brace.
  EXPECT_THAT(read_bytes(manifest(lib, "j")), ::testing::EndsWith(R"("images":[]})"));
}

TEST(OcrPageCache, IdentitySegments) {
  // Joined to a folder, ".." would climb out of it and "/abs" would replace it. Each value goes
  // through the validator, the store and the load, which must all give the same error.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs"}) {
    auto v = validate_identity_segment(bad, "job_id");
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), "OCR 页缓存 job_id 非法");
    TempDir lib;
    auto stored = store_complete(lib.path(), bad, "h", "mineru_saas", result(1));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "OCR 页缓存 job_id 非法");
    auto loaded = load_complete(lib.path(), bad, "h", "mineru_saas", 1);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "OCR 页缓存 job_id 非法");
    // The identifier has to be checked before any folder is created.
    EXPECT_FALSE(fs::exists(lib / ".index"));
  }
  // Dots are refused only when they are the whole segment; within a longer name they pass, as does
  // text outside ASCII.
  for (const char* good : {"01hx", "..a", "a.", "任务"}) EXPECT_TRUE(validate_identity_segment(good, "job_id")) << good;
}

TEST(OcrPageCache, CoverageChecksInOrder) {
  struct Case {
    OcrResult r;
    std::string error;
  };
  auto no_content = result(3);
  no_content.content_page_indices.clear();
  // The count of indices is right, so only their values give the gap away: 2 stands where 1 is
  // expected.
  auto gap = result(2);
  gap.content_page_indices = {0, 2};
  // All three indices stay, so the index check passes and the two texts for three pages are what
  // fails.
  auto short_pages = result(3);
  short_pages.pages.pop_back();
  // Two pages for a count of two, but numbered 0, 1 instead of 1, 2: only the order check can
  // refuse it.
  auto from_zero = result(2);
  from_zero.pages = {{0, "a"}, {1, "b"}};
  // Empty lists cover zero pages exactly, so this needs a check of its own.
  auto zero = result(0);
  const std::vector<Case> cases = {
      {zero, "OCR 结果没有源页数，无法建立可恢复页缓存"},
      {no_content, "OCR content-list 页面覆盖不完整：期望 3 页连续覆盖，实际索引 []"},
      {gap, "OCR content-list 页面覆盖不完整：期望 2 页连续覆盖，实际索引 [0, 2]"},
      {short_pages, "OCR 页面文本槽位不完整：期望 3 页，实际 2 页"},
      {from_zero, "OCR 页面文本顺序不连续，无法建立可恢复页缓存"},
  };
  for (const auto& c : cases) {
    auto v = validate_complete_coverage(c.r);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error(), c.error);
    TempDir lib;
    // The store passes the validator's error on unchanged.
    auto stored = store_complete(lib.path(), "j", "h", "mineru_saas", c.r);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.error);
  }
}

TEST(OcrPageCache, ProviderMismatchIsRefusedBeforeAnyFolder) {
  TempDir lib;
  auto stored = store_complete(lib.path(), "j", "h", "mathpix", result(1));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "OCR 页缓存 provider 与实际识别结果不一致，拒绝写入");
  EXPECT_FALSE(fs::exists(lib / ".index"));
}

TEST(OcrPageCache, NeverOverwrites) {
  TempDir lib;
  ASSERT_TRUE(store_complete(lib.path(), "j", "h", "mineru_saas", result(1)));
  const std::string before = read_bytes(manifest(lib, "j"));
  // Another document hash does not make room for a new entry: the existing folder alone decides.
  auto again = store_complete(lib.path(), "j", "h2", "mineru_saas", result(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "OCR 页缓存已存在，拒绝覆盖：" + job_dir(lib.path(), "j").string());
  EXPECT_EQ(read_bytes(manifest(lib, "j")), before);

  // A folder without a manifest loads as absent and still blocks a store.
  fs::create_directories(job_dir(lib.path(), "empty"));
  auto absent = load_complete(lib.path(), "empty", "h", "mineru_saas", 1);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto blocked = store_complete(lib.path(), "empty", "h", "mineru_saas", result(1));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().text(), StartsWith("OCR 页缓存已存在，拒绝覆盖："));
  // The match is exact, so a temporary folder left by either refused store would fail it.
  EXPECT_THAT(names_in(lib / ".index" / "ocr-page-cache"), ElementsAre("empty", "j"));
}

TEST(OcrPageCache, AFailedFillRemovesItsTemporaryFolder) {
  TempDir lib;
  auto r = result(1, 1);
  r.pages[0].text = "\xff";  // not UTF-8: the manifest cannot be written
  auto stored = store_complete(lib.path(), "j", "h", "mineru_saas", r);
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error().text(), StartsWith("序列化 OCR 页缓存 manifest 失败："));
  EXPECT_THAT(names_in(lib / ".index" / "ocr-page-cache"), ElementsAre());
}

TEST(OcrPageCache, LoadRefusesForeignAndTamperedManifests) {
  const std::string good_pages = R"("contentPageIndices":[0,1],"pages":[{"pageNum":1,"text":"a"},{"pageNum":2,"text":"b"}])";
  auto with = [&](std::string head, std::string pages, std::string images) {
    return "{" + head + "," + pages + ",\"images\":" + images + "}";
  };
  const std::string head = R"("schema":1,"documentHash":"h","providerIdent":"p","sourcePageCount":2)";
  struct Case {
    std::string text;
    std::string error;  // a prefix
  };
  // The load below asks for "h", "p" and 2 pages. The manifest claiming 3 pages also lists only
  // two, so its error shows that the page count is compared before coverage. 4294967296 is one
  // more than a 32-bit unsigned integer holds.
  const std::vector<Case> cases = {
      {with(R"("schema":2,"documentHash":"h","providerIdent":"p","sourcePageCount":2)", good_pages, "[]"),
       "OCR 页缓存 schema 不兼容：2（期望 1）"},
      {with(R"("schema":1,"documentHash":"x","providerIdent":"p","sourcePageCount":2)", good_pages, "[]"),
       "OCR 页缓存 document_hash 不匹配，需重新 OCR"},
      {with(R"("schema":1,"documentHash":"h","providerIdent":"q","sourcePageCount":2)", good_pages, "[]"),
       "OCR 页缓存 provider 不匹配，需重新 OCR"},
      {with(R"("schema":1,"documentHash":"h","providerIdent":"p","sourcePageCount":3)", good_pages, "[]"),
       "OCR 页缓存页数不匹配：缓存 3 页，当前源文件 2 页，需重新 OCR"},
      {with(head, R"("contentPageIndices":[0,1],"pages":[{"pageNum":0,"text":"a"},{"pageNum":1,"text":"b"}])", "[]"),
       "OCR 页面文本顺序不连续，无法建立可恢复页缓存"},
      {with(head, R"("contentPageIndices":[0,2],"pages":[{"pageNum":1,"text":"a"},{"pageNum":2,"text":"b"}])", "[]"),
       "OCR content-list 页面覆盖不完整：期望 2 页连续覆盖，实际索引 [0, 2]"},
      {with(head, good_pages, R"([{"sourcePath":"s","name":"n","fileName":"../x.bin"}])"),
       "OCR 页缓存 缓存图片文件名 非法"},
      {with(head, good_pages, R"([{"sourcePath":"s","name":"../../evil.png","fileName":"000000.bin"}])"),
       "OCR 页缓存 缓存图片名称 非法"},
      {with(head, good_pages, R"([{"sourcePath":"s","fileName":"000000.bin"}])"),
       "解析 OCR 页缓存 manifest 失败：missing field `name` at line 1 column"},
      {R"({"schema":1,"schema":1})", "解析 OCR 页缓存 manifest 失败：duplicate field `schema` at line 1 column"},
      {with(R"("schema":4294967296,"documentHash":"h","providerIdent":"p","sourcePageCount":2)", good_pages, "[]"),
       "解析 OCR 页缓存 manifest 失败：invalid value: integer `4294967296`, expected u32"},
      {with(head, good_pages, "[]") + " x", "解析 OCR 页缓存 manifest 失败：trailing characters"},
  };
  for (const auto& c : cases) {
    TempDir lib;
    // Written directly, since store_complete would refuse some of these contents.
    write_bytes(manifest(lib, "j"), c.text);
    auto loaded = load_complete(lib.path(), "j", "h", "p", 2);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_THAT(loaded.error().text(), StartsWith(c.error)) << c.text;
  }

  // Unknown keys are dropped and order does not matter.
  TempDir lib;
  // The space after the last brace is accepted, unlike the " x" above.
  write_bytes(manifest(lib, "j"), R"({"images":[],"extra":{"a":[1]},"pages":[{"text":"a","pageNum":1,"x":0},{"pageNum":2,"text":"b"}],)"
                                  R"("contentPageIndices":[0,1],"sourcePageCount":2,"providerIdent":"p","documentHash":"h","schema":1} )");
  auto loaded = load_complete(lib.path(), "j", "h", "p", 2);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text());
  EXPECT_EQ((*loaded)->pages.size(), 2u);
}

}  // namespace
}  // namespace lorvix::ocr::page_cache
