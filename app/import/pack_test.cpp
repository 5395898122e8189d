// Pack import against real archives and libraries: a round trip through the
// writer and the desktop command, skips and reassignments on a second run,
// archives crafted to lie or escape (refused before the library is touched),
// a poisoned shared object, and the folder merge.
#include "app/import/pack.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "app/command_table/all.hpp"
#include "app/handout/export.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/storage/library.hpp"
#include "app/library/question_cmds.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/pack_library.hpp"

namespace lorvix::import::pack {
namespace {

using nlohmann::json;
using test_support::read_bytes;
using test_support::TempDir;
using testing::pack_question;
using testing::put_file;
using testing::put_question;
using testing::put_shared_media;
using testing::question_dir;

// Every file below a library, its .index folder left out: path → bytes.
std::map<std::string, std::string> files_of(const fs::path& root) {
  // A missing root gives an empty map, so a folder that does not exist compares equal to one
  // without files. Directories themselves are not recorded: an empty folder that appears in the
  // library does not change the result.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".index") {
      // Keeps the iterator from descending when it next advances; the continue alone would skip
      // only the entry for the folder, and the index files inside would still be listed.
      // Rebuilding the index may change them without the library's content having changed.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_bytes(it->path());
  }
  return out;
}

// The count is taken from the list, so the two agree in every manifest built here. The ids go in
// as given, malformed or empty ones included, and their order is the one the report must follow.
// Passing another schema gives a manifest that differs in nothing else.
std::string manifest_for(const std::vector<std::string>& ids, std::string_view schema = "1") {
  return json{{"schema", schema},        {"source_library_uuid", nullptr}, {"source_library_name", "源"},
              {"exported_at", "2026-01-01T00:00:00Z"}, {"app_version", "0.7.0-594"},
              {"question_count", ids.size()},          {"question_ids", ids}}
      .dump();
}

// An archive with exactly these entries, through our writer (names unchecked).
void make_archive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // O_EXCL below fails on an existing path, and the crafted cases build one archive after another
  // under the same name, so the previous one has to go first.
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto w = zipfile::Writer::over_fd(fd);
  ASSERT_TRUE(w);
  // Entries are written in the order of the list. The test that patches headers by position relies
  // on this: its second pair must be the second header in the file. The function returns void
  // because the ASSERT macros need that.
  for (const auto& [name, bytes] : entries) ASSERT_TRUE(w->add_bytes(name, bytes)) << name;
  ASSERT_TRUE(w->finish());
  ::close(fd);
}

// Bytes that do not deflate: the honest entry passes the ratio check.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // The seed is fixed, so each run yields the same bytes and the archives built from them stay the
  // same. It must not be zero: shifting and xoring zero gives zero again, and the output would be
  // one long run that deflates to almost nothing.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Overwrites four bytes in place, lowest byte first as zip headers store numbers, so the string
// keeps its length and later offsets stay valid. 1000 is 0x3E8 and becomes E8 03 00 00. The caller
// must ensure that at + 4 lies within the string.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Each test gets two fresh libraries: packs are exported from source and imported into target. A
// test may point target at another folder before it calls the helpers, since they read the member
// when called.
class PackImport : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir / "source";
    target = dir / "target";
    for (const auto& root : {source, target}) {
      fs::create_directories(root);
      // A fatal failure in SetUp keeps the test body from running, so the tests can rely on both
      // folders being libraries.
      ASSERT_TRUE(library::create_library(root, "库", "数学", "高中"));
    }
    lorvix::commands::register_all_commands(registry);
    lorvix::commands::manage_question_states(states);
    lorvix::commands::ensure_runtime(states);
  }

  // Without ids the whole source library is exported. The path is the same on each call, so a test
  // that exports twice would find only the later pack there. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  fs::path export_pack(std::optional<std::vector<std::string>> ids = std::nullopt) {
    const fs::path out = dir / "p.lrpack";
    auto r = export_::export_library(source, ids, out.string());
    EXPECT_TRUE(r) << r.error();
    return out;
  }
  Result<json, lorvix::commands::Failure> import_cmd(const fs::path& pack) {
    lorvix::commands::AppHandle app{states, nullptr};
    // Goes through the registry under the command's name, with the argument names a caller of the
    // command has to use. This covers the payload's parsing and the SearchState handling, which
    // import_impl below bypasses.
    auto r = registry.invoke("import_pack", lorvix::commands::Payload{json{{"libPath", target.string()}, {"packPath", pack.string()}}}, app);
    if (!r) return fail(std::move(r).error());
    // The report becomes a plain json value, which keeps its keys sorted. Comparisons with a
    // parsed literal therefore depend on the order inside the lists, but not on the order of the
    // keys.
    return json(*r);
  }
  // The merge with an index of its own, as the command-line tool runs it.
  Result<ImportMergeReport, CodedError> import_impl(const fs::path& pack) {
    // The index is scanned anew on each call, so files that a test changed or removed by hand
    // since the last import are seen as they now are. It goes away on return; a test that wants to
    // look into it afterwards has to build its own.
    auto scanned = scan_cmds::build_index(target);
    EXPECT_TRUE(scanned) << scanned.error();
    return import_pack_impl(scanned->index, target, pack);
  }
  std::string error_of(const Result<json, lorvix::commands::Failure>& r) {
    EXPECT_FALSE(r);
    // Only the detail text of the payload is compared. A payload without one yields an empty
    // string, which then fails against the expected message instead of throwing.
    return r ? "" : r.error().payload().value("detail", "");
  }

  // Declared first and so destroyed last: the states, with whatever index they have loaded from a
  // library below this folder, are gone before the folder's own object is.
  TempDir dir;
  fs::path source, target;
  lorvix::commands::Registry registry;
  lorvix::commands::StateRegistry states;
};

TEST_F(PackImport, RoundTripThenSkipsThenReassigns) {
  put_question(source, "alpha", "第一题");
  put_question(source, "beta", "第二题");
  put_file(question_dir(source, "alpha") / "assets" / "fig.png", "png bytes");
  put_shared_media(source, "beta", "clip.mp4", "movie");
  // Both questions sit in one folder whose id, f1, belongs to the source library. The merge
  // matches by name, so the target must end up with the same name and items under an id of its
  // own.
  put_file(source / "folders.json",
           R"({"schema":"0.2","modificationTime":"2026-01-01T00:00:00Z","folders":[)"
           R"({"id":"f1","name":"函数","description":"","tags":[],"items":["alpha","beta"],"children":[]}]})");
  // One pack serves all three imports, so each difference between the reports comes from the state
  // of the target library alone.
  const fs::path pack = export_pack();

  auto first = import_cmd(pack);
  ASSERT_TRUE(first) << first.error().payload().dump();
  EXPECT_EQ(*first, json::parse(R"({"imported":["alpha","beta"],"skipped_duplicate":[],"reassigned":[],"failed":[]})"));
  EXPECT_EQ(read_bytes(question_dir(target, "alpha") / "source.lrq"), pack_question("alpha", "第一题"));
  EXPECT_EQ(read_bytes(question_dir(target, "alpha") / "assets" / "fig.png"), "png bytes");
  EXPECT_EQ(read_bytes(target / "shared" / "media" / testing::shared_relpath_for("clip.mp4", "movie")), "movie");
  auto tree = folders::read_folders(target);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->folders.size(), 1u);
  EXPECT_EQ(tree->folders[0].name, "函数");
  EXPECT_NE(tree->folders[0].id, "f1");  // a new folder of this library
  EXPECT_EQ(tree->folders[0].items, (std::vector<std::string>{"alpha", "beta"}));

  // The command leaves the rebuilt index loaded, with the folder membership in it.
  {
    // The guard lives in a block of its own because the next import_cmd takes the same SearchState
    // lock for its batches; a guard still held here would keep that import waiting on its own
    // thread.
    auto guard = states.find<SearchState>()->index.lock();
    ASSERT_TRUE(guard && (*guard)->has_value());
    // Three layers are unwrapped: the result of locking, the guard, and the optional that is empty
    // while no library is loaded. The line above checks the first and the last before this one
    // dereferences them.
    auto& idx = ***guard;
    EXPECT_EQ(idx.root(), target);
    EXPECT_EQ(idx.src_file_for_qid("beta").value(), "items/beta.q/source.lrq");
    auto stmt = idx.conn().prepare("SELECT count(*) FROM folder_members");
    ASSERT_TRUE(stmt && stmt->step());
    // One row for each question in a folder: alpha and beta in the single folder make two.
    EXPECT_EQ(stmt->column_int64(0), 2);
  }

  auto second = import_cmd(pack);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, json::parse(R"({"imported":[],"skipped_duplicate":["alpha","beta"],"reassigned":[],"failed":[]})"));

  // A change inside the metadata block is still the same question; a changed body is not.
  const fs::path alpha = question_dir(target, "alpha") / "source.lrq";
  std::string edited = pack_question("alpha", "第一题");
  // Inserted just before the end marker, so the new line falls inside the metadata block and the
  // body stays byte for byte the same. The import must still count alpha as a duplicate.
  edited.insert(edited.find("%%END-META"), "%% difficulty: 30\n");
  put_file(alpha, edited);
  put_file(question_dir(target, "beta") / "source.lrq", pack_question("beta", "改过的第二题"));
  // A new scan, since both files were just rewritten behind the loaded index. The temporary that
  // holds the index lives until the end of the full expression, which is long enough because the
  // report is returned by value.
  auto third = import_pack_impl(scan_cmds::build_index(target)->index, target, pack);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->skipped_duplicate, std::vector<std::string>{"alpha"});
  ASSERT_EQ(third->reassigned.size(), 1u);
  const auto& [from, to] = third->reassigned[0];
  EXPECT_EQ(from, "beta");
  // The stored text must be the pack's with only the id line changed. The 8 is the length of "id:
  // beta", so exactly those characters give way to "id: " and the new id.
  EXPECT_EQ(read_bytes(question_dir(target, to) / "source.lrq"),
            pack_question("beta", "第二题").replace(pack_question("beta", "第二题").find("id: beta"), 8, "id: " + to));
  EXPECT_TRUE(fs::exists(question_dir(target, to) / "assets" / "clip.mp4.mediaref"));
  tree = folders::read_folders(target);
  // After three merges of the same pack tree, alpha and beta are still listed once each. Only the
  // new id is added, because beta now maps to it; the library's own beta keeps its place.
  EXPECT_EQ(tree->folders[0].items, (std::vector<std::string>{"alpha", "beta", to}));
}

// A question deleted since an earlier import (its folder gone, its rows kept
// for 最近删除) comes back from the pack under a new id, its deleted copy
// still recoverable, instead of failing on the file that is gone.
TEST_F(PackImport, AQuestionDeletedSinceComesBackUnderANewId) {
  put_question(source, "alpha", "第一题");
  put_question(source, "beta", "第二题");
  const fs::path pack = export_pack();
  ASSERT_TRUE(import_cmd(pack));
  // The folder is removed straight from disk while the rows of the earlier import stay in the
  // index database. The id is therefore still taken, although there is no file left to compare the
  // pack's body with.
  fs::remove_all(question_dir(target, "alpha"));
  auto again = import_impl(pack);
  ASSERT_TRUE(again) << again.error();
  // Compared with an empty list instead of asking for empty(), so that a failure prints the ids
  // and reasons.
  EXPECT_EQ(again->failed, (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(again->skipped_duplicate, std::vector<std::string>{"beta"});
  ASSERT_EQ(again->reassigned.size(), 1u);
  EXPECT_EQ(again->reassigned[0].first, "alpha");
  EXPECT_TRUE(fs::exists(question_dir(target, again->reassigned[0].second) / "source.lrq"));
}

// A teacher's own backup comes back whatever its files: a blank bitmap, a
// long repetitive text and a repetitive shared object each deflate far past
// the import's ratio limit, and are stored as they are instead.
TEST_F(PackImport, FilesThatDeflateFarPastTheRatioLimitComeBack) {
  std::string bitmap = "BM" + std::string(52, '\x01');
  // 3,000,054 bytes in all, nearly all of them one repeated value, which deflate would shrink to
  // far less than a hundredth.
  bitmap += std::string(3'000'000, '\xff');
  std::string repeated;
  for (int i = 0; i < 20'000; ++i) repeated += "已知函数 $f(x)=x^2$，求 $f(1)$ 的值。\n";
  const std::string clip(1'000'000, '\0');
  put_question(source, "blank", "如图所示");
  put_file(question_dir(source, "blank") / "assets" / "blank.bmp", bitmap);
  // The opposite case beside the blank bitmap: noise hardly shrinks at all, so its ratio stays
  // near 1 whichever way it is stored.
  put_file(question_dir(source, "blank") / "assets" / "photo.jpg", noise(50'000));
  put_question(source, "long", repeated);
  put_shared_media(source, "long", "quiet.wav", clip);
  const fs::path pack = export_pack();

  auto zip = zipfile::Reader::from_fd(os::UniqueFd(::open(pack.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(zip) << zip.error();
  std::map<std::string, zipfile::EntryInfo> entries;
  for (std::uint64_t i = 0; i < zip->entry_count(); ++i) {
    auto info = zip->entry(i);
    ASSERT_TRUE(info) << info.error();
    entries[info->name] = *info;
  }
  for (const auto& [name, info] : entries) {
    // Guards the division on the next line and is fatal for that reason: an entry with a
    // compressed size of zero would divide by zero. No file put into this pack is empty.
    ASSERT_GT(info.compressed_size, 0u) << name;
    // Integer division drops the remainder: 1009 bytes packed into 10 count as 100. The limit is
    // checked here on each entry of the finished archive, which is what the import will read.
    EXPECT_LE(info.size / info.compressed_size, kMaxRatio) << name;
  }
  // Stored whole; what deflates within the limit is still deflated.
  EXPECT_EQ(entries.at("items/blank.q/assets/blank.bmp").compressed_size, bitmap.size());
  // Equal sizes mean the entry was stored, not deflated. This one is a question's source text, so
  // the fallback is seen to apply to more than assets.
  EXPECT_EQ(entries.at("items/long.q/source.lrq").compressed_size, entries.at("items/long.q/source.lrq").size);
  EXPECT_LT(entries.at("manifest.json").compressed_size, entries.at("manifest.json").size);
  EXPECT_LT(entries.at("items/blank.q/source.lrq").compressed_size, entries.at("items/blank.q/source.lrq").size);

  auto imported = import_cmd(pack);
  ASSERT_TRUE(imported) << imported.error().payload().dump();
  EXPECT_EQ(*imported, json::parse(R"({"imported":["blank","long"],"skipped_duplicate":[],"reassigned":[],"failed":[]})"));
  EXPECT_EQ(read_bytes(question_dir(target, "blank") / "assets" / "blank.bmp"), bitmap);
  EXPECT_EQ(read_bytes(question_dir(target, "long") / "source.lrq"), pack_question("long", repeated));
  EXPECT_EQ(read_bytes(target / "shared" / "media" / testing::shared_relpath_for("quiet.wav", clip)), clip);
}

TEST_F(PackImport, AFolderThatIsNoLibraryIsRefusedAndLeftAsItWas) {
  put_question(source, "a");
  const fs::path pack = export_pack();
  // The helpers now import into a bare folder that create_library never ran on. The pack itself is
  // a good one, so the folder is the only reason left for a refusal.
  target = dir / "plain";
  fs::create_directories(target);
  EXPECT_EQ(error_of(import_cmd(pack)), "这个文件夹不是题库（缺 .lorvixlib 标记）：" + target.string());
  // Not even an index folder may be left behind, so the refusal has to come before the scan writes
  // anything there.
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(PackImport, CraftedArchivesAreRefusedBeforeTheLibraryIsTouched) {
  // Taken once, before the first case. The cases all import into the same target, so a file left
  // by one of them would also show up in each later comparison.
  const auto before = files_of(target);
  const fs::path p = dir / "bad.lrpack";
  const std::string q = pack_question("a");

  std::string honest_bytes;
  {
    // The position of "big" matters: it is the second entry, and the searches below find its
    // headers by counting. Its noise keeps the compressed size close to the real 200,000 bytes.
    make_archive(p, {{"items/a.q/source.lrq", q}, {"big", noise(200000)}, {"manifest.json", manifest_for({"a"})}});
    honest_bytes = read_bytes(p);
  }
  // The central directory (and local header) of "big" claim 1,000 bytes.
  std::string lying = honest_bytes;
  // The archive starts with the local header of the first entry at offset 0. Searching from 1
  // skips it and finds the second, which belongs to "big".
  const std::size_t local = lying.find(std::string("PK\x03\x04", 4), 1);
  const std::size_t central = lying.find(std::string("PK\x01\x02", 4));
  // The first central record is the question's. Starting four bytes after it, past its signature,
  // gives the next record, that of "big".
  const std::size_t central_big = lying.find(std::string("PK\x01\x02", 4), central + 4);
  // The uncompressed size sits 22 bytes into a local header and 24 bytes into a central one. Both
  // are set to the same false value, so the two headers agree with each other and only the
  // unpacked data can contradict them.
  put_u32(lying, local + 22, 1000);
  put_u32(lying, central_big + 24, 1000);

  struct Case {
    std::string name;
    // A function and not a ready file, because the cases share one path: each archive is written
    // just before its own import.
    std::function<void()> make;
    std::string message;
  };
  // Two of the path cases have no manifest and are still refused for the path, which shows that
  // names are checked before the manifest is read. In "understated" the declared 1,000 bytes pass
  // the directory's checks, since the ratio to about 200,000 compressed bytes is 0; the refusal
  // comes while unpacking. Its message says 0 MiB because 1,000 bytes round down to that.
  const std::vector<Case> cases = {
      {"dot-dot", [&] { make_archive(p, {{"../evil", "x"}, {"manifest.json", manifest_for({})}}); },
       "E-CMD-IMPORT-PACK: entry `../evil` 路径不合法（疑似路径穿越），拒绝导入"},
      {"nested dot-dot", [&] { make_archive(p, {{"items/../../evil", "x"}}); },
       "E-CMD-IMPORT-PACK: entry `items/../../evil` 路径不合法（疑似路径穿越），拒绝导入"},
      {"absolute", [&] { make_archive(p, {{"/tmp/evil", "x"}}); },
       "E-CMD-IMPORT-PACK: entry `/tmp/evil` 路径不合法（疑似路径穿越），拒绝导入"},
      {"schema", [&] { make_archive(p, {{"items/a.q/source.lrq", q}, {"manifest.json", manifest_for({"a"}, "2")}}); },
       "E-CMD-IMPORT-PACK: 这个导出包版本（schema=2）与当前应用支持的版本（schema=1）不匹配，无法导入"},
      {"no manifest", [&] { make_archive(p, {{"items/a.q/source.lrq", q}}); },
       "E-CMD-IMPORT-PACK: 读 manifest.json 失败：No such file or directory（系统错误 2）"},
      {"repeated key", [&] { make_archive(p, {{"manifest.json", R"({"schema":"1","schema":"1"})"}}); },
       "E-CMD-IMPORT-PACK: manifest.json 解析失败：duplicate field `schema` at line 1 column 22"},
      {"ratio", [&] { make_archive(p, {{"zeros", std::string(200000, '\0')}, {"manifest.json", manifest_for({})}}); },
       "E-CMD-IMPORT-PACK: entry `zeros` 压缩比异常（疑似 zip bomb），出于安全考虑拒绝导入"},
      {"understated", [&] { put_file(p, lying); },
       "E-CMD-IMPORT-PACK: entry `big` 实际解压超过 CD 声明 0 MiB（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝导入"},
      {"not a zip", [&] { put_file(p, "plain text"); },
       "E-CMD-IMPORT-PACK: 包结构损坏或不是有效的 .lrpack：Not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = import_cmd(p);
    EXPECT_EQ(error_of(r), c.message);
    // The whole content is compared, not just the names, so an overwritten file would be noticed
    // as well as an added one.
    EXPECT_EQ(files_of(target), before);
  }
  auto missing = import_cmd(dir / "nope.lrpack");
  EXPECT_EQ(error_of(missing), "E-CMD-IMPORT-PACK: 打开 " + (dir / "nope.lrpack").string() +
                                   " 失败：No such file or directory（系统错误 2）");
  // Every temporary folder of this process is gone again.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(fmt::format("lorvix-import-pack-{}-", ::getpid())))
        << e.path();
}

// An archive of `count` empty stored entries, written byte by byte (libzip
// would take seconds for this many under the sanitizers).
std::string empty_entries_archive(std::uint32_t count) {
  std::string local, central;
  // The low byte goes first, as the zip format requires. The 32-bit helper below builds on it: low
  // half, then high half.
  auto u16 = [](std::string& s, std::uint16_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string name = fmt::format("e{}", i);
    // Taken before the header is appended, so it is the position at which this entry's local
    // header begins. The central record stores it at its end, and a reader finds the entry through
    // it.
    const auto offset = static_cast<std::uint32_t>(local.size());
    // Checksum and both sizes are zero, which is right for an entry without data: the next local
    // header follows directly after the name.
    u32(local, 0x04034b50), u16(local, 20), u16(local, 0), u16(local, 0), u16(local, 0), u16(local, 0x21);
    u32(local, 0), u32(local, 0), u32(local, 0), u16(local, static_cast<std::uint16_t>(name.size())), u16(local, 0);
    local += name;
    u32(central, 0x02014b50), u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0);
    u16(central, 0x21), u32(central, 0), u32(central, 0), u32(central, 0);
    u16(central, static_cast<std::uint16_t>(name.size())), u16(central, 0), u16(central, 0), u16(central, 0);
    u16(central, 0), u32(central, 0), u32(central, offset);
    central += name;
  }
  // The local headers come first, so the central directory begins at local.size(). The end record
  // below gives that as its offset, together with the directory's length.
  std::string out = local + central;
  // The end record holds the entry count in 16 bits, written twice, and the casts would cut off a
  // larger number. The count passed in must therefore stay below 65,535; the 50,631 used here
  // fits.
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, static_cast<std::uint16_t>(count));
  u16(out, static_cast<std::uint16_t>(count)), u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, static_cast<std::uint32_t>(local.size())), u16(out, 0);
  return out;
}

// A pack of several batches: every outcome in manifest order, each kind
// among the others, and the index holding every stored question.
TEST_F(PackImport, ABankOfSeveralBatchesComesBackInManifestOrder) {
  constexpr int kCount = 600;
  for (int i = 0; i < kCount; ++i) {
    // Three digits with leading zeros, so that sorting by name gives the numeric order: q099 comes
    // before q100. The expected list below is built by counting up and relies on this.
    const std::string id = fmt::format("q{:03}", i);
    put_question(source, id, fmt::format("第 {} 题", i));
    // Each figure contains its own question's id. A file written into the wrong question's folder
    // would then show in the checks on q599 and on the reassigned q300.
    put_file(question_dir(source, id) / "assets" / "fig.png", id);
  }
  put_file(question_dir(source, "q450") / "source.lrq", "%%LORVIX-META\n%% id: q450\n%%END-META\n");  // refused
  // A library of its own: the walk passes over a folder named as the fixture's.
  const fs::path bank = dir / "bank";
  fs::create_directories(bank);
  ASSERT_TRUE(library::create_library(bank, "库", "数学", "高中"));
  put_question(bank, "q100", "第 100 题");  // the same question: skipped
  put_question(bank, "q300", "另一道题");   // the id taken: reassigned
  const fs::path pack = export_pack();
  // Kept in a variable, unlike in import_impl, because the same index is examined after the
  // import. No pool is passed, so the files are written on this thread.
  auto scanned = scan_cmds::build_index(bank);
  ASSERT_TRUE(scanned);
  auto r = import_pack_impl(scanned->index, bank, pack);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> imported;
  // 600 less the skipped, the reassigned and the refused question leaves 597 ids, compared in
  // order and across the bounds between batches.
  for (int i = 0; i < kCount; ++i)
    if (i != 100 && i != 300 && i != 450) imported.push_back(fmt::format("q{:03}", i));
  EXPECT_EQ(r->imported, imported);
  EXPECT_EQ(r->skipped_duplicate, std::vector<std::string>{"q100"});
  ASSERT_EQ(r->reassigned.size(), 1u);
  EXPECT_EQ(r->reassigned[0].first, "q300");
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].first, "q450");
  EXPECT_EQ(read_bytes(question_dir(bank, "q599") / "assets" / "fig.png"), "q599");
  EXPECT_EQ(read_bytes(question_dir(bank, r->reassigned[0].second) / "assets" / "fig.png"), "q300");
  EXPECT_FALSE(fs::exists(question_dir(bank, "q450")));
  // What a fresh scan finds is what the import indexed.
  auto stats = scanned->index.stats();
  ASSERT_TRUE(stats);
  // 2 questions were there before; of the pack's 600 one is refused and one skipped, so 598 are
  // added, and 2 + 598 is again 600.
  EXPECT_EQ(stats->first, kCount);  // the library's two and the pack's less the refused and the skipped
  EXPECT_EQ(scanned->index.src_file_for_qid("q042").value(), "items/q042.q/source.lrq");
  auto rescanned = scan_cmds::build_index(bank);
  ASSERT_TRUE(rescanned);
  EXPECT_EQ(rescanned->index.stats()->first, kCount);
}

// A bank of 50,000 questions and a few files makes a pack of more entries
// than that: it is unpacked (and refused only for the manifest it lacks).
TEST_F(PackImport, ABankSizedPackIsUnpacked) {
  const fs::path p = dir / "many.lrpack";
  put_file(p, empty_entries_archive(50'631));
  // The counter moves on when an import makes its temporary folder. One step more at the end shows
  // that this pack got past the directory's checks and was really unpacked.
  const auto seq = TMP_SEQ.load();
  auto r = import_impl(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("E-CMD-IMPORT-PACK: 读 manifest.json 失败")) << r.error();
  EXPECT_EQ(TMP_SEQ.load(), seq + 1);
}

TEST(PackLimits, TooManyEntriesAreRefusedBeforeATemporaryFolderExists) {
  const auto seq = TMP_SEQ.load();
  // The entries supplied are empty and so break no size or ratio limit; only the count can be
  // refused. It is given as a plain number, so no archive with 500,001 entries has to exist.
  auto r = check_central_directory(500'001, [](std::uint64_t) -> Result<zipfile::EntryInfo> {
    return zipfile::EntryInfo{"x", 0, 0};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "E-CMD-IMPORT-PACK: 包内 entry 数 500001 超上限 500000，出于安全考虑拒绝导入");
  EXPECT_EQ(TMP_SEQ.load(), seq);
}

// The temporary folder of an import killed midway goes at the next import;
// a running import's, and other names, stay.
TEST(PackTemporaries, TheNextImportSweepsThoseOfDeadImports) {
  const fs::path tmp = fs::temp_directory_path();
  const pid_t dead = test_support::dead_pid();
  // The sweep goes by the process id in the name. The three folders differ only there: an ended
  // process, this running one, and one where an x before the digits breaks the pattern.
  const fs::path stale = tmp / fmt::format("lorvix-import-pack-{}-0-AbCdEf", dead);
  const fs::path live = tmp / fmt::format("lorvix-import-pack-{}-0-AbCdEf", ::getpid());
  const fs::path other = tmp / fmt::format("lorvix-import-pack-x{}-0-AbCdEf", dead);
  // A file three levels down, so that removing the stale folder only works if its content is
  // removed too.
  for (const auto& d : {stale, live, other}) test_support::write_bytes(d / "items" / "q.q" / "source.lrq", "x");
  TempDir dir;
  test_support::write_bytes(dir / "not-a-pack.lrpack", "not a zip");
  // The extraction has to fail, as the file is no zip. The stale folder must be gone all the same:
  // the sweep does not depend on the pack being good.
  EXPECT_FALSE(extract_pack_to_tempdir(dir / "not-a-pack.lrpack"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  // The sweep left these two in the system's shared temporary folder, so they are removed here.
  // The first carries this process's id and would otherwise fail the crafted-archive test's check
  // for leftovers when that runs later in the same process.
  fs::remove_all(live);
  fs::remove_all(other);
}

TEST(PackLimits, DeclaredSizesAtTheirBounds) {
  using Info = zipfile::EntryInfo;
  struct Case {
    std::vector<Info> entries;
    std::string error;  // empty: accepted
  };
  const std::uint64_t MiB = 1'048'576;
  // Limits are tried at the last accepted value and just past it. Ratio: 1000 / 10 is 100 and
  // passes, 1010 / 10 is 101 and does not. Sum: 4 × 500 + 48 MiB is 2048 MiB and passes, and a
  // single further byte in "f" is refused. In the case with 548 MiB the sum would also be 2048, so
  // it is the limit for one entry that decides. A compressed size of 0 is given no ratio.
  const std::vector<Case> cases = {
      {{{"one", 500 * MiB, 6 * MiB}}, ""},
      {{{"one", 500 * MiB + 1, 6 * MiB}}, "E-CMD-IMPORT-PACK: entry `one` 声明未压缩大小超单文件上限，出于安全考虑拒绝导入"},
      {{{"r", 1000, 10}}, ""},
      {{{"r", 1010, 10}}, "E-CMD-IMPORT-PACK: entry `r` 压缩比异常（疑似 zip bomb），出于安全考虑拒绝导入"},
      {{{"stored-empty", 5000, 0}}, ""},
      {{{"a", 500 * MiB, 5 * MiB}, {"b", 500 * MiB, 5 * MiB}, {"c", 500 * MiB, 5 * MiB}, {"d", 548 * MiB, 6 * MiB}},
       "E-CMD-IMPORT-PACK: entry `d` 声明未压缩大小超单文件上限，出于安全考虑拒绝导入"},
      {{{"a", 500 * MiB, 5 * MiB}, {"b", 500 * MiB, 5 * MiB}, {"c", 500 * MiB, 5 * MiB}, {"d", 48 * MiB, 1 * MiB},
        {"e", 500 * MiB, 5 * MiB}},
       ""},
      {{{"a", 500 * MiB, 5 * MiB}, {"b", 500 * MiB, 5 * MiB}, {"c", 500 * MiB, 5 * MiB}, {"d", 48 * MiB, 1 * MiB},
        {"e", 500 * MiB, 5 * MiB}, {"f", 1, 1}},
       "E-CMD-IMPORT-PACK: 包累计声明未压缩大小超上限，出于安全考虑拒绝导入"},
  };
  for (const auto& c : cases) {
    auto r = check_central_directory(c.entries.size(), [&](std::uint64_t i) -> Result<Info> { return c.entries[i]; });
    if (c.error.empty()) EXPECT_TRUE(r) << r.error();
    else EXPECT_EQ(r ? "" : r.error().text(), c.error);
  }
  // The largest accepted count, one below the number refused in the test above.
  auto count = check_central_directory(500'000, [](std::uint64_t) -> Result<Info> { return Info{"x", 0, 0}; });
  EXPECT_TRUE(count);
}

TEST_F(PackImport, QuestionLevelFailuresAndMedia) {
  // The pack carries this stub but not its object, which is put into the target's shared store
  // beforehand. The question must import without a failure, since the store already holds what the
  // stub refers to.
  const std::string stub_ok = testing::stub_for("have.mp4", "already here");
  put_file(target / "shared" / "media" / testing::shared_relpath_for("have.mp4", "already here"), "already here");
  // The text described here and the "something else" packed in its place are both 14 bytes long.
  // The size check therefore passes, and only the hash can tell that the object is not the stub's.
  const std::string poisoned_stub = testing::stub_for("v.mp4", "the real movie");
  const std::string poisoned_rel = testing::shared_relpath_for("v.mp4", "the real movie");
  // The manifest also lists ids with no entry behind them: two malformed ones, an empty one, and
  // "gone", which is well formed and so fails only when its file is read.
  make_archive(dir / "q.lrpack",
               {{"items/plain.q/source.lrq", pack_question("plain")},
                {"items/have.q/source.lrq", pack_question("have")},
                {"items/have.q/assets/have.mp4.mediaref", stub_ok},
                {"items/bad.q/source.lrq", pack_question("bad")},
                {"items/bad.q/assets/v.mp4.mediaref", poisoned_stub},
                {"shared_media/" + poisoned_rel, "something else"},
                {"items/lint.q/source.lrq", "%%LORVIX-META v=0.1\n%% id: lint\n%%END-META\n"},
                {"manifest.json", manifest_for({"plain", "a/b", "x.y", "gone", "have", "bad", "lint", ""})}});
  auto r = import_impl(dir / "q.lrpack");
  ASSERT_TRUE(r) << r.error();
  // "bad" appears here and among the failures: the question was committed before its media was
  // checked, and it stays. That is why 8 listed ids give 3 imported and 6 failed.
  EXPECT_EQ(r->imported, (std::vector<std::string>{"plain", "have", "bad"}));
  const std::string traversal = "题目 id 不合法（疑似路径穿越），已跳过";
  ASSERT_EQ(r->failed.size(), 6u);
  EXPECT_EQ(r->failed[0], std::make_pair(std::string("a/b"), traversal));
  EXPECT_EQ(r->failed[1], std::make_pair(std::string("x.y"), traversal));
  EXPECT_EQ(r->failed[2].first, "gone");
  EXPECT_TRUE(r->failed[2].second.starts_with("读包内题目失败：No such file")) << r->failed[2].second;
  EXPECT_EQ(r->failed[3].first, "bad");
  // The teacher's words, without codes: each lint error the commit found.
  EXPECT_EQ(r->failed[3].second,
            "题目已导入但媒体拷贝失败：包内共享媒体 " + poisoned_rel + " 与引用记录的 sha256/size 不符，拒绝写入共享媒体库");
  // All errors of the check are given in one reason, joined by a full-width semicolon, so one
  // import shows everything that has to be corrected.
  EXPECT_EQ(r->failed[4], std::make_pair(std::string("lint"),
                                         std::string("入库前校验未通过：缺少必填字段：`type`；缺少必填字段：`subject`；"
                                                     "缺少 \\begin{question} 题干")));
  EXPECT_EQ(r->failed[5], std::make_pair(std::string(""), traversal));
  // The store keeps only what was there; the poisoned object never entered it.
  EXPECT_FALSE(fs::exists(target / "shared" / "media" / poisoned_rel));
  EXPECT_TRUE(fs::exists(question_dir(target, "have") / "assets" / "have.mp4.mediaref"));
  // No assets folder is made for a question whose pack entry has none.
  EXPECT_FALSE(fs::exists(question_dir(target, "plain") / "assets"));
}

// Before it writes, the export tells what an import of its pack would
// refuse; the import of that pack then refuses exactly those, in the same words.
TEST_F(PackImport, AnExportTellsWhatTheImportWillRefuse) {
  put_question(source, "alpha");
  // The folder name is given apart from the text, so the two can disagree: "a.b" below holds a
  // question whose own id is a-b, and it is the folder's name that gets refused.
  const auto put = [&](std::string_view folder, std::string_view text) {
    put_file(source / "items" / (std::string(folder) + ".q") / "source.lrq", text);
  };
  const auto meta = [](std::string_view id, std::string_view type, std::string_view rest, std::string_view body) {
    return fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: {}\n%% subject: 数学\n{}%%END-META\n\n{}", id, type, rest,
                       body);
  };
  put("tf-1", meta("tf-1", "判断题", "", "\\begin{question}\n1 是偶数。\\paren[\\false]\n\\end{question}\n"));
  put("fill-1", meta("fill-1", "填空题", "", "\\begin{question}\n$1+1=$\\fillin[2]。\n\\end{question}\n"));
  put("Q_1", meta("Q_1", "解答题", "", "\\begin{question}\n求 x。\n\\end{question}\n"));
  put("pending", meta("pending", "解答题", "", "\\begin{question}\n求 x。\n\\end{question}\n"));
  put("a.b", pack_question("a-b"));
  put("pre", meta("pre", "解答题", "", "\\usepackage{x}\n\\begin{question}\n求 x。\n\\end{question}\n"));

  lorvix::commands::AppHandle app{states, nullptr};
  auto told = registry.invoke("check_library_export", lorvix::commands::Payload{json{{"library", source.string()}}}, app);
  ASSERT_TRUE(told) << told.error().payload().dump();
  const json preview = json(*told);
  // The six questions written with put and the good "alpha": refused questions count towards the
  // total as well.
  EXPECT_EQ(preview["question_count"], 7);
  std::vector<std::pair<std::string, std::string>> refused;
  for (const auto& r : preview["refused"]) refused.emplace_back(r["id"], r["message"]);
  // The order is by bytes, in which capitals precede small letters, so Q_1 comes before a.b. The
  // reasons checked further down are picked by position: index 4 is "pre".
  EXPECT_EQ(refused, (std::vector<std::pair<std::string, std::string>>{
                         {"Q_1", "入库前校验未通过：id 仅允许 [a-z0-9-]：`Q_1`"},
                         {"a.b", "题目 id 不合法（疑似路径穿越），已跳过"},
                         {"fill-1", "入库前校验未通过：填空题缺少 answer（每空一项的数组）"},
                         {"pending", "id `pending` 是导入系统保留占位，不能直接入库；请为原题指定正式 id 后重试"},
                         {"pre", "入库前校验未通过：第 7 行：题文件不应包含导言区命令 `\\usepackage`：文档类与宏包由排版模板集中管理，"
                                 "题文件只写正文"},
                         {"tf-1", "入库前校验未通过：判断题缺少 answer（true/false）"},
                     }));
  // Reason by reason, for a summary by reason: the lint's words and line.
  EXPECT_EQ(preview["refused"][4]["reasons"], json::parse(R"([{"line":7,"message":"题文件不应包含导言区命令 `\\usepackage`：文档类与宏包由排版模板集中管理，题文件只写正文"}])"));
  // The library is as it was: nothing was written.
  EXPECT_FALSE(fs::exists(dir / "p.lrpack"));

  // The pack is written only now, after the preview, from a source that has not changed in
  // between. That makes the two lists comparable entry by entry, order included.
  auto imported = import_cmd(export_pack());
  ASSERT_TRUE(imported) << imported.error().payload().dump();
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& f : (*imported)["failed"]) failed.emplace_back(f[0], f[1]);
  EXPECT_EQ(failed, refused);
  EXPECT_EQ((*imported)["imported"], json::array({"alpha"}));
}

// A question folder of the library that is a link leads nowhere: the pack's
// question goes under a new id with its files, and the link's target stays
// as it was. A question whose files an earlier import never wrote gets them
// from the pack again, without its own files being replaced.
TEST_F(PackImport, LinkedFoldersAndMissingFiles) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(target / "items");
  // The link stands where the question "linked" would be stored and points to an empty folder
  // outside the library. Anything written through it would turn up there, which the is_empty
  // checks would notice.
  fs::create_directory_symlink(outside, question_dir(target, "linked"));
  make_archive(dir / "q.lrpack", {{"items/linked.q/source.lrq", pack_question("linked")},
                                   {"items/linked.q/assets/fig.png", "figure"},
                                   {"items/done.q/source.lrq", pack_question("done")},
                                   {"items/done.q/assets/kept.png", "theirs"},
                                   {"items/done.q/assets/lost.png", "lost"},
                                   {"manifest.json", manifest_for({"linked", "done"})}});
  auto first = import_impl(dir / "q.lrpack");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->failed.empty()) << first->failed[0].second;
  EXPECT_EQ(first->imported, std::vector<std::string>{"done"});
  // The id counts as taken because of the link, although no question can be read behind it, so the
  // pack's question is stored under a new one instead of failing.
  ASSERT_EQ(first->reassigned.size(), 1u);
  EXPECT_EQ(first->reassigned[0].first, "linked");
  EXPECT_EQ(read_bytes(question_dir(target, first->reassigned[0].second) / "assets" / "fig.png"), "figure");
  EXPECT_TRUE(fs::is_empty(outside));

  // As after an import that died before the files: one is gone, one the user changed.
  fs::remove(question_dir(target, "done") / "assets" / "lost.png");
  put_file(question_dir(target, "done") / "assets" / "kept.png", "mine");
  auto second = import_impl(dir / "q.lrpack");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->skipped_duplicate, std::vector<std::string>{"done"});
  EXPECT_TRUE(second->failed.empty());
  // For a skipped question the files are copied in the mode that adds only missing ones. The
  // pack's "lost" comes back, while "kept.png" holds "mine" and not the pack's "theirs".
  EXPECT_EQ(read_bytes(question_dir(target, "done") / "assets" / "lost.png"), "lost");
  EXPECT_EQ(read_bytes(question_dir(target, "done") / "assets" / "kept.png"), "mine");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(PackImport, FolderMergeByName) {
  put_file(target / "folders.json",
           R"({"schema":"0.2","modificationTime":"2026-01-01T00:00:00Z","folders":[)"
           R"({"id":"mine","name":"代数","description":"我的","tags":["t"],"items":["keep","b"],"children":[]}]})");
  // Another body under the same id, so the pack's b gets a new id, and its place in the pack's
  // folder tree has to follow that id.
  put_question(target, "b", "库里的 b");
  // The tree tries each rule of the merge: a folder name the library has, one it lacks at the top
  // and one it lacks a level down, an item listed twice, and "skip", which the manifest does not
  // name and which therefore maps to nothing.
  make_archive(dir / "f.lrpack",
               {{"items/a.q/source.lrq", pack_question("a")},
                {"items/b.q/source.lrq", pack_question("b")},
                {"folders.json",
                 R"({"schema":"0.2","modificationTime":"x","folders":[)"
                 R"({"id":"p1","name":"代数","description":"包","tags":["z"],"items":["a","b","b","skip"],"children":[)"
                 R"({"id":"p2","name":"方程","description":"","tags":[],"items":["a"],"children":[]}]},)"
                 R"({"id":"p3","name":"几何","description":"","tags":[],"items":[],"children":[]}]})"},
                {"manifest.json", manifest_for({"a", "b"})}});
  auto r = import_impl(dir / "f.lrpack");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->reassigned.size(), 1u);
  const std::string b2 = r->reassigned[0].second;
  auto tree = folders::read_folders(target);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->folders.size(), 2u);
  const auto& algebra = tree->folders[0];
  // Where the name matches, the library's id, description and tags stay; the pack's folder only
  // contributes items and children.
  EXPECT_EQ(algebra.id, "mine");
  EXPECT_EQ(algebra.description, "我的");
  EXPECT_EQ(algebra.tags, std::vector<std::string>{"t"});
  // The library's items keep their order and the mapped ones follow. The pack's b, b becomes a
  // single b2, and the library's own b is untouched by it. "keep" stays although no such question
  // is stored.
  EXPECT_EQ(algebra.items, (std::vector<std::string>{"keep", "b", "a", b2}));
  ASSERT_EQ(algebra.children.size(), 1u);
  EXPECT_EQ(algebra.children[0].name, "方程");
  EXPECT_EQ(algebra.children[0].items, std::vector<std::string>{"a"});
  // The pack's folder has no items and is created all the same.
  EXPECT_EQ(tree->folders[1].name, "几何");
  EXPECT_TRUE(tree->folders[1].description.empty());

  // A damaged pack tree is one failure of its own; the library's tree stays.
  const std::string kept = read_bytes(target / "folders.json");
  make_archive(dir / "g.lrpack", {{"items/c.q/source.lrq", pack_question("c")},
                                  {"folders.json", "{"},
                                  {"manifest.json", manifest_for({"c"})}});
  auto g = import_impl(dir / "g.lrpack");
  ASSERT_TRUE(g);
  // The question is committed before the pack's tree is read, so a tree that cannot be parsed does
  // not undo it.
  EXPECT_EQ(g->imported, std::vector<std::string>{"c"});
  ASSERT_EQ(g->failed.size(), 1u);
  EXPECT_EQ(g->failed[0].first, "(folders.json)");
  EXPECT_TRUE(g->failed[0].second.starts_with("包内 folders.json 解析失败：")) << g->failed[0].second;
  EXPECT_EQ(read_bytes(target / "folders.json"), kept);
}

TEST_F(PackImport, WithoutAPackTreeTheMembershipStillFollowsTheLibrary) {
  put_question(target, "x");
  // The tree already names "a", which the library does not hold until the import brings it.
  put_file(target / "folders.json",
           R"({"schema":"0.2","modificationTime":"2026-01-01T00:00:00Z","folders":[)"
           R"({"id":"f","name":"F","description":"","tags":[],"items":["x","a"],"children":[]}]})");
  // No folders.json in this pack: there is nothing to merge, and the library's tree must stay byte
  // for byte the same.
  make_archive(dir / "n.lrpack", {{"items/a.q/source.lrq", pack_question("a")}, {"manifest.json", manifest_for({"a"})}});
  const std::string tree_before = read_bytes(target / "folders.json");
  auto r = import_cmd(dir / "n.lrpack");
  ASSERT_TRUE(r) << r.error().payload().dump();
  EXPECT_EQ(read_bytes(target / "folders.json"), tree_before);
  auto guard = states.find<SearchState>()->index.lock();
  auto stmt = (***guard).conn().prepare("SELECT qid FROM folder_members ORDER BY qid");
  ASSERT_TRUE(stmt);
  std::vector<std::string> members;
  while (*stmt->step() == sqlite::Step::row) members.push_back(stmt->column_text(0));
  // "a" counts as a member only if the membership is rebuilt after the question was committed,
  // even when no tree was merged. The query sorts by id, so the order does not depend on how the
  // rows were inserted.
  EXPECT_EQ(members, (std::vector<std::string>{"a", "x"}));
}

}  // namespace
}  // namespace lorvix::import::pack
