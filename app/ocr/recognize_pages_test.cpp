// Page counts of PDFs written here object by object, so the page tree can
// lie, be empty, loop or be damaged.
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/ocr/recognize.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ocr::recognize {
namespace {

using ::testing::StartsWith;

// Cases refer to objects by their place in this list, counted from 1: the catalog is object 1, the
// root of the page tree is 2 0 R, and the entries after it are 3 0 R, 4 0 R and so on.
std::string pdf(const std::vector<std::string>& objects) { return ocr::testing::make_pdf_of(objects); }

// The parent is fixed at object 2, so a page listed by a deeper node names the wrong parent. The
// cases with inner nodes use it that way too, and the count has to come from /Kids regardless.
const std::string kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";

TEST(SourcePageCount, WalksThePageTree) {
  struct Case {
    std::string what;
    std::string bytes;
    std::uint32_t pages;
  };
  // The first tree lists two kids under a /Count of 5 and must give 2, so the stated count is not
  // believed. In the second, root 2 holds node 3 and page 4, and node 3 holds pages 5 and 6, which
  // makes 3.
  const std::vector<Case> cases = {
      {"two pages claiming five", pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 5 >>", kPage, kPage}), 2},
      {"nested tree", pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>",
                           "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>", kPage,
                           "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 9 9] >>", "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 9 9] >>"}),
       3},
  };
  for (const auto& c : cases) {
    // The upper-case suffix matters: if it were not taken for a PDF, the answer would be 1 and
    // both cases would fail.
    auto n = source_page_count_from_bytes("scan.PDF", c.bytes);
    ASSERT_TRUE(n) << c.what << ": " << n.error().detail;
    EXPECT_EQ(*n, c.pages) << c.what;
  }
}

// qpdf's own page list, the count the walk must give.
std::size_t qpdf_pages(const std::string& bytes) {
  QPDF pdf;
  // Many of these documents are malformed on purpose, and qpdf would print a warning for each
  // repair.
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("oracle", bytes.data(), bytes.size());
  // Only the page listing is guarded. A tree qpdf cannot list counts as 0, like an empty one,
  // while a document it cannot even open throws out of here and fails the test.
  try {
    return QPDFPageDocumentHelper(pdf).getAllPages().size();
  } catch (const std::exception&) {
    return 0;
  }
}

// The same document written by qpdf with its objects in object streams,
// which the walk leaves to qpdf.
std::string in_object_streams(const std::string& bytes) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("source", bytes.data(), bytes.size());
  QPDFWriter w(pdf);
  // The writer needs its destination before write(), and the buffer can be fetched only after it.
  w.setOutputMemory();
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  auto buffer = w.getBufferSharedPointer();
  // Copied with its length, because a PDF may contain zero bytes that would end a C string early.
  // The copy also outlives the buffer, which goes with this function.
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// Trees a hostile or careless writer makes: each counts as qpdf's own page
// list counts it, whether the walk reads the node itself or asks qpdf.
TEST(SourcePageCount, CountsAsQpdfsOwnPageListDoes) {
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  struct Case {
    std::string what;
    std::vector<std::string> objects;
  };
  // No expected count is stored; qpdf_pages supplies it. Object 9 exists in none of these
  // documents. In the escaped-name case both the comment and the title string point at it, so a
  // scan that took either for the real key would lose the two kids listed under /K#69ds.
  const std::vector<Case> cases = {
      {"a kid written in place", {catalog, "<< /Type /Pages /Kids [3 0 R << /Type /Page /MediaBox [0 0 9 9] >>] >>", kPage}},
      {"/Kids by reference", {catalog, "<< /Type /Pages /Kids 3 0 R >>", "[4 0 R 5 0 R]", kPage, kPage}},
      {"an escaped name, comments and strings that look like keys",
       {catalog, "<< /Type /Pages % /Kids [9 0 R]\n /Title (/Kids [9 0 R] \\) \\( ) /K#69ds [3 0 R 4 0 R] >>", kPage,
        "<< /Type /Page /Note <2F4B696473> /Kids null >>"}},
      {"the same page twice", {catalog, "<< /Type /Pages /Kids [3 0 R 3 0 R 4 0 R] >>", kPage, kPage}},
      {"a node met twice", {catalog, "<< /Type /Pages /Kids [3 0 R 3 0 R] >>", "<< /Type /Pages /Kids [4 0 R] >>", kPage}},
      {"a loop", {catalog, "<< /Type /Pages /Kids [3 0 R] >>", "<< /Type /Pages /Kids [2 0 R 4 0 R] >>", kPage}},
      {"a kid that is missing or not a dictionary", {catalog, "<< /Type /Pages /Kids [3 0 R 9 0 R 4 0 R] >>", kPage, "42"}},
      {"an inner node with /Kids that is no array", {catalog, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "<< /Kids 7 >>", kPage}},
      {"a node that is a stream",
       {catalog, "<< /Type /Pages /Kids [3 0 R 4 0 R] >>", "<< /Kids [4 0 R] /Length 0 >>\nstream\n\nendstream", kPage}},
      {"a key given twice", {catalog, "<< /Type /Pages /Kids [3 0 R] /Kids [3 0 R 4 0 R] >>", kPage, kPage}},
      {"a deep chain",
       {catalog, "<< /Type /Pages /Kids [3 0 R] >>", "<< /Type /Pages /Kids [4 0 R 5 0 R] >>",
        "<< /Type /Pages /Kids [6 0 R] /Count 99 >>", kPage, kPage}},
  };
  std::vector<std::pair<std::string, std::string>> documents;
  for (const auto& c : cases) documents.emplace_back(c.what, pdf(c.objects));
  documents.emplace_back("a thousand pages", ocr::testing::make_pdf(1000));
  // Taken before the loop appends, so that only the documents written above get a second form and
  // the loop ends. The loop goes by index because emplace_back can move the vector's elements,
  // which would break iterators.
  const std::size_t written = documents.size();
  for (std::size_t i = 0; i < written; ++i)
    if (qpdf_pages(documents[i].second) > 0)
      documents.emplace_back(documents[i].first + ", in object streams", in_object_streams(documents[i].second));
  for (const auto& [what, bytes] : documents) {
    SCOPED_TRACE(what);
    // Asked again for each form, so the rewritten document is measured by its own bytes and not by
    // the count of its source.
    const std::size_t expected = qpdf_pages(bytes);
    auto n = source_page_count_from_bytes("a.pdf", bytes);
    // A count of zero is never returned as a value: the function reports it as an error with its
    // own text.
    if (expected == 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().detail, "PDF 不含可识别页面");
    } else {
      ASSERT_TRUE(n) << n.error().detail;
      EXPECT_EQ(*n, expected);
    }
  }
}

TEST(SourcePageCount, EmptyDamagedAndNonPdf) {
  // /Count claims 4 while /Kids is empty. The error shows that the kids are counted here too.
  const std::string empty = pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 4 >>"});
  auto none = source_page_count_from_bytes("a.pdf", empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, error::OcrError::Kind::Failed);
  EXPECT_EQ(none.error().detail, "PDF 不含可识别页面");

  // The catalog has no /Pages at all. That still counts as read with zero pages, so it gets the
  // message of the empty tree and not that of a failed read.
  const std::string no_tree = pdf({"<< /Type /Catalog >>"});
  auto unresolved = source_page_count_from_bytes("a.pdf", no_tree);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().detail, "PDF 不含可识别页面");

  // Here the read itself fails. Only the prefix is compared, since the rest is the walk's own
  // wording.
  auto damaged = source_page_count_from_bytes("a.pdf", "%PDF-1.4\nnot really a pdf");
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().detail, StartsWith("读取 PDF 原始页数失败："));

  // The bytes begin like a PDF, but the name decides: none of these has a pdf extension, so each
  // counts as one page and the bytes are not examined.
  for (const char* name : {"photo.jpg", ".pdf", "scan.pdf.png", "noext"}) {
    auto one = source_page_count_from_bytes(name, "%PDF-1.4 whatever");
    ASSERT_TRUE(one) << name;
    EXPECT_EQ(*one, 1u) << name;
  }
}

TEST(SourcePageCount, ReadsTheFile) {
  test_support::TempDir dir;
  // The same count as from bytes, now through the disk: source_page_count reads the whole file and
  // hands path and bytes on.
  test_support::write_bytes(dir / "a.pdf", pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", kPage}));
  auto n = source_page_count(dir / "a.pdf");
  ASSERT_TRUE(n) << n.error().detail;
  EXPECT_EQ(*n, 1u);
  // The file is read before its name is judged, so a missing file fails with the read error's
  // prefix, which differs from that of a failed page walk. A missing picture would fail the same
  // way instead of counting as one page.
  auto missing = source_page_count(dir / "missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().detail, StartsWith("读取源文件页数失败："));
}

// Only the last path component is looked at, in any letter case. "pdf" has no dot; in ".." the
// last dot is at index 1 and, as in "a.", leaves an empty extension.
TEST(SourcePageCount, PdfByName) {
  for (const char* yes : {"a.pdf", "A.PDF", "dir/x.Pdf"}) EXPECT_TRUE(is_pdf_path(yes)) << yes;
  for (const char* no : {".pdf", "a.pdf.png", "pdf", "..", "a."}) EXPECT_FALSE(is_pdf_path(no)) << no;
}

}  // namespace
}  // namespace lorvix::ocr::recognize
