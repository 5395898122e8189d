// The Mathpix engine against its fake over loopback, with PDFs made here and
// rasterised by the real pdftoppm in the sandbox.
#include "app/ocr/adapters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ocr/testing/mineru_fake.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::adapters {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Kind = error::OcrError::Kind;
using ocr::testing::MathpixFake;
using ocr::testing::MathpixPage;
using recognize::OcrPage;

// The refused keys have no colon, no id, no key, or nothing at all. They share one message, while
// an absent key has its own kind and carries the engine's name.
TEST(MathpixKey, SplitsAtTheFirstColon) {
  const std::string format = "Mathpix 需要 <ID>:<KEY> 格式的凭证，请检查设置";
  for (const char* bad : {"nocolon", ":key", "id:", ""}) {
    auto k = parse_mathpix_key(std::string(bad));
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().kind, Kind::Provider);
    EXPECT_EQ(k.error().detail, format) << bad;
  }
  auto missing = parse_mathpix_key(std::nullopt);
  EXPECT_EQ(missing.error().kind, Kind::KeyMissing);
  EXPECT_EQ(missing.error().detail, "Mathpix");
  // Later colons belong to the key, and the blanks around the id are kept.
  auto k = parse_mathpix_key(std::string(" id :key:more"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->app_id, " id ");
  EXPECT_EQ(k->app_key, "key:more");
}

TEST(MathpixMediaType, ByExtension) {
  // The last three have no usable extension: no dot, a dot only at the front, and a name that is
  // not valid UTF-8. An unknown one such as .tiff is treated the same way.
  const std::pair<std::string, std::string_view> cases[] = {
      {"a.png", "image/png"},   {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.WebP", "image/webp"},
      {"scan.tiff", "image/png"}, {"noext", "image/png"}, {".jpg", "image/png"},  {"a.\xff", "image/png"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(image_media_type(name), type) << name;
}

TEST(RasterPageNumber, OnlyPdftoppmNames) {
  // The two long numbers are the largest 64-bit value and the one after it, which no longer fits.
  // "page-01.png" gives 1, so padding with zeros does not matter.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"page-1.png", 1},        {"page-01.png", 1},        {"page-+7.png", 7}, {"page-18446744073709551615.png", UINT64_MAX},
      {"page-18446744073709551616.png", {}}, {"page-.png", {}}, {"page-x.png", {}}, {"page-+.png", {}},
      {"page--1.png", {}},      {"cover.png", {}},         {"page-1.PNG", {}}, {"page-1.png.tmp", {}},
  };
  for (const auto& [name, n] : cases) EXPECT_EQ(raster_page_number(name), n) << name;
}

// Gives each test its own sources, its own fake server and its own temporary folder, so page
// folders left behind can be counted without meeting those of other processes.
class Mathpix : public ::testing::Test {
 protected:
  // TMPDIR is what the system's temporary path is read from, so rasterize_pdf creates its folders
  // inside `tmp`.
  Mathpix() : tmp_env_("TMPDIR", (tmp / "").string()) {
    test_support::write_bytes(dir / "three.pdf", ocr::testing::make_pdf(3));
    test_support::write_bytes(dir / "scan.PDF", ocr::testing::make_pdf(1));
    test_support::write_bytes(dir / "scan.pdf.png", ocr::testing::make_png(8, 6));
    test_support::write_bytes(dir / "scan.tiff", ocr::testing::make_png(3, 3));
    // A PNG whose whole name is ".pdf". It shows that such a name counts as having no extension.
    test_support::write_bytes(dir / ".pdf", ocr::testing::make_png(2, 2));
    test_support::write_bytes(dir / "broken.pdf", "%PDF-1.4\nnot a pdf at all");
  }

  // Enters through recognize::recognize, as a caller would. Without a key the fake's valid one is
  // used, so a test names a key only when the key matters.
  Result<recognize::OcrResult, error::OcrError> run(const std::string& file,
                                                    std::optional<std::pair<std::uint32_t, std::uint32_t>> range = {},
                                                    std::optional<std::string> key = {}) {
    const providers::OcrAdapter adapter{.ident = "mathpix", .base_url = fake.base(),
                                        .api_format = types::OcrApiFormat::Mathpix,
                                        .execution = types::OcrExecution::Cloud};
    return recognize::recognize(adapter, {.page_range = range, .path = dir / file}, key ? key : fake.key());
  }
  // The temporary page folders left behind.
  std::size_t leftovers() const {
    std::size_t n = 0;
    // Adds 1 for each matching name, the comparison's bool turning into a number.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.path().filename().string().starts_with("lr-ocr-");
    return n;
  }

  // The order of these members matters: `tmp` must exist before tmp_env_ points TMPDIR at it, and
  // it is removed after the variable has been restored.
  test_support::TempDir dir, tmp;
  test_support::ScopedEnv tmp_env_;
  MathpixFake fake;
};

TEST_F(Mathpix, PdfPagesRasterisedAndSentOneByOne) {
  auto r = run("three.pdf");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_THAT(r->pages, ElementsAre(OcrPage{1, "page 1"}, OcrPage{2, "page 2"}, OcrPage{3, "page 3"}));
  EXPECT_THAT(r->content_page_indices, ElementsAre(0u, 1u, 2u));
  EXPECT_EQ(r->source_page_count, 3u);
  EXPECT_EQ(r->full_text, "page 1\npage 2\npage 3\n");
  EXPECT_EQ(r->provider_ident, "mathpix");
  EXPECT_THAT(r->images, IsEmpty());
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  // 200 pt at 150 dpi.
  EXPECT_EQ(calls[0].media_type, "image/png");
  // 200 / 72 * 150 = 416.67, drawn as 417 pixels.
  EXPECT_EQ(calls[0].width, 417u);
  EXPECT_EQ(calls[0].formats, nlohmann::json({"text", "latex_simplified"}));
  EXPECT_EQ(calls[0].ocr, nlohmann::json({"math", "text"}));
  const auto req = fake.requests().at(0);
  EXPECT_EQ(req.header("app_id"), "app");
  EXPECT_EQ(req.header("app_key"), "secret");
  // Compared as text because the order of the keys is part of what is checked.
  EXPECT_TRUE(req.body.starts_with(R"({"formats":["text","latex_simplified"],"ocr":["math","text"],"src":"data:image/png;base64,iVBOR)"))
      << req.body.substr(0, 120);
  // The result holds text and no image paths, so the page folder is already gone by the time the
  // call returns.
  EXPECT_EQ(leftovers(), 0u);

  // Also starts the fake's page count again, which is why its answers below begin with "page 1".
  fake.clear();
  auto ranged = run("three.pdf", std::pair{2u, 3u});
  ASSERT_TRUE(ranged) << ranged.error().to_string();
  // The numbers 2 and 3 are the pages' places in the PDF, while the texts follow the order of the
  // requests.
  EXPECT_THAT(ranged->pages, ElementsAre(OcrPage{2, "page 1"}, OcrPage{3, "page 2"}));
  EXPECT_THAT(ranged->content_page_indices, ElementsAre(1u, 2u));
  EXPECT_EQ(ranged->source_page_count, 2u);
  EXPECT_EQ(leftovers(), 0u);
}

// Each source must lead to exactly one request, whether the page was drawn from a PDF or the image
// was sent as it is.
TEST_F(Mathpix, ImageSourcesAreOnePage) {
  const std::pair<std::string, std::string> cases[] = {
      {"scan.PDF", "image/png"},  // rasterised: a PDF by its extension in any case
      {"scan.pdf.png", "image/png"},
      {"scan.tiff", "image/png"},
      {".pdf", "image/png"},
  };
  for (const auto& [file, type] : cases) {
    fake.clear();
    auto r = run(file);
    ASSERT_TRUE(r) << file << ": " << r.error().to_string();
    EXPECT_THAT(r->pages, ElementsAre(OcrPage{1, "page 1"})) << file;
    ASSERT_EQ(fake.calls().size(), 1u) << file;
    EXPECT_EQ(fake.calls()[0].media_type, type) << file;
  }
  // The media type cannot tell the two ways apart, as both are PNG. The width can: the file is 2
  // pixels wide, while a drawn page would be far larger.
  EXPECT_EQ(fake.calls()[0].width, 2u);  // ".pdf" went as the image it is
}

TEST_F(Mathpix, PageAnswers) {
  // One answer for each page in turn: text to trim, empty text with LaTeX to fall back on, an
  // empty error that counts as none, an array instead of an object, and a text of the wrong type.
  fake.script({{.text = "  第一页  "},
               {.text = "", .latex_simplified = "\n x^2 \n"},
               {.text = "", .error = ""},
               {.raw_body = "[1, 2]"},
               {.raw_body = R"({"text": 5, "latex_simplified": " lx "})"}});
  test_support::write_bytes(dir / "five.pdf", ocr::testing::make_pdf(5));
  auto r = run("five.pdf");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_THAT(r->pages, ElementsAre(OcrPage{1, "第一页"}, OcrPage{2, "x^2"}, OcrPage{3, ""}, OcrPage{4, ""},
                                    OcrPage{5, "lx"}));
  // Pages 3 and 4 are listed with empty text but add no blank line here.
  EXPECT_EQ(r->full_text, "第一页\nx^2\nlx\n");
}

// Each case checks the kind and start of the message, how far the work got, and that no page
// folder stays behind.
TEST_F(Mathpix, Failures) {
  struct Case {
    std::string what;
    std::vector<MathpixPage> script;
    std::string file;
    std::optional<std::string> key;
    Kind kind;
    std::string detail;  // a prefix
    std::size_t calls;   // pages the fake decoded
  };
  // The call counts show where each case stops. An error on page 2 of 3 gives 2, so page 3 was not
  // sent. The cases with 0 end before the fake decodes a page, through the key, the source or
  // pdftoppm.
  const std::vector<Case> cases = {
      {"error on page 2", {{.text = "ok"}, {.error = "image too small"}}, "three.pdf", {}, Kind::Provider,
       "Mathpix 返回错误：image too small", 2},
      {"not JSON", {{.raw_body = "<html>"}}, "three.pdf", {}, Kind::Failed, "解析 Mathpix 响应失败：", 1},
      {"server error", {{.text = "x", .status = 500}}, "scan.tiff", {}, Kind::Failed,
       "HTTP 500：OCR 服务暂时不可用（服务端错误），请稍后重试", 1},
      {"wrong key", {}, "scan.tiff", "app:wrong", Kind::Provider, "HTTP 401：API key 无效或权限不足", 0},
      {"key without colon", {}, "scan.tiff", "appsecret", Kind::Provider, "Mathpix 需要 <ID>:<KEY> 格式的凭证", 0},
      {"missing source", {}, "gone.png", {}, Kind::Failed, "读文件失败：", 0},
      {"damaged PDF", {}, "broken.pdf", {}, Kind::Failed, "pdftoppm 失败：", 0},
  };
  for (const auto& c : cases) {
    fake.clear();
    // Set after clear(), and for each case anew, so no scripted answer carries over from the case
    // before.
    fake.script(c.script);
    auto r = run(c.file, {}, c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_THAT(r.error().detail, StartsWith(c.detail)) << c.what;
    EXPECT_EQ(fake.calls().size(), c.calls) << c.what;
    EXPECT_EQ(leftovers(), 0u) << c.what;
  }
}

// The server checks the credential, so success shows that the whole "key:more" was sent and not
// cut at its second colon.
TEST_F(Mathpix, KeyFormatsWithColonsInTheKey) {
  fake.set_credentials("id", "key:more");
  auto r = run("scan.tiff", {}, std::string("id:key:more"));
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST_F(Mathpix, RasteriserMissingOrPastItsLimit) {
  {
    // Lives in a block of its own, so the default settings are back before the second override
    // stores them as its previous ones.
    testing::RasterSettingsOverride missing({.tool = std::filesystem::path("/nonexistent/pdftoppm")});
    auto r = run("three.pdf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "图片型 OCR provider 处理 PDF 需要 poppler（pdftoppm），未检测到，请先安装");
    EXPECT_EQ(leftovers(), 0u);
  }
  {
    // A limit no run can meet: the rasteriser is killed and the limit named.
    testing::RasterSettingsOverride tight({.base_limit = std::chrono::milliseconds(1),
                                           .per_page_limit = std::chrono::milliseconds(0),
                                           .tool = std::nullopt});
    auto r = run("three.pdf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Failed);
    // The limit is 1 ms + 3 * 0 ms, printed in seconds. The 3 is counted from the PDF itself, as
    // the request has no range.
    EXPECT_THAT(r.error().detail, StartsWith("pdftoppm 超过时限（0.001 秒，3 页）仍未结束，已终止"));
    EXPECT_EQ(leftovers(), 0u);
  }
  // Both runs stop while rasterising, so no page reached the server.
  EXPECT_TRUE(fake.calls().empty());
}

// Calls rasterize_pdf directly, because through recognize the folder would be gone before it could
// be inspected.
TEST_F(Mathpix, RasterFolderIsNewAndPrivate) {
  auto pages = rasterize_pdf({.page_range = {}, .path = dir / "three.pdf"});
  ASSERT_TRUE(pages) << pages.error().to_string();
  ASSERT_TRUE(pages->dir());
  const auto name = pages->dir()->filename().string();
  EXPECT_THAT(name, StartsWith(fmt::format("lr-ocr-{}-", ::getpid())));
  // The generated id is 13 characters long.
  EXPECT_EQ(name.size(), fmt::format("lr-ocr-{}-", ::getpid()).size() + 13);
  // Read, write and search for the owner and nothing for others, the 0700 given to mkdir.
  EXPECT_EQ(std::filesystem::status(*pages->dir()).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  ASSERT_EQ(pages->pages().size(), 3u);
  EXPECT_EQ(pages->pages()[2].page_num, 3u);
  // Copied before the move, because afterwards `pages` no longer knows its folder.
  const auto kept = *pages->dir();
  { auto moved = std::move(*pages); }
  // The folder goes with `moved` at the end of its block, although the emptied `pages` is still
  // alive. Ownership has passed over and is not shared.
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace lorvix::ocr::adapters
