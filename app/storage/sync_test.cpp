// Conflict copies, the path check, the archive and the dismiss list.
#include "app/storage/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/storage/test_support.hpp"

namespace lorvix::sync {
namespace {

using storage_test::names_in;
using storage_test::TempDir;
using storage_test::write_bytes;

TEST(ConflictNames, StripConflictSuffix) {
  struct Case {
    std::string name;
    std::optional<std::string> base;
  };
  // The refused names each break one rule: no conflict word in the note, no parentheses, no base
  // before them, or a last pair that is not the note. Full-width parentheses are other bytes than
  // "(" and ")", so they are not found at all.
  const Case cases[] = {
      {"q (conflicted copy)", "q"},
      {"q (conflicted copy 2024-05-01)", "q"},
      {"q  (Case Conflict)   ", "q"},
      {"题目 (冲突副本)", "题目"},
      {"a (冲突副本 2)", "a"},
      {"q (2)", std::nullopt},
      {"q", std::nullopt},
      {"(conflict)", std::nullopt},
      {"q (conflicted copy) (2)", std::nullopt},
      {"q （冲突副本）", std::nullopt},  // full-width parentheses
      {"q (draft)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_conflict_suffix(c.name), c.base) << c.name;
}

TEST(ConflictNames, CanonicalPaths) {
  EXPECT_EQ(canonical_rel_for("items/a (conflicted copy).lrq"), "items/a.lrq");
  // A source copy's canonical path ends in ".lrq" whatever extension the copy has; the asset below
  // keeps its own, in upper case.
  EXPECT_EQ(canonical_rel_for("b (conflict).txt"), "b.lrq");
  EXPECT_EQ(canonical_rel_for("items/plain.lrq"), std::nullopt);
  EXPECT_EQ(asset_canonical_rel("x/img (Case Conflict).PNG"), "x/img.PNG");
  EXPECT_EQ(asset_canonical_rel("x/noext (conflict)"), std::nullopt);
}

TEST(ConflictNames, RelativePathsOfTheLibrary) {
  struct Case {
    const char *root, *path, *rel;
  };
  // Iterating over "/lib/" yields "/", "lib" and an empty component. rel_of must skip the empty
  // one, or it would be compared with "items" and the path would count as outside the root.
  for (const auto& c : {Case{"/lib", "/lib/items/a.lrq", "items/a.lrq"},
                        Case{"/lib/", "/lib/items/a.lrq", "items/a.lrq"},
                        Case{"lib/", "lib/a.lrq", "a.lrq"},
                        Case{"/lib", "/other/a.lrq", "/other/a.lrq"}})
    EXPECT_EQ(rel_of(c.root, c.path), c.rel) << c.root << " " << c.path;
}

TEST(ConflictNames, PathCheckInOrder) {
  fs::path root = "/lib";
  EXPECT_EQ(validate_lib_rel(root, "").error(), "路径不能为空");
  // The lengths are explicit because a C string would end at the NUL: 5 bytes for the path, and 16
  // of message plus those 5 make 21. The path also climbs with "..", so this shows that the NUL
  // check comes first.
  EXPECT_EQ(validate_lib_rel(root, std::string("a\0/..", 5)).error(), std::string("路径含 NUL：a\0/..", 21));
  // Absolute and climbing at once; the absolute path is the one reported.
  EXPECT_EQ(validate_lib_rel(root, "/etc/../x").error(), "不允许绝对路径：/etc/../x");
  EXPECT_EQ(validate_lib_rel(root, "a/../../x").error(), "不允许路径上跳（含 ..）：a/../../x");
  // A "." component is accepted and stays in the result.
  EXPECT_EQ(*validate_lib_rel(root, "./a/b.lrq"), fs::path("/lib/./a/b.lrq"));
}

TEST(ConflictWalks, FindsCopiesOutsideSkippedFolders) {
  TempDir dir;
  // Each name that must not be found fails for its own reason: a.lrq has no note, ".LRQ" is not
  // matched as a source, and three files lie in skipped folders. The source.lrq in the q1 copy is
  // not listed either, as its own name has no note.
  for (const char* rel : {"a (conflicted copy).lrq", "a.lrq", "b (conflict).LRQ", "deep/er/c (冲突).lrq",
                          ".hidden/d (conflict).lrq", "target/e (conflict).lrq", "node_modules/f (conflict).lrq",
                          "img (conflict).PNG", "items/q1 (conflicted copy).q/source.lrq",
                          "items/q1 (conflicted copy).q/inner (conflict).lrq", "items/q2.q/source.lrq"})
    write_bytes(dir / rel, "x");
  // directory_iterator promises no order, so the paths are sorted before they are compared.
  auto rels = [&](std::vector<fs::path> paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(rel_of(dir.path(), p));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Two copied folders, one inside the other: only the outer one may appear in dirs.
  write_bytes(dir / "items/q3 (conflict).q/assets/nested (conflict).q/source.lrq", "x");
  auto [lrq, assets, dirs] = walk_conflicts(dir.path());
  EXPECT_EQ(rels(lrq), (std::vector<std::string>{"a (conflicted copy).lrq", "deep/er/c (冲突).lrq",
                                                 "items/q1 (conflicted copy).q/inner (conflict).lrq"}));
  EXPECT_EQ(rels(assets), std::vector<std::string>{"img (conflict).PNG"});
  EXPECT_EQ(rels(dirs), (std::vector<std::string>{"items/q1 (conflicted copy).q", "items/q3 (conflict).q"}));
}

TEST(ConflictArchive, ConsecutiveNamesAndRefusals) {
  TempDir dir;
  write_bytes(dir / "x/a (conflict).lrq", "1");
  write_bytes(dir / "b (conflict).lrq", "2");
  // The counter is shared by the whole process and may have moved already, so the numbers are
  // checked relative to this value.
  auto before = ARCHIVE_SEQ.load();
  ASSERT_TRUE(archive_copy(dir.path(), "x/a (conflict).lrq"));
  ASSERT_TRUE(archive_copy(dir.path(), "b (conflict).lrq"));
  EXPECT_FALSE(fs::exists(dir / "x/a (conflict).lrq"));
  auto names = names_in(dir / ".index/conflicts");
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) {
    // The counter stands between the first two dashes: in "1700-4-b.lrq" they are at 4 and 6, and
    // the text between them is "4".
    auto first = n.find('-'), second = n.find('-', first + 1);
    auto seq = std::stoull(n.substr(first + 1, second - first - 1));
    EXPECT_TRUE(seq == before || seq == before + 1) << n;
    // The a copy was archived first, so it must hold the lower number.
    EXPECT_TRUE(n.ends_with("a (conflict).lrq") ? seq == before : seq == before + 1) << n;
  }
  EXPECT_EQ(archive_copy(dir.path(), "../x").error(), "不允许路径上跳（含 ..）：../x");
  // This path passes validate_lib_rel and fails only at the rename, hence the other message.
  auto missing = archive_copy(dir.path(), "missing.lrq");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("归档副本失败 \"")) << missing.error();
}

TEST(DismissList, ReadsTrimmedDistinctLinesAndReportsUnreadableFiles) {
  TempDir dir;
  EXPECT_TRUE(read_dismiss_list(dir.path())->empty());
  // Covers a CRLF ending, a blank line, spaces around a path and a repeated path; two entries are
  // left.
  write_bytes(dismiss_list_path(dir.path()), "a.lrq\r\n\n  b/c.lrq  \na.lrq\n");
  EXPECT_EQ(*read_dismiss_list(dir.path()), (std::unordered_set<std::string>{"a.lrq", "b/c.lrq"}));
  fs::remove(dismiss_list_path(dir.path()));
  // The path now exists, so the error is not "no such file" and must come back as a failure, not
  // as an empty set.
  fs::create_directories(dismiss_list_path(dir.path()));  // a folder cannot be read as the list
  auto r = read_dismiss_list(dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("读 dismiss 清单失败：")) << r.error();
}

TEST(ConflictRecords, JsonKeysInOrder) {
  // The inner braces fill the members by position, so a change of member order in the structs
  // changes what these records mean.
  nlohmann::ordered_json list = ConflictList{
      .pairs = {{"a (c).lrq", "a", "a.lrq", "a (c).lrq"}},
      .orphans = {{"b (c).lrq", "b", std::nullopt, "b (c).lrq"}},
      .assets = {{"i (c).png", std::nullopt, "i (c).png", "", std::nullopt, "/l/i (c).png", std::nullopt, 3}},
      .dirs = {}};
  // Comparing the dumped text, not the parsed values, is what checks the key order. It also pins
  // null for an absent optional and [] for an empty list.
  EXPECT_EQ(list.dump(),
            R"({"pairs":[{"id":"a (c).lrq","baseName":"a","canonicalRel":"a.lrq","copyRel":"a (c).lrq"}],)"
            R"("orphans":[{"id":"b (c).lrq","baseName":"b","canonicalRel":null,"copyRel":"b (c).lrq"}],)"
            R"("assets":[{"id":"i (c).png","canonicalRel":null,"copyRel":"i (c).png","fileName":"",)"
            R"("mineAbs":null,"theirsAbs":"/l/i (c).png","mineSize":null,"theirsSize":3}],"dirs":[]})");
  EXPECT_EQ(nlohmann::ordered_json(Deletion{"a.lrq", "a.lrq", "p"}).dump(),
            R"({"id":"a.lrq","rel":"a.lrq","preview":"p"})");
}

}  // namespace
}  // namespace lorvix::sync
