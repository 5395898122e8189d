// The live preview through its commands, with the real engine on a real
// library and index: unchanged pages are neither rasterised nor written, a
// change redraws from the first changed page, stale pages go, a missing
// page file is recovered, ended sessions stay ended, the library is granted
// to the web view, and links in the page path are refused.
#include "app/exam/preview_sessions.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/command_table/all.hpp"
#include "app/library/scan_library.hpp"
#include "core/base/debug_text.hpp"
#include "tests/support/library_fixture.hpp"

namespace lorvix::exam::preview {
namespace {

using nlohmann::json;
using test_support::write_bytes;

// A question the translator takes.
std::string question(std::string_view id, std::string_view body) {
  // fmt treats a percent sign as plain text, so the first line really starts with two of them,
  // while each doubled brace prints as one.
  return fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                     "\\begin{{question}}\n{}\n\\end{{question}}\n",
                     id, body);
}

// Identifies one written state of a file: a replacement by a new file shows in the inode, a
// rewrite in place in the modification time. A file that cannot be examined gives zeros, so tests
// check for a nonzero inode before comparing.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Drives the preview through the command layer on an indexed library of 13 questions, q-1 to q-13,
// which is as many as the largest plan here uses. The asset scope hook is replaced by one that
// records each granted path, and `canonical` holds the root in the form that session folders are
// built from.
class LivePreview : public storage_test::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    commands::manage_all_states(states);
    states.find<scan_library::ScanHooks>()->allow_asset_scope = [this](const fs::path& p) -> Result<void> {
      granted.push_back(p);
      return {};
    };
    for (int i = 1; i <= 13; ++i)
      write_bytes(item(qid(i)), question(qid(i), fmt::format("第 {} 题：计算 ${}+{}$ 的值。", i, i, i)));
    auto built = scan_cmds::build_index(root);
    ASSERT_TRUE(built) << built.error();
    canonical = fs::canonical(root);
  }
  static std::string qid(int i) { return fmt::format("q-{}", i); }
  // `count` questions with 100 mm after each: two on the first page, three
  // on each further one.
  static ExamPlanWire plan(int count) {
    ExamPlanWire p;
    p.name = "预览测试";
    p.subject = "数学";
    p.variant = "student";
    ExamGroupWire group{"一、解答题", std::nullopt, {}};
    for (int i = 1; i <= count; ++i) group.items.push_back({qid(i), 1, 100});
    p.total_score = count;
    p.groups.push_back(std::move(group));
    return p;
  }
  // An empty `lib` stands for the fixture's library. The plan travels as JSON text, as it would
  // from the interface, so its wire names are exercised too.
  Result<json, commands::Failure> render(std::string_view session, const ExamPlanWire& p, const fs::path& lib = {}) {
    return call("render_exam_preview", {{"libraryRoot", (lib.empty() ? root : lib).string()},
                                        {"sessionId", session},
                                        {"plan", json::parse(to_json(p).dump())}});
  }
  // For renders that must succeed: a failure is recorded with its payload, and the caller gets a
  // null value.
  json rendered(std::string_view session, const ExamPlanWire& p) {
    auto r = render(session, p);
    EXPECT_TRUE(r) << (r ? "" : r.error().payload().dump());
    return r ? *r : json();
  }
  Result<json, commands::Failure> clear(std::string_view session, const fs::path& lib = {}) {
    return call("clear_exam_preview_session", {{"libraryRoot", (lib.empty() ? root : lib).string()}, {"sessionId", session}});
  }
  // The code and detail of a body's failure.
  static std::pair<std::string, std::string> refusal(const Result<json, commands::Failure>& r) {
    // A success is given a code no command uses, so it cannot match an expected refusal, and the
    // message shows what came back.
    if (r) return {"no failure", r->dump()};
    const json e = r.error().payload();
    return {e.value("code", ""), e.value("detail", "")};
  }
  // Takes the store's lock only for this one expression, so it must be called between commands and
  // not while the lock is held.
  std::size_t live_sessions() { return states.find<PreviewRenderState>()->sessions.lock_or_recover()->live.size(); }
  fs::path folder(std::string_view session) { return preview_output_dir(canonical, session); }
  fs::path page(std::string_view session, std::size_t n) { return preview_page_path(folder(session), n); }
  std::vector<FileStamp> stamps(std::string_view session, std::size_t count) {
    std::vector<FileStamp> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(stamp_of(page(session, i)));
    return out;
  }

  fs::path canonical;
  std::vector<fs::path> granted;
};

TEST_F(LivePreview, UnchangedPagesAreReusedAndAChangeRedrawsFromItsPage) {
  // Ten questions fill four pages: 2 + 3 + 3 + 2.
  const json first = rendered("s1", plan(10));
  EXPECT_EQ(first["pageCount"], 4);
  EXPECT_EQ(first["refreshedPages"], 4);
  EXPECT_EQ(first["cacheHits"], 0);
  ASSERT_EQ(first["pagePaths"].size(), 4u);
  EXPECT_EQ(first["pagePaths"][3], page("s1", 3).string());
  // Exactly one grant, and for the canonical root, since page paths are given in that form.
  EXPECT_EQ(granted, std::vector<fs::path>{canonical}) << "the web view may load the library's files";
  const auto before = stamps("s1", 4);
  for (const auto& s : before) EXPECT_NE(s.inode, 0u);

  const json again = rendered("s1", plan(10));
  EXPECT_EQ(again["cacheHits"], 4);
  EXPECT_EQ(again["refreshedPages"], 0);
  EXPECT_EQ(stamps("s1", 4), before) << "an unchanged render writes no file";

  auto edited = plan(10);
  // The first page holds two questions, so index 2 opens the second page. One reused page and
  // three redrawn ones are expected.
  edited.groups[0].items[2].spacing_after_mm = 99;  // the first question of page 2
  const json changed = rendered("s1", edited);
  EXPECT_EQ(changed["pageCount"], 4);
  EXPECT_EQ(changed["cacheHits"], 1);
  EXPECT_EQ(changed["refreshedPages"], 3) << "no page after the first changed one counts as unchanged";
  const auto after = stamps("s1", 4);
  EXPECT_EQ(after[0], before[0]);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(after[i], before[i]) << "page " << i;
}

TEST_F(LivePreview, AMissingPageFileMakesTheNextRenderWriteEveryPage) {
  ASSERT_EQ(rendered("s1", plan(6))["pageCount"], 3);
  // Six questions give three pages, 2 + 3 + 1, and the middle file goes. The plan is unchanged, so
  // only the file check can notice; it drops every hash, and the two surviving pages are written
  // again as well.
  fs::remove(page("s1", 1));
  const json r = rendered("s1", plan(6));
  EXPECT_EQ(r["cacheHits"], 0);
  EXPECT_EQ(r["refreshedPages"], 3);
  EXPECT_TRUE(fs::is_regular_file(page("s1", 1)));
}

TEST_F(LivePreview, AShrunkPlanRemovesOnlyTheStalePages) {
  // Thirteen questions take five pages and six take three, so page-3.png and page-4.png become
  // stale. The two extra files test the name match: one has another name altogether, the other has
  // no number between prefix and suffix.
  ASSERT_EQ(rendered("s1", plan(13))["pageCount"], 5);
  write_bytes(folder("s1") / "notes.txt", "keep");
  write_bytes(folder("s1") / "page-x.png", "keep");
  const json r = rendered("s1", plan(6));
  EXPECT_EQ(r["pageCount"], 3);
  EXPECT_EQ(r["refreshedPages"], 3) << "every footer names the new page count";
  EXPECT_EQ(test_support::names_in(folder("s1")),
            (std::vector<std::string>{"notes.txt", "page-0.png", "page-1.png", "page-2.png", "page-x.png"}));
}

TEST_F(LivePreview, EndedSessionsAreRefusedAndTheirFoldersGo) {
  ASSERT_TRUE(render("s1", plan(2)));
  auto cleared = clear("s1");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  EXPECT_FALSE(fs::exists(folder("s1")));
  const std::pair<std::string, std::string> retired{"E-CMD-PREVIEW", "预览 session 已清理，拒绝重建: s1"};
  EXPECT_EQ(refusal(render("s1", plan(2))), retired);
  EXPECT_FALSE(fs::exists(folder("s1"))) << "nothing is created for a retired key";

  // Clearing an id with neither a live entry nor a folder succeeds and still retires it, so a
  // render that arrives after its clear is refused.
  ASSERT_TRUE(clear("never-rendered"));
  EXPECT_EQ(refusal(render("never-rendered", plan(2))).first, "E-CMD-PREVIEW");

  // The key pairs the root with the id, so the retired s1 of the first library does not block s1
  // here.
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  ASSERT_TRUE(library::create_library(other, "另一库", "数学", "高中"));
  write_bytes(other / "items/q-1.q/source.lrq", question("q-1", "别处的题。"));
  write_bytes(other / "items/q-2.q/source.lrq", question("q-2", "别处的题。"));
  ASSERT_TRUE(scan_cmds::build_index(other));
  EXPECT_TRUE(render("s1", plan(2), other)) << "the same id in another library is another session";
}

// A question written in TeX the preview's translator does not take is told
// apart from a preview that broke: the exported PDF still prints it.
TEST_F(LivePreview, TexThePreviewCannotSetHasItsOwnCode) {
  write_bytes(item("q-tri"), question("q-tri", "在 $\\triangle ABC$ 中，求面积。"));
  ASSERT_TRUE(scan_cmds::build_index(root));
  auto p = plan(1);
  // The question exists and its file is read, so the failure comes from translation and names the
  // question. Below, TeX in the plan's own name gets the same code without any bad question.
  p.groups[0].items.push_back({"q-tri", 1, 0});
  p.total_score = 2;
  EXPECT_EQ(refusal(render("s1", p)), std::pair(std::string("E-CMD-PREVIEW-UNSUPPORTED"),
                                                std::string("题目 q-tri 无法转换为 Typst：不支持的正文宏：triangle")));
  p.name = "卷 \\quad 名";
  p.groups[0].items.pop_back();
  p.total_score = 1;
  EXPECT_EQ(refusal(render("s1", p)).first, "E-CMD-PREVIEW-UNSUPPORTED");
}

TEST_F(LivePreview, ANinthSessionEvictsTheLeastRecentlyUsed) {
  // Fills all eight places, with s0 the oldest. The extra render moves s0 to the newest stamp, so
  // the ninth session must push out s1, whose folder goes and whose key is then refused.
  for (int s = 0; s < 8; ++s) ASSERT_TRUE(render(fmt::format("s{}", s), plan(1)));
  ASSERT_TRUE(render("s0", plan(1)));  // s1 is now the least recently used
  ASSERT_TRUE(render("s8", plan(1)));
  EXPECT_EQ(live_sessions(), 8u);
  EXPECT_FALSE(fs::exists(folder("s1")));
  EXPECT_TRUE(fs::exists(folder("s0")));
  EXPECT_EQ(refusal(render("s1", plan(1))).second, "预览 session 已清理，拒绝重建: s1");
}

TEST_F(LivePreview, RefusalsComeBeforeAnythingIsTouched) {
  // One id per rule: empty, one byte over the limit of 96, a capital letter, an underscore and a
  // slash.
  for (std::string id : {std::string(""), std::string(97, 'a'), std::string("Upper"), std::string("a_b"), std::string("a/b")}) {
    EXPECT_EQ(refusal(render(id, plan(1))),
              std::pair(std::string("E-CMD-PARSE"),
                        fmt::format("preview session id {} 非法：允许 [a-z0-9-]，长度 1..=96", debug_text::quoted(id))))
        << id;
  }
  auto missing = plan(1);
  missing.groups[0].items.push_back({"gone", 0, 0});
  // Set to show that the preview ignores it: the missing question still ends the render, although
  // the message mentions the option.
  missing.allow_missing = true;
  EXPECT_EQ(refusal(render(std::string(96, 'a'), missing)),
            std::pair(std::string("E-CMD-MISSING-QID"), std::string("qid gone 在题库中不存在(开启 allowMissing 可跳过)")));

  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(refusal(render("s1", plan(1), plain)),
            std::pair(std::string("E-CMD-NOT-LIBRARY-ROOT"),
                      "路径不是已登记的题库根目录（缺 .lorvixlib 标记），拒绝扫描：" + plain.string()));
  EXPECT_EQ(refusal(clear("s1", plain)).first, "E-CMD-NOT-LIBRARY-ROOT");
  // None of the refusals may leave a trace. The missing question is found before a session is
  // created, so there is no preview folder and the 96-byte id can still be used below.
  EXPECT_FALSE(fs::exists(canonical / ".index" / "preview"));
  EXPECT_EQ(live_sessions(), 0u);
  EXPECT_TRUE(render(std::string(96, 'a'), plan(1))) << "96 bytes are accepted";
}

TEST_F(LivePreview, AnAssetScopeRefusalEndsTheRender) {
  // Replaces the recording hook from SetUp. The grant is asked for before the store is touched, so
  // a refusal leaves no live session behind.
  states.find<scan_library::ScanHooks>()->allow_asset_scope = [](const fs::path&) -> Result<void> {
    return fail(std::string("scope refused"));
  };
  EXPECT_EQ(refusal(render("s1", plan(1))),
            std::pair(std::string("E-CMD-IO"), std::string("将实时预览题库加入 asset scope 失败: scope refused")));
  EXPECT_EQ(live_sessions(), 0u);
}

TEST_F(LivePreview, ALinkedRootIsTheSameSession) {
  fs::create_directory_symlink(root, dir.path() / "via-link");
  ASSERT_TRUE(render("s1", plan(2)));
  // Two questions fit on one page, so a single hit means the whole paper was reused. The linked
  // path and the trailing slash must each reach the same hashes, and the store must still hold one
  // session.
  EXPECT_EQ(rendered("s1", plan(2))["cacheHits"], 1);
  auto through_link = render("s1", plan(2), dir.path() / "via-link");
  ASSERT_TRUE(through_link);
  EXPECT_EQ((*through_link)["cacheHits"], 1);
  auto trailing = render("s1", plan(2), fs::path(root.string() + "/"));
  ASSERT_TRUE(trailing);
  EXPECT_EQ((*trailing)["cacheHits"], 1);
  EXPECT_EQ(live_sessions(), 1u);
  EXPECT_EQ(granted.back(), canonical);
}

TEST_F(LivePreview, ALinkInThePagePathIsRefusedWithNothingWritten) {
  test_support::TempDir outside;
  fs::create_directories(canonical / ".index");
  // The link sits where the session folders go, so creating the folder is what gets refused, and
  // the target must stay empty.
  fs::create_directory_symlink(outside.path(), canonical / ".index" / "preview");
  EXPECT_EQ(refusal(render("s1", plan(2))),
            std::pair(std::string("E-CMD-IO"),
                      "创建预览缓存目录失败: 路径包含符号链接：" + (canonical / ".index/preview").string()));
  EXPECT_TRUE(test_support::names_in(outside.path()).empty());

  // Removes the link itself and leaves its target alone. The second half needs a successful render
  // first, because the page check only looks at files for which the session holds hashes.
  fs::remove(canonical / ".index" / "preview");
  ASSERT_TRUE(render("s2", plan(2)));
  fs::remove(page("s2", 0));
  write_bytes(outside.path() / "target.png", "mine");
  // The link points to a real file, which a plain existence test would accept and a write through
  // it would overwrite. The refusal comes from the check of the cached pages, so its text has no
  // prefix about writing.
  fs::create_symlink(outside.path() / "target.png", page("s2", 0));
  EXPECT_EQ(refusal(render("s2", plan(2))),
            std::pair(std::string("E-CMD-IO"), "路径包含符号链接：" + page("s2", 0).string()));
  EXPECT_EQ(test_support::read_bytes(outside.path() / "target.png"), "mine");

  // Clearing must delete the link as an entry of the folder and not reach the file it points to.
  ASSERT_TRUE(clear("s2")) << "the folder holds a link, it is not one";
  EXPECT_EQ(test_support::read_bytes(outside.path() / "target.png"), "mine");
  EXPECT_FALSE(fs::exists(folder("s2")));
}

TEST(PreviewSessionStore, RetirementKeepsTheNewest64) {
  PreviewSessions s;
  const PreviewSessionKey first{"/lib", "first"};
  s.retire(first);
  // With `first` at stamp 1 and k0 to k62 at stamps 2 to 64, the store is exactly full and nothing
  // has been dropped yet.
  for (int i = 0; i < 63; ++i) s.retire({"/lib", fmt::format("k{}", i)});
  EXPECT_TRUE(s.is_retired(first));
  // The store is full, so the oldest key is dropped, which is `first` itself, and it comes back
  // with stamp 65. That leaves k0 as the oldest, and k-late pushes it out.
  s.retire(first);  // a fresh stamp: now the newest
  s.retire({"/lib", "k-late"});
  EXPECT_TRUE(s.is_retired(first));
  EXPECT_FALSE(s.is_retired({"/lib", "k0"})) << "the oldest went";
  EXPECT_EQ(s.retired.size(), 64u);
  // Sixty-four new keys replace the whole store, so n0 is now the oldest one still kept. The same
  // id under another root was never retired.
  for (int i = 0; i < 64; ++i) s.retire({"/lib", fmt::format("n{}", i)});
  EXPECT_FALSE(s.is_retired(first)) << "64 later retirements push a key out";
  EXPECT_TRUE(s.is_retired({"/lib", "n0"}));
  EXPECT_FALSE(s.is_retired({"/other", "n0"}));
}

}  // namespace
}  // namespace lorvix::exam::preview
