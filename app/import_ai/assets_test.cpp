// Local images on real files: what collecting refuses and reads, binding and
// staging into a real staging folder, the Word window-anchored binding, the
// marker normalisation and the re-split of a staged candidate against the
// OpenAI fake.
#include "app/import_ai/assets.hpp"

#include <gtest/gtest.h>

#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_model/store.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::assets {
namespace {

namespace fs = std::filesystem;
using namespace import::testing;
using test_support::write_bytes;

// Only the eight signature bytes. The tests append any text they like and such files still count
// as PNG, so collecting judges an image by its opening bytes, not by decoding it.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
// Payloads are joined on with + at run time. Written inside the same literal, a following hex
// digit, such as the b of kJpg + "b", would be read as part of the \xFF escape.
const std::string kJpg = "\xFF\xD8\xFF";

std::string png(std::string payload) { return kPng + payload; }
// The expected staged name: a hash of the whole content plus an extension. Two source files with
// equal bytes therefore share one name, which the duplicate checks below rely on.
std::string name_of(const std::string& bytes, std::string_view ext) {
  return "import-" + sha256::hex(bytes) + "." + std::string(ext);
}

// The text must hold an image reference, because the result of find is dereferenced without a
// check.
std::string first_reference(std::string_view text) { return reference_path(*image_re().find(text)); }

TEST(ImageReferences, PathsOfTheFourKinds) {
  // Each row pins one cleaning step: options, star and inner blanks dropped, the |300 width cut, a
  // Markdown title cut, angle brackets protecting a space, %20 decoded, and a backslash turned
  // into a slash. %FF decodes to a byte that is not valid UTF-8, so it comes out as U+FFFD, the
  // three bytes EF BF BD.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\\includegraphics[width=5cm]{fig/a.png}", "fig/a.png"},
      {"\\includegraphics*\n {  fig/b.png }", "fig/b.png"},
      {"![[a.png|300]]", "a.png"},
      {"![图](fig/a.png \"标题\")", "fig/a.png"},
      {"![](<fig/my a.png> \"t\")", "fig/my a.png"},
      {"![](fig%20b.png)", "fig b.png"},
      {"![](bad%FF.png)", "bad\xEF\xBF\xBD.png"},
      {"[图片:\timage1.png]", "image1.png"},
      {"\\includegraphics{fig\\a.png}", "fig/a.png"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(first_reference(text), want) << text;
  // A Word marker must stay on one line; a break inside the name means it is no reference at all.
  EXPECT_FALSE(image_re().find("[图片: a\nb.png]"));
}

TEST(ImageReferences, CommentsCountOnlyWithAnEvenRunOfBackslashes) {
  // Read without the C++ escaping: \% has one backslash and is a printed percent sign, so the
  // reference after it is live. \\% has two, a TeX line break followed by a real comment. A
  // comment ends at its newline, and a percent sign after the reference does not reach back to it.
  const std::vector<std::pair<std::string, bool>> cases{
      {"% \\includegraphics{a.png}", true},
      {"x \\% \\includegraphics{a.png}", false},
      {"x \\\\% \\includegraphics{a.png}", true},
      {"% 注释\n\\includegraphics{a.png}", false},
      {"\\includegraphics{a.png} % 后面", false},
  };
  for (const auto& [text, in_comment] : cases)
    EXPECT_EQ(capture_is_in_tex_comment(text, *image_re().find(text)), in_comment) << text;
  // The percent rule makes sense only in TeX. A question environment marks text as TeX, while a
  // bare percent sign in Markdown does not.
  EXPECT_TRUE(is_tex_like("x \\begin{question}"));
  EXPECT_FALSE(is_tex_like("![](a.png) % 不是注释"));
}

TEST(ImageMarkers, WordAndWikiBecomeMarkdown) {
  // Word and wiki markers take the Markdown form and the 200 width is lost. References already in
  // Markdown or TeX form pass through unchanged.
  EXPECT_EQ(normalize_image_markers("甲 [图片: a.png] 乙 ![[b.png|200]] ![x](c.png) \\includegraphics{d.png}"),
            "甲 ![](a.png) 乙 ![](b.png) ![x](c.png) \\includegraphics{d.png}");
  // In TeX-like text a commented marker keeps its original form; only the live one on the next
  // line is converted.
  EXPECT_EQ(normalize_image_markers("\\begin{question}\n% [图片: a.png]\n[图片: b.png]"),
            "\\begin{question}\n% [图片: a.png]\n![](b.png)");
}

TEST(ImageAnchors, TheFirstWindowHoldingTheStart) {
  // Offsets are bytes. The first marker starts at 10 and is 15 bytes long, since 图 and 片 take
  // three each, so the second starts at 10 + 15 + 20 = 45. Counted in characters it would start at
  // 41 and wrongly fall inside the last window.
  const std::string text = "0123456789[图片: a.png]" + std::string(20, 'x') + "[图片: b.png]";
  const std::vector<ai_split::WindowRange> ranges{{0, 10}, {5, 40}, {10, 45}};
  const auto anchors = word_image_window_anchors(text, ranges);
  ASSERT_EQ(anchors.size(), 2u);
  // Windows 1 and 2 both hold offset 10, and the lower index wins.
  EXPECT_EQ(anchors[0], (WordImageWindowAnchor{.window = 1, .reference = "a.png"}));  // 10 is not in [0, 10); 45 not in [10, 45)
  EXPECT_EQ(anchors[1], (WordImageWindowAnchor{.window = std::nullopt, .reference = "b.png"}));
}

// Works on three scratch folders: the library that receives staged files, the folder of the source
// document, and one outside it for references that try to leave.
class LocalImages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(library::create_library(lib_.path(), "库", "数学", "高中")); }
  const fs::path& root() const { return lib_.path(); }
  const fs::path& src() const { return src_.path(); }
  // Staged pictures lie in an assets folder beside the candidate's own file, so each item_id has
  // its own set.
  fs::path staged(const CandidateQuestion& c, const std::string& name) const {
    return store::candidate_path(root(), c.item_id).parent_path() / "assets" / name;
  }
  // Puts one Markdown image on each line, so the references are collected in the order given and
  // errors can be looked up by the same strings.
  LocalAssets collect_refs(const std::vector<std::string>& refs) const {
    std::string text;
    for (const auto& r : refs) text += "![](" + r + ")\n";
    return LocalAssets::collect(text, src());
  }

  test_support::TempDir lib_;
  test_support::TempDir src_;
  // The collecting test reaches this folder as ../ plus its name, which works only while it shares
  // a parent folder with src_.
  test_support::TempDir outside_;
};

// Seventeen references go in: thirteen must end in errors and four in available, so none
// disappears without an answer.
TEST_F(LocalImages, CollectingRefusesWhatItMustAndReadsTheRest) {
  write_bytes(outside_.path() / "out.png", png("o"));
  write_bytes(src() / "fig/a.png", png("a"));
  // With two.jpg beside it, the bare reference "two" has two possible files and is refused.
  // "fig/a" has just one and gets its extension filled in.
  write_bytes(src() / "two.png", png("t"));
  write_bytes(src() / "two.jpg", kJpg + "t");
  // JPEG bytes under a .png name: the extension must agree with the content.
  write_bytes(src() / "bad.png", kJpg + "b");
  // Three bytes, shorter than the %PDF signature, so the check also has to cope with a file that
  // ends early.
  write_bytes(src() / "short.pdf", "%PD");
  // The content fits the extension here, so the refusal is about the format itself and must not be
  // reported as a mismatch.
  write_bytes(src() / "doc.gif", "GIF89a");
  // A proper PNG signature, which leaves the folder it lies in as the only ground for refusing it.
  write_bytes(src() / ".ssh/key.png", png("k"));
  write_bytes(src() / "same1.png", png("s"));
  write_bytes(src() / "same2.png", png("s"));
  // A folder with an image extension exists on disk, so testing for existence alone would let it
  // through.
  fs::create_directories(src() / "dir.png");
  // The link lies inside the source folder but its target does not. What counts is where the path
  // ends up, which is why inner.png, a link to a file within the folder, is accepted.
  fs::create_symlink(outside_.path() / "out.png", src() / "link.png");
  fs::create_symlink(src() / "fig/a.png", src() / "inner.png");
  const auto got = collect_refs({"https://x.org/a.png", "/etc/a.png", "C:/a.png", "../" + outside_.path().filename().string() + "/out.png",
                                 "link.png", "fig/a", "two", "none.png", "none", "bad.png", "short.pdf", "doc.gif",
                                 ".ssh/key.png", "dir.png", "same1.png", "same2.png", "inner.png"});
  const std::map<std::string, std::string> errors{
      {"https://x.org/a.png", "仅自动导入文档相对路径图片，不自动下载远程图片"},
      {"/etc/a.png", "仅自动导入文档相对路径图片，不自动下载远程图片"},
      {"C:/a.png", "仅自动导入文档相对路径图片，不自动下载远程图片"},
      {"../" + outside_.path().filename().string() + "/out.png", "图片路径超出原始文档目录"},
      {"link.png", "图片路径超出原始文档目录"},
      {"two", "未带扩展名的图片引用对应多个本地文件，请写明 .png/.jpg/.pdf 后重试"},
      {"none.png", "缺少原始图片文件"},
      {"none", "缺少原始图片文件"},
      {"bad.png", "图片内容与扩展名不匹配"},
      {"short.pdf", "图片内容与扩展名不匹配"},
      {"doc.gif", "图片格式尚不支持本地 PDF 编译，请转换为 PNG、JPEG 或 PDF 后重试"},
      {".ssh/key.png", "图片引用指向敏感文件位置"},
      {"dir.png", "引用不是图片文件"},
  };
  EXPECT_EQ(got.errors, errors);
  const std::string a = name_of(png("a"), "png"), s = name_of(png("s"), "png");
  // The order is that of the text. Each reference keeps its own entry even when the content is
  // shared: same1.png and same2.png carry one name, and inner.png carries the name of fig/a.
  EXPECT_EQ(got.available, (std::vector<AvailableImage>{{"fig/a", a}, {"same1.png", s}, {"same2.png", s}, {"inner.png", a}}));
  // Bytes are kept once per hashed name, so four available references need only two entries.
  EXPECT_EQ(got.image_bytes, (std::map<std::string, std::string>{{a, png("a")}, {s, png("s")}}));

  // Commented references in TeX-like text are not read; a closed META media list is.
  write_bytes(src() / "assets/m.png", png("m"));
  // The listed name m.png is looked up under assets/ and recorded with that prefix. The ../x.png
  // entry gives neither an image nor an error, and the commented none.png is not reported as
  // missing.
  const auto tex = LocalAssets::collect(
      "%%LORVIX-META v=0.1\n%% media: [m.png, ../x.png]\n%%END-META\n\\begin{question}\n% \\includegraphics{none.png}\n\\end{question}",
      src());
  EXPECT_TRUE(tex.errors.empty());
  EXPECT_EQ(tex.available, (std::vector<AvailableImage>{{"assets/m.png", name_of(png("m"), "png")}}));
}

TEST_F(LocalImages, TwentyMibEachAndOneHundredInAll) {
  // The signature counts towards the size, so the payload is shortened by its length and the file
  // is exactly kMaxImageBytes long. The limit is inclusive: this file passes, and over.png with
  // one byte more fails.
  const std::string edge = png(std::string(kMaxImageBytes - kPng.size(), 'e'));
  write_bytes(src() / "edge.png", edge);
  write_bytes(src() / "over.png", edge + "x");
  write_bytes(src() / "small.png", png("s"));
  // The folder has to exist for sub/../edge.png to resolve on disk.
  fs::create_directories(src() / "sub");
  // Five references to the one file of 20 MiB reach exactly 100 MiB.
  const auto got = collect_refs({"edge.png", "./edge.png", "sub/../edge.png", "././edge.png", "./././edge.png",
                                 "over.png", "small.png"});
  // Different spellings of one path stay separate references, while their content is held once.
  EXPECT_EQ(got.available.size(), 5u);
  EXPECT_EQ(got.image_bytes.size(), 1u);
  // The total is charged per reference, not per distinct content: 5 × 20 MiB is allowed as exactly
  // 100 MiB, and the 9 bytes of small.png then go over it. If equal contents were charged once,
  // small.png would fit.
  EXPECT_EQ(got.errors, (std::map<std::string, std::string>{{"over.png", "单张图片超过 20 MiB"},
                                                            {"small.png", "文档图片累计超过 100 MiB，请分批导入"}}));
}

TEST_F(LocalImages, AllFourKindsAreRewrittenIntoTheAssetFolderWithMetaMedia) {
  write_bytes(src() / "a.png", png("a"));
  write_bytes(src() / "b.jpg", kJpg + "b");
  write_bytes(src() / "c.pdf", "%PDF-c");
  write_bytes(src() / "d.png", png("d"));
  // The last reference repeats d.png behind a percent sign, so the image is available and yet that
  // spot must stay as it is.
  const std::string body =
      "\\includegraphics[width=3cm]{a.png} ![[b.jpg|100]] ![图](c.pdf \"t\") [图片: d.png] % ![](d.png)";
  const auto assets = LocalAssets::collect(body, src());
  std::vector<CandidateQuestion> cs{staged_candidate(body)};
  ASSERT_TRUE(assets.bind_and_stage(store::pictures_in_staging_folder(root()), cs));
  const std::string a = name_of(png("a"), "png"), b = name_of(kJpg + "b", "jpg"), c = name_of("%PDF-c", "pdf"),
                    d = name_of(png("d"), "png");
  // Only the TeX form has options to keep, here width=3cm. The other three become plain
  // \includegraphics, losing the 100 width and the title, because the candidate is TeX and their
  // syntax would not draw a picture there.
  EXPECT_NE(cs[0].tex.find("\\includegraphics[width=3cm]{assets/" + a + "} \\includegraphics{assets/" + b +
                           "} \\includegraphics{assets/" + c + "} \\includegraphics{assets/" + d +
                           "} % ![](d.png)"),
            std::string::npos)
      << cs[0].tex;
  // Media names follow the order in which the references appear, and the commented repeat of d
  // adds no second entry.
  EXPECT_EQ(media_names(cs[0].tex), (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(cs[0].error, std::nullopt);
  for (const auto& n : {a, b, c, d}) EXPECT_TRUE(fs::is_regular_file(staged(cs[0], n))) << n;
  EXPECT_EQ(test_support::read_bytes(staged(cs[0], a)), png("a"));
}

// Checks that nothing collected is lost without notice: unused images and failed references have
// to show up on some candidate.
TEST_F(LocalImages, LeftoversAndUnservedReferencesEndOnACandidate) {
  write_bytes(src() / "a.png", png("a"));
  write_bytes(src() / "b.png", png("b"));
  // Two files exist and two do not. Of these four, the candidates cite only a.png and gone.png, so
  // b.png and lost.png are left over, one as an image and one as an error.
  const auto assets = collect_refs({"a.png", "b.png", "gone.png", "lost.png"});
  std::vector<CandidateQuestion> cs{staged_candidate("第一题"), staged_candidate("第二题 ![](a.png) ![](gone.png)")};
  // Both candidates get the same OCR line about a.png, to show that it is cleared only where the
  // image is really bound.
  cs[0].note = "图片 a.png 未能在 OCR 中识别\n保留";
  cs[1].note = "图片 a.png 未能在 OCR 中识别\n另一条";
  ASSERT_TRUE(assets.bind_and_stage(store::pictures_in_staging_folder(root()), cs));
  const std::string a = name_of(png("a"), "png"), b = name_of(png("b"), "png");
  // The citing candidate: its image bound, the stale OCR line gone, the unserved reference marked.
  EXPECT_NE(cs[1].tex.find("\\includegraphics{assets/" + a + "} ![](gone.png)"), std::string::npos);
  EXPECT_EQ(cs[1].error->code, "E-CMD-IMPORT-ASSET");
  // The leftovers go to the first candidate already marked: the second.
  const std::string leftovers =
      "图片 lost.png：缺少原始图片文件；原文图片尚未绑定到生成题目：" + b + "；请恢复明确引用后重新整理，原附件已保留。";
  // The leftover b.png is staged and listed in the media of the second candidate, although its
  // text has no reference to it.
  EXPECT_TRUE(fs::is_regular_file(staged(cs[1], b)));
  EXPECT_EQ(media_names(cs[1].tex), (std::vector<std::string>{a, b}));
  // The order matters to the reader of the note: the surviving earlier line, then the candidate's
  // own failed reference, then the leftovers.
  EXPECT_EQ(cs[1].note, "另一条\n图片 gone.png：缺少原始图片文件\n" + leftovers);
  // The error holds only the leftovers message; the line about gone.png is found in the note
  // alone.
  EXPECT_EQ(cs[1].error->message, leftovers);
  // a.png was not bound here, so its OCR line is still true and stays.
  EXPECT_EQ(cs[0].note, "图片 a.png 未能在 OCR 中识别\n保留");
  EXPECT_EQ(cs[0].error, std::nullopt);
}

TEST_F(LocalImages, WithoutAnyCandidateCollectedImagesFailTheImport) {
  write_bytes(src() / "a.png", png("a"));
  std::vector<CandidateQuestion> none;
  // With no candidate there is nowhere to put the image, so the call must fail rather than drop
  // it.
  auto r = collect_refs({"a.png"}).bind_and_stage(store::pictures_in_staging_folder(root()), none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "E-CMD-IMPORT-ASSET: 未生成可承载附件的候选，原附件未删除");
  // The code at the head of the message also comes back as the code of the app error.
  EXPECT_EQ(to_app_error(r.error()).code(), "E-CMD-IMPORT-ASSET");
  // With nothing collected there is nothing to lose, so the same empty candidate list is a
  // success.
  EXPECT_TRUE(LocalAssets{}.bind_and_stage(store::pictures_in_staging_folder(root()), none));
}

// ---- The Word binding ----

class WordImages : public LocalImages {
 protected:
  // The base set-up has to run first, as staging needs the library it creates.
  void SetUp() override {
    LocalImages::SetUp();
    write_bytes(src() / "image1.png", png("w1"));
    assets_ = LocalAssets::collect("[图片: image1.png]", src());
    name_ = name_of(png("w1"), "png");
  }
  // Builds one source per candidate, in candidate order, with no images declared by the model. {1,
  // 2} says that the first candidate came from window 1 and the second from window 2.
  static std::vector<ai_split::CandidateWindowSource> from_windows(std::vector<std::size_t> windows) {
    std::vector<ai_split::CandidateWindowSource> out;
    for (std::size_t w : windows) out.push_back({.images = {}, .window_index = w});
    return out;
  }
  // Window numbers are indexes counted from zero, as word_image_window_anchors returns them.
  const std::vector<WordImageWindowAnchor> in_window_2_{{.window = 2, .reference = "image1.png"}};
  LocalAssets assets_;
  std::string name_;
};

TEST_F(WordImages, TheAnchorPlacesAPictureOnlyWithOneCandidateFromItsWindow) {
  // Neither text mentions the picture, so the window is the only evidence. Just the second
  // candidate came from window 2, which settles the place.
  std::vector<CandidateQuestion> one{staged_candidate("第一"), staged_candidate("第二")};
  ASSERT_TRUE(assets_.bind_and_stage_word_mimo_anchored(store::pictures_in_staging_folder(root()), one, from_windows({1, 2}), in_window_2_));
  // The picture goes on a line of its own directly before the end of the question.
  EXPECT_NE(one[1].tex.find("\n\\includegraphics{assets/" + name_ + "}\n\\end{question}"), std::string::npos);
  EXPECT_EQ(media_names(one[1].tex), (std::vector<std::string>{name_}));
  EXPECT_TRUE(fs::is_regular_file(staged(one[1], name_)));
  EXPECT_EQ(one[1].error, std::nullopt);
  EXPECT_EQ(one[0].error, std::nullopt);

  std::vector<CandidateQuestion> two{staged_candidate("第一"), staged_candidate("第二"), staged_candidate("第三")};
  // Two candidates share window 2, so the anchor no longer decides between them. The picture is
  // kept with the first of the pair, index 1, as a file and a media name, but is not drawn in its
  // text.
  ASSERT_TRUE(assets_.bind_and_stage_word_mimo_anchored(store::pictures_in_staging_folder(root()), two, from_windows({1, 2, 2}), in_window_2_));
  EXPECT_TRUE(fs::is_regular_file(staged(two[1], name_)));
  EXPECT_EQ(two[1].tex.find("\\includegraphics"), std::string::npos);
  EXPECT_EQ(media_names(two[1].tex), (std::vector<std::string>{name_}));
  EXPECT_EQ(two[1].error->message, "Word 图片 " + name_ + " 的源窗口产出 2 个候选，拒绝猜测归属");
  // Only the candidate holding the picture is marked, not the other one from the same window.
  EXPECT_EQ(two[2].error, std::nullopt);

  // No anchor at all: kept on the first candidate for review.
  std::vector<CandidateQuestion> lost{staged_candidate("第一")};
  ASSERT_TRUE(assets_.bind_and_stage_word_mimo_anchored(store::pictures_in_staging_folder(root()), lost, from_windows({0}), {}));
  EXPECT_EQ(lost[0].error->message, "Word 图片 " + name_ + " 没有可验证的 OOXML 源窗口锚点");

  // The only candidate of the window lacks its question end: kept there, both reasons named.
  std::vector<CandidateQuestion> open{staged_candidate("第一")};
  // Cuts the text from \end{question} onwards, which removes the spot where a picture would be
  // inserted.
  open[0].tex = open[0].tex.substr(0, open[0].tex.find("\\end{question}"));
  ASSERT_TRUE(assets_.bind_and_stage_word_mimo_anchored(store::pictures_in_staging_folder(root()), open, from_windows({2}), in_window_2_));
  EXPECT_EQ(open[0].error->message, "候选缺少 question 环境，不能安全补入 Word 图片");
  // The picture is still listed in the media, so it stays attached although it could not be
  // placed.
  EXPECT_EQ(media_names(open[0].tex), (std::vector<std::string>{name_}));
}

TEST_F(WordImages, FirmEvidenceDoublyClaimedAndCountsThatDiffer) {
  // Three strengths of evidence: a live marker in the text, a declaration by the model added
  // below, and a marker inside a comment.
  std::vector<CandidateQuestion> cs{staged_candidate("甲 [图片: image1.png]"), staged_candidate("乙"),
                                    staged_candidate("丙 % [图片: image1.png]")};
  // No candidate comes from window 2, so the anchor cannot place the picture and only direct
  // claims count.
  auto sources = from_windows({0, 0, 0});
  sources[1].images = {"image1.png"};  // the model declared it for the second
  ASSERT_TRUE(assets_.bind_and_stage_word_mimo_anchored(store::pictures_in_staging_folder(root()), cs, sources, in_window_2_));
  const std::string twice = "图片 " + name_ + " 被 AI 明确关联到多个候选，保留人工审核以避免错误复用";
  EXPECT_EQ(cs[0].error->message, twice);
  EXPECT_EQ(cs[1].error->message, twice);
  // The conflict marks the candidate but does not undo its own reference, which is still rewritten
  // to the staged file.
  EXPECT_NE(cs[0].tex.find("\\includegraphics{assets/" + name_ + "}"), std::string::npos);
  // A commented marker is no claim: this candidate is not counted among the claimants and its text
  // is left alone.
  EXPECT_EQ(cs[2].error, std::nullopt);
  EXPECT_NE(cs[2].tex.find("% [图片: image1.png]"), std::string::npos);

  std::vector<CandidateQuestion> ten(10, staged_candidate("题"));
  // The ten are copies with one shared item_id, which would mean one shared staging path. Fresh
  // ids make the check below look into ten different folders.
  for (auto& c : ten) c.item_id = ulid::issue(false);
  auto r = assets_.bind_and_stage_word_mimo_anchored(store::pictures_in_staging_folder(root()), ten, from_windows(std::vector<std::size_t>(9, 0)),
                                                     in_window_2_);
  ASSERT_FALSE(r);
  // Sources are matched to candidates by position, so ten against nine could shift every later
  // picture to a wrong question. The count is checked before any file is written.
  EXPECT_EQ(r.error().message(), "E-CMD-IMPORT-ASSET: Word 候选数 10 与来源窗口关联数 9 不一致，拒绝猜测图片归属");
  for (const auto& c : ten) EXPECT_FALSE(fs::exists(staged(c, name_)));
  std::vector<CandidateQuestion> none;
  // Both lists are empty here and so agree in length; the lack of candidates is reported with its
  // own message.
  EXPECT_EQ(assets_.bind_and_stage_word_mimo_anchored(store::pictures_in_staging_folder(root()), none, {}, {}).error().message(),
            "E-CMD-IMPORT-ASSET: 未生成可承载 Word 附件的候选，原附件未删除");
}

// ---- The re-split ----

class Resplit : public ImportAiTest {
 protected:
  // Only a.png is ever written, whatever media declares, so {"a.png", "gone.png"} gives a
  // candidate that declares a file it does not have. It uses EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  CandidateQuestion stage_old(std::vector<std::string> media) {
    CandidateQuestion old = staged_candidate("旧题 \\includegraphics{assets/a.png}", std::move(media));
    old.source_ref = "file.docx";
    EXPECT_TRUE(store::save_candidate(root(), old));
    EXPECT_TRUE(store::stage_candidate_asset(root(), old.item_id, "a.png", png("old")));
    return old;
  }
  fs::path assets_of(const CandidateQuestion& c) const {
    return store::candidate_path(root(), c.item_id).parent_path() / "assets";
  }
  // Runs the two steps in their required order: the new candidates must exist before pictures can
  // be carried to them. TRY returns the first error, and neither this helper nor the steps it
  // calls remove the old candidate.
  Result<std::vector<CandidateQuestion>, ResplitError> resplit(const CandidateQuestion& old) {
    auto fresh = TRY(resplit_candidate(&rt_, root(), old, kOpenAi, "gpt-4o", std::nullopt, std::nullopt));
    TRY(carry_pictures_over(root(), old, fresh, store::pictures_in_staging_folder(root())));
    return fresh;
  }
};

TEST_F(Resplit, TheOldAssetsMoveUnderTheirOwnNames) {
  const CandidateQuestion old = stage_old({"a.png"});
  openai_.script("/chat/completions", {chat(split_reply({"1. 新题 \\includegraphics{assets/a.png}", "2. 另一题"}))});
  auto r = resplit(old);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // Unlike a fresh import, a re-split keeps the staged name instead of making one from a hash, so
  // the assets/a.png reference in the new text stays valid.
  EXPECT_EQ(media_names((*r)[0].tex), (std::vector<std::string>{"a.png"}));
  EXPECT_EQ(test_support::read_bytes(assets_of((*r)[0]) / "a.png"), png("old"));
  EXPECT_EQ((*r)[0].source_ref, "file.docx");
  // Two questions out of one is the purpose of a re-split and raises no count warning.
  EXPECT_EQ((*r)[0].count_mismatch_warning, std::nullopt);
  EXPECT_TRUE(store::load_candidate(root(), old.item_id));  // the caller removes it
}

TEST_F(Resplit, ALinkedOrMissingAssetLeavesTheOldCandidateInPlace) {
  test_support::TempDir elsewhere;
  write_bytes(elsewhere.path() / "secret.png", png("secret"));
  const CandidateQuestion linked = stage_old({"a.png"});
  // The link is in the folder but not in the declared media, so the migration also looks at what
  // the folder holds and not only at the META list.
  fs::create_symlink(elsewhere.path() / "secret.png", assets_of(linked) / "b.png");
  openai_.script("/chat/completions", {chat(split_reply({"新题 \\includegraphics{assets/a.png}"}))});
  auto r = resplit(linked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "E-CMD-IMPORT-ASSET: 重拆分未替换原候选，附件尚未完整迁移：图片 assets/b.png：旧候选附件不是普通文件，拒绝跟随符号链接")
      << r.error().message();
  EXPECT_TRUE(store::load_candidate(root(), linked.item_id));
  // The refusal leaves the link itself in place as well, so the old folder is unchanged for
  // another attempt.
  EXPECT_TRUE(fs::is_symlink(assets_of(linked) / "b.png"));

  const CandidateQuestion missing = stage_old({"a.png", "gone.png"});
  // The reply cites no picture at all, and the missing file still stops the migration: what the
  // old candidate declared counts, not what the new text uses.
  openai_.script("/chat/completions", {chat(split_reply({"新题"}))});
  auto m = resplit(missing);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("图片 assets/gone.png：旧候选声明的附件在暂存区不存在"), std::string::npos)
      << m.error().message();
  EXPECT_TRUE(store::load_candidate(root(), missing.item_id));

  // A pipeline failure ends the re-split with its own text.
  openai_.script("/chat/completions", {chat("[]")});
  // This candidate still lacks gone.png, yet the splitting error is the one reported, because
  // carrying pictures over starts only after a successful split.
  EXPECT_EQ(resplit(missing).error().message(), "E-CMD-IMPORT-AI_SPLIT: AI 未能从文本中识别出任何题目");
}

TEST_F(Resplit, AFolderWithoutAssetsGivesNoMessages) {
  CandidateQuestion old = staged_candidate("旧题");
  ASSERT_TRUE(store::save_candidate(root(), old));
  // Having no pictures is a normal state, not a missing-file error, so a re-split of a plain text
  // question is not held up.
  const LocalAssets none = assets_of_staged_candidate(root(), old);
  EXPECT_TRUE(none.available.empty());
  EXPECT_TRUE(none.errors.empty());
}

}  // namespace
}  // namespace lorvix::import::assets
