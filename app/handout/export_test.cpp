// Packs written from a real library folder and read back by Python's zipfile:
// entry order and properties, the manifest and folder-tree bytes, what stays
// out, the failures; then the library export with its id filter, temporary
// file and rename.
#include "app/handout/export.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "tests/support/scratch.hpp"
#include "tests/support/pack_library.hpp"
#include "tests/support/python_zip.hpp"

namespace lorvix::export_ {
namespace {

using nlohmann::json;
using test_support::read_bytes;
using test_support::TempDir;
using testing::pack_question;
using testing::put_file;
using testing::put_question;
using testing::put_shared_media;
using testing::python_zip_entries;
using testing::question_dir;

// Real library folders are built in a temporary directory, packed, and read back through Python as
// rows of entry properties, from which the fixture's helpers pick names and contents; the contents
// arrive as hex and are turned back into bytes here. Tests that call write_pack directly take a
// new number for each output file, because it refuses a path that exists. The export_library tests
// may reuse a target, since that call replaces it. The last test needs no library and checks the
// temporary names alone.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// GoogleTest builds a new fixture for each test, so the library, its meta and the counter start
// afresh.
class Pack : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "lib";
    fs::create_directories(root);
    auto created = library::create_library(root, "源库", "数学", "高中");
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unset
    // meta.
    ASSERT_TRUE(created) << created.error();
    meta = *created;
  }
  // Entries as Python sees them, after a successful write.
  json write(const std::vector<std::string>& ids, const library::LibraryMeta& m) {
    const fs::path out = dir / fmt::format("p{}.lrpack", ++written);
    auto r = write_pack(root, ids, m, out);
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_TRUE(r) << r.error();
    return python_zip_entries(out);
  }
  static std::vector<std::string> names(const json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e[0]);
    return out;
  }
  static std::string data(const json& entries, std::string_view name) {
    for (const auto& e : entries)
      if (e[0] == name) return unhex(e[7]);
    // Records the failure and returns an empty string, so the remaining checks of the test still
    // run.
    ADD_FAILURE() << "no entry " << name;
    return {};
  }

  TempDir dir;
  fs::path root;
  library::LibraryMeta meta;
  int written = 0;
};

TEST_F(Pack, LayoutPropertiesManifestAndFolderTree) {
  put_question(root, "b");
  put_question(root, "a");
  const fs::path b_assets = question_dir(root, "b") / "assets";
  // The explicit length of 10, eight signature bytes and two more, keeps the zero byte and the
  // 0xFF after it.
  put_file(b_assets / "pic.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  put_shared_media(root, "b", "clip.mp4", "movie bytes");
  // It has the name of a stub but not the content. It must be carried as an ordinary asset, with
  // no shared object after it.
  put_file(b_assets / "bad.mediaref", "no header here\n");
  // Neither this file in a subfolder nor the link below may show up in the pack: assets are the
  // regular files directly in the folder.
  put_file(b_assets / "sub" / "deep.png", "deep");
  fs::create_symlink(b_assets / "pic.png", b_assets / "link.png");
  put_shared_media(root, "a", "same.mp4", "movie bytes");  // the same object, under another name
  put_file(question_dir(root, "a") / "notes.txt", "not an asset");
  // Of the listed ids only "x" is not exported. Folder "f" therefore shrinks from x, b, a to b, a
  // in the same order, while "g" and "h" stay in the tree although their items are empty.
  put_file(root / "folders.json",
           R"({"schema":"0.2","modificationTime":"2026-01-01T00:00:00Z","folders":[)"
           R"({"id":"f","name":"第一章","description":"d","tags":["t"],"items":["x","b","a"],"children":[)"
           R"({"id":"g","name":"小节","description":"","tags":[],"items":["x"],"children":[]}]},)"
           R"({"id":"h","name":"空","description":"","tags":[],"items":[],"children":[]}]})");

  // The ids are given against the alphabet, so the expected order shows that the pack follows the
  // argument and does not sort.
  const json entries = write({"b", "a"}, meta);

  const std::string relpath = testing::shared_relpath_for("clip.mp4", "movie bytes");
  // Assets come in the order of the directory listing, each stub's object right after it.
  std::vector<std::string> expected = {"items/b.q/source.lrq"};
  // The order of a directory listing is up to the file system, so the expected names are taken
  // from a listing of the same unchanged folder instead of a fixed list.
  for (const auto& e : fs::directory_iterator(b_assets)) {
    const std::string name = e.path().filename().string();
    // is_regular_file follows links and would accept link.png, so links need a test of their own.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    expected.push_back("items/b.q/assets/" + name);
    if (name == "clip.mp4.mediaref") expected.push_back("shared_media/" + relpath);
  }
  // The second question brings its stub but no object after it, because the object both stubs lead
  // to is already in the pack. The folder tree and the manifest come last.
  for (const char* tail : {"items/a.q/source.lrq", "items/a.q/assets/same.mp4.mediaref", "folders.json", "manifest.json"})
    expected.push_back(tail);
  EXPECT_EQ(names(entries), expected);

  for (const auto& e : entries) {
    SCOPED_TRACE(e[0].get<std::string>());
    EXPECT_EQ(e[1], 8);
    // 1980-01-01 is the earliest date a ZIP entry can hold. With this fixed value the times of the
    // source files do not reach the pack.
    EXPECT_EQ(e[2], json::array({1980, 1, 1, 0, 0, 0}));
    // Octal: a regular file that its owner may write and others may read.
    EXPECT_EQ(e[3], 0100644);
    EXPECT_EQ(e[4], 3);
    EXPECT_EQ(e[6], 0);
  }
  EXPECT_EQ(data(entries, "items/b.q/source.lrq"), pack_question("b"));
  EXPECT_EQ(data(entries, "items/b.q/assets/pic.png"), std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  EXPECT_EQ(data(entries, "shared_media/" + relpath), "movie bytes");

  // The whole text is compared, so key order, indentation, empty lists written as [] and the
  // absent final line feed all count. The modificationTime is the one from the library's file, not
  // the time of the export.
  EXPECT_EQ(data(entries, "folders.json"),
            "{\n  \"schema\": \"0.2\",\n  \"modificationTime\": \"2026-01-01T00:00:00Z\",\n  \"folders\": [\n"
            "    {\n      \"id\": \"f\",\n      \"name\": \"第一章\",\n      \"description\": \"d\",\n"
            "      \"tags\": [\n        \"t\"\n      ],\n      \"items\": [\n        \"b\",\n        \"a\"\n      ],\n"
            "      \"children\": [\n        {\n          \"id\": \"g\",\n          \"name\": \"小节\",\n"
            "          \"description\": \"\",\n          \"tags\": [],\n          \"items\": [],\n"
            "          \"children\": []\n        }\n      ]\n    },\n"
            "    {\n      \"id\": \"h\",\n      \"name\": \"空\",\n      \"description\": \"\",\n      \"tags\": [],\n"
            "      \"items\": [],\n      \"children\": []\n    }\n  ]\n}");

  const std::string manifest = data(entries, "manifest.json");
  // The matches point into the searched string, so manifest has to be a named string that outlives
  // them.
  std::smatch at;
  // The time of export cannot be known beforehand. It is checked by its shape and then put into
  // the expected text, so that the rest can be compared byte for byte.
  ASSERT_TRUE(std::regex_search(manifest, at, std::regex("\"exported_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"")));
  EXPECT_EQ(manifest, fmt::format("{{\n  \"schema\": \"1\",\n  \"source_library_uuid\": \"{}\",\n"
                                  "  \"source_library_name\": \"源库\",\n  \"exported_at\": \"{}\",\n"
                                  "  \"app_version\": \"0.7.0-594\",\n  \"question_count\": 2,\n"
                                  "  \"question_ids\": [\n    \"b\",\n    \"a\"\n  ]\n}}",
                                  *meta.uuid, at[1].str()));
  // The written manifest must pass the strict parser, with the ids still in the order of the
  // export.
  auto back = parse_manifest(manifest);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->question_ids, (std::vector<std::string>{"b", "a"}));
}

TEST_F(Pack, SmallCases) {
  // No folders, no uuid, no ids: only the manifest.
  library::LibraryMeta bare = meta;
  // Done on a copy, because later writes in this test use meta with its uuid.
  bare.uuid.reset();
  const json only = write({}, bare);
  EXPECT_EQ(names(only), std::vector<std::string>{"manifest.json"});
  const std::string m = data(only, "manifest.json");
  // A missing uuid is written as null; the key itself stays.
  EXPECT_NE(m.find("\"source_library_uuid\": null"), std::string::npos);
  EXPECT_NE(m.find("\"question_count\": 0,\n  \"question_ids\": []\n}"), std::string::npos);

  // A damaged tree and an empty one are left out silently.
  put_question(root, "a");
  for (std::string_view tree : {"{ broken", R"({"schema":"0.2","modificationTime":"x","folders":[]})"}) {
    put_file(root / "folders.json", tree);
    EXPECT_EQ(names(write({"a"}, meta)), (std::vector<std::string>{"items/a.q/source.lrq", "manifest.json"}));
  }

  // An asset name that is not UTF-8 is stored with U+FFFD; its bytes are copied as they are.
  put_file(question_dir(root, "a") / "assets" / "x\xff.png", std::string("\0\x01", 2));
  const json lossy = write({"a"}, meta);
  // The source is entry 0, so the single asset is entry 1.
  EXPECT_EQ(names(lossy)[1], "items/a.q/assets/x\uFFFD.png");
  EXPECT_EQ(data(lossy, "items/a.q/assets/x\uFFFD.png"), std::string("\0\x01", 2));
}

TEST_F(Pack, FailuresNameWhatFailed) {
  put_question(root, "a");
  // Folder and file both exist here, so the failure comes from the content: the bytes FF FE are
  // not UTF-8.
  put_file(question_dir(root, "bad") / "source.lrq", "\xff\xfe");
  put_file(question_dir(root, "m") / "source.lrq", pack_question("m"));
  // The stub is well formed, but the object it names is not stored, so the failure comes when the
  // object is read.
  put_file(question_dir(root, "m") / "assets" / "v.mp4.mediaref", testing::stub_for("v.mp4", "absent"));
  const std::string relpath = testing::shared_relpath_for("v.mp4", "absent");
  struct Case {
    std::vector<std::string> ids;
    std::string starts;
  };
  // The repeated id shows that ids are not de-duplicated: the second source would take an entry
  // name already in use. In the second case "a" is fine, and the message has to name "bad", the
  // question that failed.
  const std::vector<Case> cases = {
      {{"a", "a"}, "E-CMD-EXPORT: 写 zip entry 失败：File already exists"},
      {{"a", "bad"}, "E-CMD-EXPORT: 读题目 bad 源文件失败："},
      {{"nope"}, "E-CMD-EXPORT: 读题目 nope 源文件失败：No such file or directory"},
      {{"m"}, "E-CMD-EXPORT: 读共享媒体 " + relpath + " 失败（m 的 v.mp4.mediaref 指向的实体缺失）：No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    // Each case gets its own path, because a failed write may leave a partial file that would make
    // the next one fail for another reason.
    const fs::path out = dir / fmt::format("f{}.lrpack", ++written);
    auto r = write_pack(root, c.ids, meta, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error();
  }

  put_file(dir / "exists.lrpack", "keep me");
  auto r = write_pack(root, {"a"}, meta, dir / "exists.lrpack");
  ASSERT_FALSE(r);
  // Error 17 is EEXIST: the file is created exclusively, so an existing one is neither truncated
  // nor replaced, as the next check confirms.
  EXPECT_EQ(r.error(), "E-CMD-EXPORT: 创建导出临时文件失败：File exists（系统错误 17）");
  EXPECT_EQ(read_bytes(dir / "exists.lrpack"), "keep me");
}

// What the importer would refuse is refused as it is written: a file past
// its size limit, files past the sum (sparse files, nothing of them read).
TEST_F(Pack, APackTheImporterWouldRefuseIsNotWritten) {
  // resize_file extends the empty file without writing data, so on a file system with sparse files
  // the large sizes take hardly any space.
  auto sparse = [](const fs::path& file, std::uint64_t size) {
    put_file(file, "");
    fs::resize_file(file, size);
  };
  put_question(root, "huge");
  // One byte past the limit; the files of the other case sit exactly on it and must pass this
  // check.
  sparse(question_dir(root, "huge") / "assets" / "film.bin", kMaxPackEntryBytes + 1);
  put_question(root, "many");
  // Each file is allowed by itself. Four add up to 2,097,152,000 bytes, still under the total of
  // 2,147,483,648; the fifth brings the sum to 2,621,440,000 and the refusal.
  for (int i = 0; i < 5; ++i)
    sparse(question_dir(root, "many") / "assets" / fmt::format("part{}.bin", i), kMaxPackEntryBytes);
  struct Case {
    std::string id, error;
  };
  const std::vector<Case> cases = {
      {"huge", "E-CMD-EXPORT: huge/film.bin 超过导入的单文件上限 500 MiB，这样的包无法再导入"},
      {"many", "E-CMD-EXPORT: 导出包的累计大小超过导入上限 2 GiB，这样的包无法再导入；请分批导出"},
  };
  for (const auto& c : cases) {
    auto r = write_pack(root, {c.id}, meta, dir / fmt::format("big{}.lrpack", ++written));
    // A write that succeeds by mistake is compared as an empty text, which avoids asking a good
    // result for its error.
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
  }
}

TEST_F(Pack, QuestionFoldersAreListedInByteOrder) {
  // A library without questions gives an empty list, not a failure.
  auto none = list_all_question_dirs(root);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // "notes" lacks the ending; the two entries added below have it, but one is a plain file and the
  // other a link to a question folder. None of the three may be listed.
  for (const char* d : {"b.q", "a.q", "notes", "Z.q"}) fs::create_directories(root / "items" / d);
  put_file(root / "items" / "x.q", "a file");
  fs::create_symlink(root / "items" / "a.q", root / "items" / "y.q");
  auto ids = list_all_question_dirs(root);
  ASSERT_TRUE(ids) << ids.error();
  // "Z" is 0x5A and "a" is 0x61, so byte order puts the capital first.
  EXPECT_EQ(*ids, (std::vector<std::string>{"Z", "a", "b"}));
}

TEST_F(Pack, ExportLibraryFiltersIdsAndReplacesTheTargetWhole) {
  put_question(root, "q-1");
  put_question(root, "Q_2");
  const fs::path out = dir / "out" / "math.lrpack";
  // The target's folder has to be there beforehand; the export does not create it and fails
  // without it.
  fs::create_directories(out.parent_path());
  put_file(out, "old pack");

  // The last four ids are dropped without an error: two contain a dot, one is empty and one is not
  // ASCII. Two remain, in the order given.
  auto r = export_library(root, std::vector<std::string>{"q-1", "Q_2", "../x", "a.b", "", "题"}, out.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->question_count, 2u);
  EXPECT_EQ(nlohmann::ordered_json(*r).dump(),
            fmt::format(R"({{"question_count":2,"out_path":{}}})", json(out.string()).dump()));
  // This library has no folders.json, so the pack has none either.
  EXPECT_EQ(names(python_zip_entries(out)),
            (std::vector<std::string>{"items/q-1.q/source.lrq", "items/Q_2.q/source.lrq", "manifest.json"}));
  // The temporary file is made in this same folder, so finding the target alone shows that it was
  // renamed and not copied.
  EXPECT_EQ(test_support::names_in(out.parent_path()), std::vector<std::string>{"math.lrpack"});

  // Without ids: every question folder, in byte order.
  auto all = export_library(root, std::nullopt, out.string());
  ASSERT_TRUE(all) << all.error();
  // The order differs from the first export: "Q" is 0x51 and "q" is 0x71.
  EXPECT_EQ(names(python_zip_entries(out)),
            (std::vector<std::string>{"items/Q_2.q/source.lrq", "items/q-1.q/source.lrq", "manifest.json"}));

  // A failure leaves the old pack and no temporary file.
  const std::string before = read_bytes(out);
  // The first id can be packed and the second cannot, so the export fails after work on the
  // temporary file has begun and has something to clear away.
  auto failed = export_library(root, std::vector<std::string>{"q-1", "missing"}, out.string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("E-CMD-EXPORT: 读题目 missing 源文件失败：")) << failed.error();
  EXPECT_EQ(read_bytes(out), before);
  EXPECT_EQ(test_support::names_in(out.parent_path()), std::vector<std::string>{"math.lrpack"});
}

TEST_F(Pack, ExportLibraryRefusals) {
  struct Case {
    fs::path library;
    std::optional<std::vector<std::string>> ids;
    fs::path out;
    std::string starts;
  };
  const fs::path empty_lib = dir / "empty";
  fs::create_directories(empty_lib);
  ASSERT_TRUE(library::create_library(empty_lib, "空库", "数学", "高中"));
  put_question(root, "a");
  // The first three cases reach the same text in different ways: an empty selection, a selection
  // the filter empties, and a bank without questions. The fourth fails earlier, on the library's
  // meta, and the last later, when the temporary file cannot be created in a folder that does not
  // exist.
  const std::vector<Case> cases = {
      {root, std::vector<std::string>{}, dir / "o.lrpack", "E-CMD-EXPORT: 没有可导出的题目"},
      {root, std::vector<std::string>{"../a", "a/b"}, dir / "o.lrpack", "E-CMD-EXPORT: 没有可导出的题目"},
      {empty_lib, std::nullopt, dir / "o.lrpack", "E-CMD-EXPORT: 没有可导出的题目"},
      {dir / "nolib", std::nullopt, dir / "o.lrpack", "E-CMD-EXPORT: 读题库 meta 失败：目录不存在："},
      {root, std::nullopt, dir / "missing" / "o.lrpack", "E-CMD-EXPORT: 创建导出临时文件失败：No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    auto r = export_library(c.library, c.ids, c.out.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error();
    EXPECT_FALSE(fs::exists(c.out));
  }
  // Besides the two libraries nothing may have appeared: no target, no temporary file, and neither
  // of the folders "nolib" and "missing".
  EXPECT_EQ(test_support::names_in(dir.path()), (std::vector<std::string>{"empty", "lib"}));
}

TEST_F(Pack, ExportNeverWritesTheMarker) {
  put_question(root, "a");
  library::LibraryMeta old = meta;
  // Without a uuid in the marker, an export that filled one in and saved it would show up as
  // changed bytes.
  old.uuid.reset();
  auto bytes = library::render_marker(old);
  ASSERT_TRUE(bytes);
  // Replaces the marker that create_library wrote in SetUp.
  put_file(root / ".lorvixlib", *bytes);
  ASSERT_TRUE(export_library(root, std::nullopt, (dir / "o.lrpack").string()));
  EXPECT_EQ(read_bytes(root / ".lorvixlib"), *bytes);
  const std::string m = data(python_zip_entries(dir / "o.lrpack"), "manifest.json");
  // The pack says null too: no uuid is made up for the manifest.
  EXPECT_NE(m.find("\"source_library_uuid\": null"), std::string::npos);
}

TEST(ExportTmp, NamedBesideTheTarget) {
  // The counter belongs to the process and earlier exports may have advanced it, so the expected
  // numbers count from its present value. Each call takes one, from seq to seq + 3.
  const auto seq = TMP_SEQ.load();
  EXPECT_EQ(next_tmp_path("/tmp/a/math.lrpack"), fs::path(fmt::format("/tmp/a/.math.lrpack.tmp-{}-{}", ::getpid(), seq)));
  // A target without a folder gives a bare relative name, with nothing put before it.
  EXPECT_EQ(next_tmp_path("math.lrpack"), fs::path(fmt::format(".math.lrpack.tmp-{}-{}", ::getpid(), seq + 1)));
  // ".." does not count as a file name, so "export" stands in, and the folder is what comes before
  // it, /tmp/a.
  EXPECT_EQ(next_tmp_path("/tmp/a/.."), fs::path(fmt::format("/tmp/a/.export.tmp-{}-{}", ::getpid(), seq + 2)));
  EXPECT_EQ(next_tmp_path("/tmp/\xff.lrpack"), fs::path(fmt::format("/tmp/.export.tmp-{}-{}", ::getpid(), seq + 3)));
}

}  // namespace
}  // namespace lorvix::export_
