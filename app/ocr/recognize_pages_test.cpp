// Page counts of PDFs written here object by object, so the page tree can
// lie, be empty, loop or be damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::recognize {
namespace {

using ::testing::StartsWith;

std::string pdf(const std::vector<std::string>& objects) { return ocr::testing::make_pdf_of(objects); }

const std::string kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";

TEST(SourcePageCount, WalksThePageTree) {
  struct Case {
    std::string what;
    std::string bytes;
    std::uint32_t pages;
  };
  const std::vector<Case> cases = {
      {"two pages claiming five", pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 5 >>", kPage, kPage}), 2},
      {"nested tree", pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>",
                           "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>", kPage,
                           "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 9 9] >>", "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 9 9] >>"}),
       3},
  };
  for (const auto& c : cases) {
    auto n = source_page_count_from_bytes("scan.PDF", c.bytes);
    ASSERT_TRUE(n) << c.what << ": " << n.error().detail;
    EXPECT_EQ(*n, c.pages) << c.what;
  }
}

TEST(SourcePageCount, EmptyDamagedAndNonPdf) {
  const std::string empty = pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 4 >>"});
  auto none = source_page_count_from_bytes("a.pdf", empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, error::OcrError::Kind::Failed);
  EXPECT_EQ(none.error().detail, "PDF 不含可识别页面");

  const std::string no_tree = pdf({"<< /Type /Catalog >>"});
  auto unresolved = source_page_count_from_bytes("a.pdf", no_tree);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().detail, "PDF 不含可识别页面");

  auto damaged = source_page_count_from_bytes("a.pdf", "%PDF-1.4\nnot really a pdf");
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().detail, StartsWith("读取 PDF 原始页数失败："));

  for (const char* name : {"photo.jpg", ".pdf", "scan.pdf.png", "noext"}) {
    auto one = source_page_count_from_bytes(name, "%PDF-1.4 whatever");
    ASSERT_TRUE(one) << name;
    EXPECT_EQ(*one, 1u) << name;
  }
}

TEST(SourcePageCount, ReadsTheFile) {
  test_support::TempDir dir;
  test_support::write_bytes(dir / "a.pdf", pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", kPage}));
  auto n = source_page_count(dir / "a.pdf");
  ASSERT_TRUE(n) << n.error().detail;
  EXPECT_EQ(*n, 1u);
  auto missing = source_page_count(dir / "missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().detail, StartsWith("读取源文件页数失败："));
}

TEST(SourcePageCount, PdfByName) {
  for (const char* yes : {"a.pdf", "A.PDF", "dir/x.Pdf"}) EXPECT_TRUE(is_pdf_path(yes)) << yes;
  for (const char* no : {".pdf", "a.pdf.png", "pdf", "..", "a."}) EXPECT_FALSE(is_pdf_path(no)) << no;
}

}  // namespace
}  // namespace lorvix::ocr::recognize
