// The result archive: entry roles and names, both content-list layouts, and
// archives made here with libzip (directory sizes patched where a service
// might lie) at and past each limit.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "app/base/zipfile.hpp"
#include "app/ocr/recognize.hpp"
#include "tests/support/zip_bytes.hpp"
#include "core/base/sha256.hpp"

namespace lorvix::ocr::recognize {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

using Entry = test_support::ZipPart;

std::string make_zip(const std::vector<Entry>& entries) {
  auto bytes = test_support::zip_in_memory(entries);
  // A failed EXPECT does not stop the test, so the empty string returned below goes on to be read
  // as a bad archive.
  EXPECT_TRUE(bytes) << "the ZIP writer refused an entry";
  return bytes.value_or("");
}

// The central-directory record of entry `index`.
std::size_t cd_record(const std::string& zip, std::size_t index) {
  std::size_t at = 0;
  for (std::size_t i = 0;; ++i) {
    // Finds records by their signature, so the same four bytes occurring in entry data would be
    // counted as a record too. The explicit length fixes the search to those four bytes.
    at = zip.find(std::string("PK\1\2", 4), at);
    EXPECT_NE(at, std::string::npos);
    if (i == index) return at;
    at += 4;
  }
}
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Reads from the highest byte down. The cast stops bytes of 0x80 and above from being
  // sign-extended: 01 02 00 00 gives 513.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// In a central-directory record the compressed size lies at offset 20 and the uncompressed size at
// 24.
std::uint32_t cd_compressed(const std::string& zip, std::size_t index) { return le32(zip, cd_record(zip, index) + 20); }
// Changes the directory alone; the entry's data stays as it was written, so the declared and real
// sizes part ways.
void patch_cd_size(std::string& zip, std::size_t index, std::uint32_t size) { put_le32(zip, cd_record(zip, index) + 24, size); }

// The fixed seed gives the same bytes on each run, which keeps the compressed sizes repeatable.
std::string noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string failure(const Result<ExtractedZipContent, error::OcrError>& r) {
  EXPECT_FALSE(r);
  // Returning here keeps error() from being called on a success; the empty text then fails the
  // caller's comparison as well.
  if (r) return {};
  EXPECT_EQ(r.error().kind, error::OcrError::Kind::Failed);
  return r.error().detail;
}

TEST(ResultArchive, EntryRoles) {
  struct Case {
    std::string name;
    bool md_taken;
    EntryRole role;
  };
  // The pairs to watch differ in one point: full.md before and after markdown is taken,
  // content_list.json with and without a separator before it, and a.png with and without a
  // trailing slash. A lone ".png" has no extension, and "scan.pdf.png" goes by its last one.
  const std::vector<Case> cases = {
      {"full.md", false, EntryRole::Markdown},
      {"a/b/notes.md", false, EntryRole::Markdown},
      {"full.md", true, EntryRole::None},
      {"FULL.MD", false, EntryRole::None},
      {"content_list.json", false, EntryRole::ContentList},
      {"Content_List_V2.json", false, EntryRole::ContentList},
      {"x\\content_list.json", false, EntryRole::ContentList},
      {"doc_CONTENT_LIST.json", false, EntryRole::ContentList},
      {"a/b_content_list_v2.json", false, EntryRole::ContentList},
      {"mycontent_list.json", false, EntryRole::None},
      {"images/a.png", false, EntryRole::Image},
      {"images/a.JPEG", false, EntryRole::Image},
      {"a.gif", false, EntryRole::Image},
      {"a.svg", false, EntryRole::Image},
      {"a.webp", false, EntryRole::Image},
      {"scan.pdf.png", false, EntryRole::Image},
      {"scan.pdf", false, EntryRole::None},
      {"images/.png", false, EntryRole::None},
      {"a.png/", false, EntryRole::None},
      {"layout.json", false, EntryRole::None},
      {"a.mp3", false, EntryRole::None},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_role(c.name, c.md_taken), c.role) << c.name;
}

TEST(ResultArchive, ImageNamesAreMadeUnique) {
  std::vector<ExtractedImage> images = {
      {"a/x.png", "x.png", ""},
      {"b/x.png", "x.png", ""},
      {"c/y.jpg", "y.jpg", ""},
      {"d/noext", "noext", ""},
      {"e/noext", "noext", ""},
  };
  const std::string ha = sha256::hex("a/x.png").substr(0, 12);
  images.push_back({"f/later.png", "x--" + ha + ".png", ""});  // occurs once, but that name is taken
  // The image with the taken name stands last, so a/x.png keeps its digest name and the latecomer
  // is numbered.
  make_image_names_unique(images);
  EXPECT_EQ(images[0].name, "x--" + ha + ".png");
  EXPECT_EQ(images[1].name, "x--" + sha256::hex("b/x.png").substr(0, 12) + ".png");
  EXPECT_EQ(images[2].name, "y.jpg");
  // Without an extension the digest ends the name and no dot is added.
  EXPECT_EQ(images[3].name, "noext--" + sha256::hex("d/noext").substr(0, 12));
  EXPECT_EQ(images[5].name, "x--" + ha + "--2.png");
}

TEST(ContentList, FlatLayout) {
  auto pages = parse_content_list_page_texts(R"([
    {"page_idx":1,"text":"  第二页  "},
    {"page_idx":0,"type":"image","img_path":" images/a.jpg ","image_caption":["图 1",3]},
    {"page_idx":-1,"text":"dropped"},
    {"page_idx":0.5,"text":"dropped"},
    "not a block",
    {"page_idx":3,"type":"table","table_body":"<table></table>","img_path":"t.jpg","table_footnote":["注"]},
    {"page_idx":4,"type":"table","table_body":"  ","img_path":"t.jpg"},
    {"page_idx":5,"type":"image","img_path":"a)b.jpg"},
    {"page_idx":6,"list_items":["一","二"],"equation":"$$x$$","code_body":1}
  ])");
  ASSERT_TRUE(pages) << pages.error().detail;
  // Page 1 is listed first but comes out second, and page 2 is absent because no block names it.
  // Page 3 has a table body and so no picture, page 4 has a blank one and shows it. Page 5 stays
  // with empty text although its path is refused, and on page 6 the equation precedes the list
  // items whatever the key order.
  EXPECT_THAT(*pages, ElementsAre(Pair(0, "![](images/a.jpg)\n图 1"), Pair(1, "第二页"),
                                  Pair(3, "<table></table>\n注"), Pair(4, "![](t.jpg)"), Pair(5, ""),
                                  Pair(6, "$$x$$\n一\n二")));
  // An object holding the list under content_list is read just like the bare array.
  auto wrapped = parse_content_list_page_texts(R"({"content_list":[{"page_idx":0,"content":"c"}]})");
  ASSERT_TRUE(wrapped);
  EXPECT_THAT(*wrapped, ElementsAre(Pair(0, "c")));
}

TEST(ContentList, PageLayout) {
  auto pages = parse_content_list_page_texts(R"([
    [],
    [{"type":"page_header","content":"页眉"}],
    [{"type":"text","content":{"paragraph_content":["解：",{"type":"equation_inline","content":" x+1 "},
                                                    {"type":"equation_inline","content":"y"}]}},
     {"type":"image","content":{"image_source":{"path":"images/p.png"},"image_caption":[{"type":"text","content":"图"}],
                               "image_footnote":"注"}},
     {"type":"table","content":{"html":"<table/>","image_source":{"path":"t.png"}}},
     {"type":"table","content":{"html":"","image_source":{"path":"t.png"}}},
     {"type":"list","content":{"list_items":[{"item_content":["甲"]},{"item_content":"乙"},"x"]}},
     {"type":"equation","content":{"math_content":" a^2 "}},
     {"type":"text","content":"  plain  "},
     {"type":"text","content":7}]
  ])");
  ASSERT_TRUE(pages) << pages.error().detail;
  // The empty page and the header-only page keep indices 0 and 1. On page 2 the two formulas are
  // parted by a space, only the table with empty html shows its picture, and the list item "x" and
  // the content 7 leave no line behind.
  EXPECT_THAT(*pages, ElementsAre(Pair(0, ""), Pair(1, ""),
                                  Pair(2, "解：$x+1$ $y$\n![](images/p.png)\n图\n注\n<table/>\n![](t.png)\n甲\n乙\n$$a^2$$\nplain")));
}

TEST(ContentList, Failures) {
  // "[]" is an array but not a list of pages, so it goes to the flat reader and fails there for
  // want of a page_idx. In the last case one index is negative, one is fractional and one is
  // absent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[", "解析 MinerU content_list.json 失败：EOF while parsing a list"},
      {R"({"content_list":{}})", "MinerU content_list.json 顶层不是数组"},
      {R"("text")", "MinerU content_list.json 顶层不是数组"},
      {"[]", "MinerU content_list.json 未包含有效 page_idx"},
      {R"([{"page_idx":-1},{"page_idx":1.5},{"text":"t"}])", "MinerU content_list.json 未包含有效 page_idx"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_content_list_page_texts(text);
    ASSERT_FALSE(r) << text;
    // Only the start is compared, since the parser's own message goes on after it.
    EXPECT_THAT(r.error().detail, StartsWith(error)) << text;
  }
}

TEST(ContentList, PagesOfTheSource) {
  // Index 1 is not in the list, so page 2 comes out empty instead of being left out.
  auto pages = mineru_pages_from_content_list({{0, "a"}, {2, "c"}}, 3);
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, (std::vector<OcrPage>{{1, "a"}, {2, ""}, {3, "c"}}));
  // Two indices lie past the end; the error names the first one met, 3.
  auto past = mineru_pages_from_content_list({{0, "a"}, {3, "d"}, {5, "f"}}, 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().detail, "MinerU content_list page_idx 3 超出原 PDF 页数 3");
}

TEST(ResultArchive, ReadsMarkdownContentListAndImages) {
  const std::string flat = R"([{"page_idx":0,"text":"短"}])";
  const std::string longer = R"([[{"type":"text","content":"第一页较长"}],[]])";
  // The order of entries matters: empty.md is read but not accepted, so full.md takes the role and
  // other.md is then ignored. Of the content lists the first has one page and the second two, and
  // the third does not parse and is skipped.
  const std::string zip = make_zip({
      {"out/empty.md", ""},
      {"out/full.md", "# 文档"},
      {"out/other.md", "ignored"},
      {"out/a_content_list.json", flat},
      {"out/content_list_v2.json", longer},
      {"out/bad_content_list.json", "{"},
      {"out/images/x.png", "PNG1"},
      {"out/more/x.png", "PNG2"},
      {"out/layout.pdf", "%PDF"},
  });
  auto r = extract_content_from_zip(zip);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->markdown, "# 文档");
  // The second page is empty but counts, which is what lets this list beat the one-page list.
  EXPECT_THAT(r->content_pages, ElementsAre(Pair(0, "第一页较长"), Pair(1, "")));
  ASSERT_EQ(r->images.size(), 2u);
  EXPECT_EQ(r->images[0].source_path, "out/images/x.png");
  // The first x.png is renamed too, not only the second.
  EXPECT_EQ(r->images[0].name, "x--" + sha256::hex("out/images/x.png").substr(0, 12) + ".png");
  EXPECT_EQ(r->images[1].bytes, "PNG2");

  // Same page count: more page text wins; fewer pages never replace more.
  auto tie = extract_content_from_zip(make_zip({{"full.md", "m"},
                                                {"content_list.json", R"([{"page_idx":0,"text":"ab"}])"},
                                                {"x/content_list.json", R"([{"page_idx":0,"text":"abc"}])"},
                                                {"y/content_list.json", R"([{"page_idx":0,"text":"abcd"}])"}}));
  ASSERT_TRUE(tie);
  // The three lists hold 2, 3 and 4 bytes of text on one page each, so each replaces the one
  // before it.
  EXPECT_THAT(tie->content_pages, ElementsAre(Pair(0, "abcd")));

  // Only unusable content lists: markdown and images still come.
  auto unusable = extract_content_from_zip(make_zip({{"full.md", "m"}, {"content_list.json", "[]"}, {"a.png", "p"}}));
  ASSERT_TRUE(unusable);
  EXPECT_TRUE(unusable->content_pages.empty());
  EXPECT_EQ(unusable->images.size(), 1u);
}

TEST(ResultArchive, MissingMarkdownAndBadArchives) {
  // FULL.MD gets no role because of its letter case, and the unusable content list is only
  // skipped, so the error is about the markdown.
  EXPECT_EQ(failure(extract_content_from_zip(make_zip({{"FULL.MD", "m"}, {"content_list.json", "[]"}, {"a.png", "p"}}))),
            "zip 中未找到 full.md");
  // Here the name is right and the bytes are not UTF-8, which ends in the same error.
  EXPECT_EQ(failure(extract_content_from_zip(make_zip({{"full.md", "\xff\xfe"}}))), "zip 中未找到 full.md");
  EXPECT_THAT(failure(extract_content_from_zip("not a zip")), StartsWith("解压 zip 失败："));
}

TEST(ResultArchive, Cp437NamesAreDecoded) {
  std::string zip = make_zip({{"full.md", "m"}, {"images/X.png", "p"}});
  // The name follows the 46 fixed bytes of a directory record. Record 1 is the image, as entries
  // are counted from 0.
  const std::size_t name_at = cd_record(zip, 1) + 46 + std::string("images/").size();
  ASSERT_EQ(zip[name_at], 'X');
  // Only the directory's copy of the name is changed, so the decoded result shows that the name is
  // taken from there.
  zip[name_at] = '\x80';  // Ç in code page 437, not UTF-8 on its own
  auto r = extract_content_from_zip(zip);
  ASSERT_TRUE(r) << r.error().detail;
  ASSERT_EQ(r->images.size(), 1u);
  EXPECT_EQ(r->images[0].source_path, "images/Ç.png");
  EXPECT_EQ(r->images[0].name, "Ç.png");
}

TEST(ResultArchive, EntryCountLimit) {
  std::vector<Entry> entries = {{"full.md", "m"}};
  // With full.md this makes 2000 entries, the most allowed. The .txt files have no role, yet they
  // count, since the limit is on the directory and not on what is read.
  for (int i = 1; i < 2000; ++i) entries.push_back({fmt::format("n/{}.txt", i), ""});
  EXPECT_TRUE(extract_content_from_zip(make_zip(entries)));
  entries.push_back({"n/last.txt", ""});
  EXPECT_EQ(failure(extract_content_from_zip(make_zip(entries))),
            "zip 内 entry 数 2001 超上限 2000，出于安全考虑拒绝解析（zip bomb 防护）");
}

TEST(ResultArchive, DeclaredSizeAndRatioLimits) {
  // An entry of 600 000 bytes of noise: declaring 50 MiB keeps the ratio under 100.
  const std::string stored = noise(600000);
  std::string zip = make_zip({{"full.md", "m"}, {"a.png", stored, 0}});
  ASSERT_LT(cd_compressed(zip, 1), stored.size() + 200);  // noise does not deflate: ratio 1
  ASSERT_TRUE(extract_content_from_zip(zip));

  // 52,428,800 declared over about 600,000 compressed bytes is a ratio of 87, so only the size
  // limit is tested here.
  patch_cd_size(zip, 1, 50u << 20);
  auto at_edge = extract_content_from_zip(zip);
  ASSERT_TRUE(at_edge) << at_edge.error().detail;
  // Declaring more than the entry holds is no error: the content is what the stream delivers.
  EXPECT_EQ(at_edge->images[0].bytes, stored);
  patch_cd_size(zip, 1, (50u << 20) + 1);
  // Both figures read 50 MiB because the one byte over is lost in the whole-number division.
  EXPECT_EQ(failure(extract_content_from_zip(zip)),
            "zip entry `a.png` CD 声明未压缩 50 MiB > 单 entry 上限 50 MiB，出于安全考虑拒绝解析（zip bomb 防护）");

  // The noise keeps the compressed size near 1000 bytes or above, so 100 times that stays well
  // over the real 21,000 bytes. The entry is then never larger than declared, and the ratio alone
  // decides.
  std::string deflated = make_zip({{"full.md", "m"}, {"a.png", noise(1000) + std::string(20000, 'z')}});
  const std::uint32_t c = cd_compressed(deflated, 1);
  patch_cd_size(deflated, 1, 100 * c);
  EXPECT_TRUE(extract_content_from_zip(deflated));
  // One more multiple of c gives a quotient of exactly 101, the first one refused.
  patch_cd_size(deflated, 1, 101 * c);
  EXPECT_EQ(failure(extract_content_from_zip(deflated)),
            fmt::format("zip entry `a.png` 压缩比 101:1 > 上限 100:1（疑似 zip bomb），出于安全考虑拒绝解析"));

  // Entries without a role are never checked.
  std::string skipped = make_zip({{"full.md", "m"}, {"layout.bin", noise(1000)}});
  // Almost 4 GiB, far over the entry limit, but below 0xFFFFFFFF, which in a ZIP directory points
  // to a ZIP64 field.
  patch_cd_size(skipped, 1, 0xFFFFFFF0u);
  EXPECT_TRUE(extract_content_from_zip(skipped));
}

TEST(ResultArchive, AnEntryLargerThanDeclaredIsStopped) {
  std::string zip = make_zip({{"full.md", std::string(100000, 'a')}});
  // Deflate shrinks by at most about 1032:1, so 100,000 bytes take at least 97. The declared ratio
  // is then at most 92 and passes, which leaves the refusal to the stream.
  patch_cd_size(zip, 0, 9000);  // the directory understates the size
  EXPECT_EQ(failure(extract_content_from_zip(zip)),
            "读 zip entry `full.md` 解压流失败：entry is larger than its declared uncompressed size");
}

TEST(ResultArchive, TotalInflatedLimit) {
  // Six images of exactly 50 MiB reach the archive's 300 MiB; one byte more is refused.
  std::string image(50u << 20, '\0');
  std::mt19937 rng(3);
  // A random byte in every 16 holds the ratio far below 100. Plain zeros would deflate to around
  // 1000:1 and be refused for that before the total is reached.
  for (std::size_t i = 0; i < image.size(); i += 16) image[i] = static_cast<char>(rng());
  std::vector<Entry> entries = {{"full.md", "m"}};
  // Each image has exactly the largest size allowed for one entry, so the single-entry limit lets
  // it through and the running total is what stops the read.
  for (int i = 0; i < 6; ++i) entries.push_back({fmt::format("{}.png", i), image, 1});
  entries.push_back({"last.png", "x"});
  const std::string zip = make_zip(entries);
  EXPECT_EQ(failure(extract_content_from_zip(zip)),
            "zip 累计实际解压超全 archive 上限 300 MiB（疑似跨 entry CD 撒谎的 zip bomb），出于安全考虑拒绝解析");
}

}  // namespace
}  // namespace lorvix::ocr::recognize
