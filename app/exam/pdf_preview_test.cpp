// The PDF registry: which files a render may register, and that only the
// exact registered path text reads the bytes back.
#include "app/exam/pdf_preview.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::exam::pdf_preview {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_bytes;

class PdfRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "lib";
    build = root / ".index" / "build";
    fs::create_directories(build / "e-1");
  }
  // Writes a file below the build folder and returns its path, so the table of cases can create
  // its files while it is being filled. The default bytes pass the content check.
  fs::path pdf(const fs::path& rel, const std::string& bytes = "%PDF-1.7 body") {
    write_bytes(build / rel, bytes);
    return build / rel;
  }
  TempDir dir;
  fs::path root, build;
  ExamPdfPreviewState state;
};

TEST_F(PdfRegistry, RegistersRenderOutputsAndRefusesTheRest) {
  // Name and content would both pass; only the place, outside .index/build, is wrong.
  write_bytes(root / "items" / "exam-1.pdf", "%PDF-1.7");
  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  };
  // The extension is compared with its case, so .PDF is refused. "%PDF" has 4 bytes where at least
  // 5 are needed. The last file has 5 + (67108864 - 4) = 67108865 bytes, one over the limit.
  const Case cases[] = {
      {pdf("e-1/exam-1.pdf"), ""},
      {pdf("e-1/deeper/exam-1.pdf"), ""},
      {pdf("handout-d/handout-20260101T000000Z.pdf"), ""},
      {pdf("e-1/advanced-1.pdf"), ""},
      {root / "items" / "exam-1.pdf", "[E_CMD_PARSE] PDF 预览源必须是当前题库渲染结果"},
      {pdf("e-1/notes.pdf"), "[E_CMD_PARSE] PDF 预览源不是已生成的试卷或讲义"},
      {pdf("e-1/exam-1.PDF"), "[E_CMD_PARSE] PDF 预览源不是已生成的试卷或讲义"},
      {pdf("e-1/exam-4.pdf", "%PDF"), "[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB"},
      {pdf("e-1/exam-5.pdf", "<html>"), "[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB"},
      {pdf("e-1/exam-6.pdf", "%PDF-" + std::string(kMaxPdfBytes - 4, 'x')),
       "[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = state.remember(root.string(), c.path.string());
    if (c.error.empty()) EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
  }
  // Never written, so resolving its path already fails. The system's own message follows the
  // prefix, which is why only the start is compared.
  auto missing = state.remember(root.string(), (build / "e-1" / "exam-9.pdf").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("[E_CMD_IO] 读取 PDF 路径失败: ")) << missing.error();
}

TEST_F(PdfRegistry, ReadsBackOnlyTheLastPathAsRegistered) {
  const fs::path first = pdf("e-1/exam-1.pdf", "%PDF-first");
  const fs::path second = pdf("e-1/exam-2.pdf", "%PDF-second");
  // Nothing is registered yet, and the answer is the same error that a wrong path gets.
  EXPECT_EQ(state.read(first.string()).error(), "[E_CMD_PARSE] 该 PDF 尚未登记，请重新生成后预览");
  ASSERT_TRUE(state.remember(root.string(), first.string()));
  ASSERT_TRUE(state.remember(root.string(), second.string()));
  auto bytes = state.read(second.string());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "%PDF-second");
  EXPECT_FALSE(state.read(first.string()));                                           // replaced
  // This path leads to the registered file, but read() compares the text and does not resolve
  // "..".
  EXPECT_FALSE(state.read((build / "e-1" / ".." / "e-1" / "exam-2.pdf").string()));  // spelled otherwise
}

}  // namespace
}  // namespace lorvix::exam::pdf_preview
