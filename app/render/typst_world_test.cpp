/*
 * Checks the font cache, the directory check and the file rules of a world against real folders
 * and links in temporary directories. The font cache belongs to the whole process, so its test
 * first fills all the places with folders of its own and relies on nothing left by others. The
 * world tests build their worlds through the public factories and then ask for virtual paths, so
 * the ids, the folders and the rules for names are tried together.
 */
#include "app/render/typst_world.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/render/preview.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::world {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

bool is_live(const std::string& key) {
  auto keys = live_font_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

TEST(FontCache, KeepsEightTemplateFoldersLeastRecentlyUsedFirstOut) {
  TempDir tmp;
  std::vector<std::string> keys;
  // Folders 0 to 7 take the eight places, pushing out whatever was there before. The ninth request
  // is the first that has to evict one of them.
  for (int i = 0; i < 9; ++i) {
    fs::create_directories(tmp / std::to_string(i));
    if (i == 8) {
      // Folder 0 was used again: folder 1 is now the oldest.
      EXPECT_EQ((*font_resources_for_template(tmp / "0"))->key, keys[0]);
    }
    keys.push_back((*font_resources_for_template(tmp / std::to_string(i)))->key);
  }
  EXPECT_EQ(live_font_keys().size(), 8u);
  EXPECT_TRUE(is_live(keys[0]));
  EXPECT_FALSE(is_live(keys[1]));

  // Asked again, the evicted folder is searched anew under a new key, and
  // the helper drops the compilers of keys no longer live.
  auto again = font_resources_for_template(tmp / "1");
  EXPECT_NE((*again)->key, keys[1]);
  auto pdf = preview::render_document_pdf("x", tmp / "1", tmp / "1");
  EXPECT_TRUE(pdf) << pdf.error().to_string();
}

TEST(CanonicalDirectory, ResolvesOrSaysWhy) {
  TempDir tmp;
  fs::create_directories(tmp / "d");
  fs::create_directory_symlink(tmp / "d", tmp / "link");
  // The expected side is resolved too, since the temporary folder may itself lie behind a link.
  EXPECT_EQ(canonical_directory(tmp / "link", "exam-zh 模板目录"), fs::canonical(tmp / "d"));
  auto missing = canonical_directory(tmp / "nope", "exam-zh 模板目录");
  ASSERT_FALSE(missing);
  // Only the start is compared, because the system's own words for the error follow it.
  EXPECT_TRUE(missing.error().starts_with("读取exam-zh 模板目录 " + (tmp / "nope").string() + " 失败: "));
  test_support::write_bytes(tmp / "f", "x");
  // The message names the resolved path and not the one that was passed in.
  EXPECT_EQ(canonical_directory(tmp / "f", "assets 根目录").error(),
            "assets 根目录不是目录: " + fs::canonical(tmp / "f").string());
}

TEST(LorvixWorld, ServesSourcesAndTheFixedDate) {
  TempDir tmp;
  auto q = QuestionSource::create("q-1", "题");
  auto w = LorvixWorld::create_with_question_sources("main", {std::move(*q)}, tmp.path(), tmp.path());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->source(kMainPath), "main");
  // The folder name is the id in hex, byte by byte: q is 71, the hyphen 2d and the digit 1 is 31,
  // hence "712d31".
  EXPECT_EQ(w->source("/lorvix-spike/questions/712d31/body.typ"), "题");
  // A question's text is reached through `source` alone. The same path asked for as a file finds
  // nothing.
  EXPECT_FALSE(w->file("/lorvix-spike/questions/712d31/body.typ"));
  EXPECT_EQ(w->today(-5).year, 2026);
  EXPECT_EQ(w->today().day_of_year, 1);
  // A bad id is reported before the missing directories.
  auto bad = LorvixWorld::create_with_question_sources("m", {QuestionSource{"Q", "x", {}}}, "/nope", "/nope");
  EXPECT_TRUE(bad.error().starts_with("非法题目 ID"));
}

// A world serves pictures and nothing else: of a question's own folder, and
// of the assets root when it has one (a paper and its preview have none, so
// a name of the library under "/assets/" finds nothing).
TEST(LorvixWorld, ServesOnlyPicturesOfTheFoldersItWasGiven) {
  TempDir tmp;
  const fs::path lib = tmp / "lib";
  const fs::path own = lib / "items" / "q-1.q" / "assets";
  // All files hold the same bytes, which are no real picture, so only the name and the place can
  // decide what is served.
  for (const char* name : {"fig.png", "photo.JPG", "page.pdf", "notes.txt", ".hidden/fig.png"})
    test_support::write_bytes(own / name, "PICTURE");
  test_support::write_bytes(lib / "items" / "q-1.q" / "source.lrq", "%%LORVIX-META");
  test_support::write_bytes(lib / "items" / "q-2.q" / "assets" / "sol.png", "PICTURE");
  test_support::write_bytes(lib / ".index" / "build" / "e" / "exam.pdf", "%PDF");
  // The link's own name has no dot, so only the check after resolving can refuse what lies behind
  // it.
  fs::create_directory_symlink(own / ".hidden", own / "shown");
  auto question = QuestionSource::create("q-1", "题");
  ASSERT_TRUE(question);
  auto paper = LorvixWorld::create_with_question_sources("main", {std::move(*question).with_assets_dir(own)},
                                                         std::nullopt, tmp.path());
  // This world has an assets root and no questions, the reverse of `paper`, so each way to a
  // folder is tried alone.
  auto handout = LorvixWorld::create("main", lib / "items" / "q-2.q" / "assets", tmp.path());
  ASSERT_TRUE(paper && handout);
  const std::string mine = "/lorvix-spike/questions/712d31/assets/";
  struct Case {
    const LorvixWorld* world;
    std::string path;
    bool served;
  };
  // The refused paths name files that do exist, so a refusal comes from a rule and not from a
  // missing file. The last one climbs from the folder of q-2 to a real picture of q-1, outside the
  // root.
  const Case cases[] = {
      {&*paper, mine + "fig.png", true},
      {&*paper, mine + "photo.JPG", true},
      {&*paper, mine + "page.pdf", false},
      {&*paper, mine + "notes.txt", false},
      {&*paper, mine + ".hidden/fig.png", false},
      {&*paper, mine + "shown/fig.png", false},
      {&*paper, mine + "../source.lrq", false},
      {&*paper, "/assets/items/q-2.q/assets/sol.png", false},
      {&*paper, "/assets/.index/build/e/exam.pdf", false},
      {&*handout, "/assets/sol.png", true},
      {&*handout, "/assets/../../q-1.q/assets/fig.png", false},
  };
  for (const auto& c : cases) {
    // Adds the path to a failure message, as all cases share one check.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.world->file(c.path).has_value(), c.served);
  }
}

}  // namespace
}  // namespace lorvix::world
