// Exports of render outputs: which sources are accepted, the edited-source
// save, and the bundle read back with the ZIP library (entries, order,
// dates, manifest bytes) with nothing left beside it after a failure.
#include "app/exam/exports.hpp"

#include <zip.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::exam {
namespace {

namespace fs = std::filesystem;
using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// GoogleTest builds a new fixture for each test, so every test gets its own library and output
// folder and may add links or files freely.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "lib";
    build = root / ".index" / "build" / "e-1";
    // The contents differ from file to file, so a copy taken from the wrong source shows up in the
    // byte comparison.
    write_bytes(build / "exam-20260101T000000Z.pdf", "%PDF-1.7 paper");
    write_bytes(build / "exam-20260101T000000Z.tex", "\\documentclass{exam-zh}");
    write_bytes(build / "advanced-20260101T000000Z.pdf", "%PDF-1.7 edited");
    write_bytes(build / "advanced-20260101T000000Z.tex", "x");
    // The name alone would be accepted; only the place, outside .index/build, is wrong. That
    // isolates the location check.
    write_bytes(root / "items" / "exam-x.pdf", "%PDF");
    fs::create_directories(dir / "out");
  }
  TempDir dir;
  fs::path root, build;
};

TEST_F(Exports, CopiesAcceptOnlyRenderOutputs) {
  // The two links are opposites: link.pdf has a refused name and an accepted target, exam-link.tex
  // an accepted name and a refused target. Only a check on the resolved name gives the results
  // expected below.
  fs::create_symlink(build / "exam-20260101T000000Z.pdf", build / "link.pdf");
  fs::create_symlink(build / "advanced-20260101T000000Z.tex", build / "exam-link.tex");
  const fs::path pdf = build / "exam-20260101T000000Z.pdf";
  struct Case {
    bool tex;
    fs::path source, destination;
    std::string error;  // empty: copied
  };
  // Each refused case breaks one rule and meets those checked before it, so the expected text also
  // pins the order of the checks. exam-x.PDF is never created, which shows that the extension is
  // judged before the file is looked up.
  const Case cases[] = {
      {false, pdf, dir / "out" / "a.pdf", ""},
      {false, build / "link.pdf", dir / "out" / "b.pdf", ""},  // judged by what it points to
      {false, build / "advanced-20260101T000000Z.pdf", dir / "out" / "c.pdf", ""},
      {false, build / "exam-x.PDF", dir / "out" / "d.pdf", "[E_CMD_PARSE] PDF 源路径扩展名必须为 .pdf"},
      {false, pdf, dir / "out" / "noext", "[E_CMD_PARSE] PDF 导出路径扩展名必须为 .pdf"},
      {false, root / "items" / "exam-x.pdf", dir / "out" / "e.pdf", "[E_CMD_PARSE] PDF 源路径必须位于题库渲染缓存目录"},
      {true, build / "exam-20260101T000000Z.tex", dir / "out" / "a.tex", ""},
      {true, build / "advanced-20260101T000000Z.tex", dir / "out" / "b.tex",
       "[E_CMD_PARSE] LaTeX 源文件名必须匹配 exam-*.tex"},
      {true, build / "exam-link.tex", dir / "out" / "c.tex", "[E_CMD_PARSE] LaTeX 源文件名必须匹配 exam-*.tex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    auto r = c.tex ? render::copy_exam_tex_impl(c.source, c.destination, root)
                   : render::copy_exam_pdf_impl(c.source, c.destination, root);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_bytes(c.destination), read_bytes(fs::canonical(c.source)));
    } else {
      // An unexpected success becomes an empty string and fails the comparison, instead of reading
      // an error that is not there.
      EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
    }
  }
  // The source exists but the library does not, so the first path resolves and the cache folder's
  // lookup fails. Only the start of the message is compared, as the rest comes from the system.
  auto no_cache = render::copy_exam_pdf_impl(pdf, dir / "out" / "f.pdf", dir / "other-lib");
  ASSERT_FALSE(no_cache);
  EXPECT_TRUE(no_cache.error().text().starts_with("[E_CMD_IO] 读取题库渲染缓存目录失败: ")) << no_cache.error();
}

TEST_F(Exports, EditedSourceUpToTwoMebibytesWithoutNul) {
  // 2,097,152 bytes, the largest size accepted; one more byte is refused below.
  const std::string exact(2u << 20, 'x');
  ASSERT_TRUE(render::export_exam_tex_impl(exact, dir / "out" / "s.tex"));
  EXPECT_EQ(fs::file_size(dir / "out" / "s.tex"), exact.size());
  const std::string refusal = "[E_CMD_PARSE] TeX 源码无效或超过 2 MiB 上限";
  EXPECT_EQ(render::export_exam_tex_impl(exact + "x", dir / "out" / "s.tex").error(), refusal);
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end at "a".
  EXPECT_EQ(render::export_exam_tex_impl(std::string("a\0b", 3), dir / "out" / "s.tex").error(), refusal);
  EXPECT_EQ(render::export_exam_tex_impl("x", dir / "out" / "s.txt").error(),
            "[E_CMD_PARSE] LaTeX 导出路径扩展名必须为 .tex");
}

// Owns its name and data, so the entries stay usable after the archive is closed.
struct Entry {
  std::string name;
  std::string data;
  zip_uint16_t method;
  time_t mtime;
};

// A file that cannot be opened gives an empty list, which the callers' size assertions then
// report.
std::vector<Entry> read_zip(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return {};
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // st.size is the uncompressed size, so the buffer holds the whole entry.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    // st.name points into memory of the open archive, so it is copied before zip_close.
    out.push_back({st.name, data, st.comp_method, st.mtime});
  }
  zip_close(z);
  return out;
}

TEST_F(Exports, BundleHoldsPaperSourceAndManifest) {
  const std::string pdf = (build / "exam-20260101T000000Z.pdf").string();
  const std::string tex = (build / "exam-20260101T000000Z.tex").string();
  // The folder "new" does not exist yet, so the export has to create it.
  const fs::path dest = dir / "out" / "new" / "paper.zip";
  // The trailing slash on the root must not reach the manifest, which is expected to say "lib".
  auto report = bundle::export_exam_bundle_impl(root.string() + "/", pdf, tex, dest.string());
  ASSERT_TRUE(report) << report.error();
  // Doubled braces are fmt's escape for literal ones. The report lists the papers without the
  // manifest.
  EXPECT_EQ(bundle::to_json(*report).dump(),
            fmt::format(R"({{"outPath":"{}","files":["paper.pdf","paper.tex"]}})", dest.string()));
  const auto entries = read_zip(dest);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "paper.pdf");
  EXPECT_EQ(entries[0].data, "%PDF-1.7 paper");
  EXPECT_EQ(entries[1].name, "paper.tex");
  EXPECT_EQ(entries[2].name, "manifest.json");
  EXPECT_EQ(entries[2].data,
            "{\n  \"files\": [\n    \"paper.pdf\",\n    \"paper.tex\"\n  ],\n  \"schema\": \"lorvix-exam-bundle-1\",\n"
            "  \"source_library\": \"lib\"\n}");
  // tm_year counts from 1900, so 80 is 1980, and the zeroed tm_mon is January. tm_isdst of -1 lets
  // mktime work out daylight saving for that date.
  struct tm dos {};
  dos.tm_year = 80;
  dos.tm_mday = 1;
  dos.tm_isdst = -1;
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.mtime, std::mktime(&dos)) << e.name;  // 1980-01-01 00:00:00, local time as DOS keeps it
  }
  // Exactly one name remains, so neither the work folder nor the part file was left behind.
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"paper.zip"});

  // Without the source: two entries; an existing bundle is replaced.
  ASSERT_TRUE(bundle::export_exam_bundle_impl(root.string(), pdf, std::nullopt, dest.string()));
  const auto two = read_zip(dest);
  ASSERT_EQ(two.size(), 2u);
  // The list closes right after paper.pdf, so no source is named when none was given.
  EXPECT_NE(two[1].data.find("\"files\": [\n    \"paper.pdf\"\n  ]"), std::string::npos);
}

TEST_F(Exports, AFailedBundleLeavesNothingBesideTheDestination) {
  const fs::path dest = dir / "out" / "bad.zip";
  auto r = bundle::export_exam_bundle_impl(root.string(), (root / "items" / "exam-x.pdf").string(), std::nullopt,
                                           dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "[E_CMD_PARSE] PDF 源路径必须位于题库渲染缓存目录");
  // The refusal comes from the copy into the work folder, which exists by then, so an empty folder
  // shows that it was removed again.
  EXPECT_TRUE(names_in(dir / "out").empty());

  fs::create_directories(dir / "out" / fmt::format(".bad.zip.tmp-{}", ::getpid()));
  auto busy = bundle::export_exam_bundle_impl(root.string(), (build / "exam-20260101T000000Z.pdf").string(),
                                              std::nullopt, dest.string());
  EXPECT_EQ(busy.error(), "E-CMD-EXPORT-EXAM: 导出临时目录已存在，请稍后重试");
}

TEST(BundleManifest, LibraryNameFromTheRootAsGiven) {
  // Two trailing slashes and a Chinese name: all the slashes are dropped and the name is written
  // unescaped.
  EXPECT_NE(bundle::manifest_json({"paper.pdf"}, "/x/我的题库//").find("\"source_library\": \"我的题库\""),
            std::string::npos);
  // The file system root has no last component, which gives null and not an empty string.
  EXPECT_NE(bundle::manifest_json({"paper.pdf"}, "/").find("\"source_library\": null"), std::string::npos);
}

}  // namespace
}  // namespace lorvix::exam
