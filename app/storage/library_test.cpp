// The library marker: bytes and key order, reading and the uuid back-fill,
// creation with its folder-name rules, and the update of display fields.
#include "app/storage/library.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/storage/save.hpp"
#include "app/storage/test_support.hpp"

namespace lorvix::library {
namespace {

namespace fs = std::filesystem;
using storage_test::names_in;
using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

// Exercises the library marker file from rendering and reading to creating a library and editing
// its display fields, with real files in scratch folders. Much of it turns on one rule: reading a
// marker that has no uuid stores a new one, so a read can write. The tests therefore compare file
// bytes and inode numbers to tell a rewrite from a plain read, and one of them races threads
// against child processes over the same marker. This sample has no uuid and carries an unknown
// key, `extra`, so reading it triggers that write.
const char* const kSixKeys =
    R"({"schema":"0.1","id":"lib_math_s44we8","name":"数学","subject":"数学","stage":"高中","createdAt":"2023-11-14T22:13:20Z","extra":1})";

// Saving puts a new file in place by rename, which changes the inode even when the bytes are
// equal. The struct is zeroed first, so a path that cannot be examined gives 0.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(Marker, BytesAndKeyOrder) {
  // uuid and legacy_id are left unset here, and the marker must still list both keys, as null.
  LibraryMeta m{.schema = "0.2", .id = "lib_s44we8", .name = "数学", .subject = "数学", .stage = "高中",
                .created_at = "2023-11-14T22:13:20Z"};
  EXPECT_EQ(*render_marker(m),
            "{\n"
            "  \"schema\": \"0.2\",\n"
            "  \"id\": \"lib_s44we8\",\n"
            "  \"name\": \"数学\",\n"
            "  \"subject\": \"数学\",\n"
            "  \"stage\": \"高中\",\n"
            "  \"createdAt\": \"2023-11-14T22:13:20Z\",\n"
            "  \"uuid\": null,\n"
            "  \"legacyId\": null\n"
            "}\n");
  m.uuid = "u";
  // An entry of the library list is compact JSON in the order path, meta, error, and an unset
  // error is written as null, not left out.
  EXPECT_EQ(nlohmann::ordered_json(LibraryEntry{.path = "p", .meta = m}).dump(),
            R"({"path":"p","meta":{"schema":"0.2","id":"lib_s44we8","name":"数学","subject":"数学","stage":"高中","createdAt":"2023-11-14T22:13:20Z","uuid":"u","legacyId":null},"error":null})");
}

TEST(Marker, BackFillsUuidOnceAndSecondReadWritesNothing) {
  TempDir root;
  write_bytes(root / ".lorvixlib", kSixKeys);
  auto first = read_library(root.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->uuid);
  EXPECT_TRUE(std::regex_match(*first->uuid, kUuidV4)) << *first->uuid;
  // Filling in the uuid also copies the current id into legacyId, while the id itself stays as it
  // was.
  EXPECT_EQ(first->legacy_id, "lib_math_s44we8");
  EXPECT_EQ(first->schema, "0.1");
  const std::string written = read_bytes(root / ".lorvixlib");
  EXPECT_EQ(written, *render_marker(*first));
  // The file is rendered afresh from the known fields, so an unknown key does not survive the
  // write.
  EXPECT_EQ(written.find("extra"), std::string::npos);
  // The temporary file of the save must be gone.
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{".lorvixlib"});

  const ino_t inode = inode_of(root / ".lorvixlib");
  auto second = read_library(root.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(inode_of(root / ".lorvixlib"), inode);  // not rewritten
  EXPECT_EQ(read_bytes(root / ".lorvixlib"), written);
}

TEST(Marker, BackFillCases) {
  struct Case {
    std::string schema, uuid;  // uuid as JSON
    bool rewritten;
    std::string schema_after;
  };
  // Two things cause a rewrite: a uuid that is null, and a schema that is not a known layout. An
  // empty string counts as a uuid that is present.
  const Case cases[] = {
      {"0.2", R"("")", false, "0.2"},      // an empty uuid is kept
      {"0.2", R"("abc")", false, "0.2"},
      {"0.3", R"("abc")", true, "0.1"},    // unknown layout becomes the old one
      {"0.2", "null", true, "0.2"},
  };
  for (const auto& c : cases) {
    TempDir root;
    const std::string bytes = R"({"schema":")" + c.schema +
                              R"(","id":"i","name":"n","subject":"s","stage":"t","createdAt":"c","uuid":)" + c.uuid +
                              R"(,"legacyId":"old"})";
    write_bytes(root / ".lorvixlib", bytes);
    auto m = read_library(root.path());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->schema, c.schema_after);
    // The input is compact and a rendered marker is indented, so a rewrite always changes the
    // bytes.
    EXPECT_EQ(read_bytes(root / ".lorvixlib") != bytes, c.rewritten) << c.schema << " " << c.uuid;
    if (c.uuid == "null") {
      EXPECT_EQ(m->legacy_id, "i");  // replaces the earlier legacyId
    } else {
      // In the "0.3" case the file is rewritten because of its schema alone; the uuid was there,
      // so legacyId must not be touched.
      EXPECT_EQ(m->legacy_id, "old");
    }
  }
}

TEST(Marker, ReadErrors) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  fs::create_directories(dir / "plain");
  write_bytes(dir / "bad" / ".lorvixlib", "not json");
  // The second `id` key ends at column 29, which is where the message places the error: a repeated
  // key is refused rather than the last value winning.
  write_bytes(dir / "dup" / ".lorvixlib",
              R"({"schema":"0.2","id":"a","id":"b","name":"n","subject":"s","stage":"t","createdAt":"c"})");
  write_bytes(dir / "nul" / ".lorvixlib", R"({"schema":"0.2","id":null,"name":"n","subject":"s","stage":"t","createdAt":"c"})");
  write_bytes(dir / "miss" / ".lorvixlib", R"({"schema":"0.2","id":"a","name":"n","subject":"s","stage":"t"})");
  const std::string d = dir.path().string();
  struct Case {
    std::string path, prefix;
  };
  // The checks run from the outside in: the path exists, it is a directory, it holds a marker, the
  // marker parses. Each stage has its own message.
  const Case cases[] = {
      {d + "/none", "目录不存在：" + d + "/none"},
      {d + "/file", "不是目录：" + d + "/file"},
      {d + "/plain", "不是题库目录（缺 .lorvixlib）：" + d + "/plain"},
      {d + "/bad", ".lorvixlib 解析失败："},
      {d + "/dup", ".lorvixlib 解析失败：duplicate field `id` at line 1 column 29"},
      {d + "/nul", ".lorvixlib 解析失败：invalid type: null"},
      {d + "/miss", ".lorvixlib 解析失败：missing field `createdAt`"},
  };
  for (const auto& c : cases) {
    auto r = read_library(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error();
  }
}

// A write-back that fails (here: the temporary file vanishes before the
// rename) never fails the read; every read tries again.
TEST(Marker, FailedWriteBackReturnsMarkerWithoutUuidEveryTime) {
  TempDir root;
  write_bytes(root / ".lorvixlib", kSixKeys);
  int attempts = 0;
  // The hook runs between writing the temporary file and renaming it; deleting the file there
  // makes the rename fail.
  save::test_hooks::set_before_rename([&](const fs::path& tmp) {
    ++attempts;
    fs::remove(tmp);
  });
  for (int i = 0; i < 2; ++i) {
    auto m = read_library(root.path());
    ASSERT_TRUE(m);
    // The reader must not hand out a uuid that was never stored, since the next read would produce
    // a different one.
    EXPECT_FALSE(m->uuid);
    EXPECT_EQ(m->schema, "0.1");
  }
  // The hook is global state. It has to be cleared before the final read, which is expected to
  // store a uuid, and before other tests save files.
  save::test_hooks::set_before_rename(nullptr);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(read_bytes(root / ".lorvixlib"), kSixKeys);
  EXPECT_TRUE(read_library(root.path())->uuid);
}

// A process that reads the marker once every writer of the pipe `start`
// has closed it, and writes the uuid it got (or what went wrong) to the pipe
// it returns.
struct Reader {
  pid_t pid = -1;
  // Read end of the child's pipe, owned by the parent until collect closes it and reaps the child.
  int out = -1;
};

// The parent closes its copy of the write end before the next fork, so no later child inherits it
// and the end of the pipe means that this child is done.
Reader read_in_child(const fs::path& root, const int (&start)[2]) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  // The child must drop its own copy of the start pipe's write end, or its read below would wait
  // for itself forever.
  if (pid == 0) {
    ::close(fds[0]);
    ::close(start[1]);
    // No byte is ever sent; the read returns 0 once the last write end is closed, and that is the
    // starting signal.
    char go;
    (void)!::read(start[0], &go, 1);
    auto m = read_library(root);
    const std::string got = !m ? "error: " + m.error().text() : m->uuid.value_or("no uuid");
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads until the child's write end closes, then waits for the child so that it does not stay a
// zombie.
std::string collect(Reader r) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(r.out, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(r.out);
  ::waitpid(r.pid, nullptr, 0);
  return got;
}

// Commands on the pool and another process (the command-line tool) meet a
// marker without uuid at the same moment: every one of them must end with
// the uuid that is stored, not one of its own that a later write replaced.
TEST(Marker, ReadersAtOnceAllKeepTheStoredUuid) {
  constexpr int kThreads = 6;
  constexpr int kProcesses = 3;
  // The clash depends on timing, so it is tried several times, each round with a fresh marker.
  for (int round = 0; round < 8; ++round) {
    TempDir root;
    write_bytes(root / ".lorvixlib", kSixKeys);
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<Reader> children;
    // The children are forked before this round's threads exist. A fork copies only the calling
    // thread, and a lock held by another one would stay locked in the child.
    for (int i = 0; i < kProcesses; ++i) children.push_back(read_in_child(root.path(), start));
    std::vector<std::string> got(kThreads);
    // The extra count is for the main thread, which arrives only after closing the start pipe, so
    // threads and processes set off at nearly the same time.
    std::latch go(kThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        auto m = read_library(root.path());
        got[i] = !m ? "error: " + m.error().text() : m->uuid.value_or("no uuid");
      });
    ::close(start[0]);
    ::close(start[1]);  // the children's read returns: all start together
    go.arrive_and_wait();
    for (auto& t : threads) t.join();
    // Appended after the six thread results, so indexes 6 to 8 are the processes; the failure
    // message relies on this.
    for (auto& child : children) got.push_back(collect(child));

    // Parses the bytes directly, because read_library could fill in a missing uuid itself and hide
    // the failure.
    auto stored = parse_marker(read_bytes(root / ".lorvixlib"));
    ASSERT_TRUE(stored && stored->uuid) << read_bytes(root / ".lorvixlib");
    EXPECT_EQ(stored->legacy_id, "lib_math_s44we8");
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], *stored->uuid) << "round " << round << ", " << (i < kThreads ? "thread " : "process ") << i;
    if (HasFailure()) return;
  }
}

TEST(LibraryNames, FolderNameRules) {
  // Forbidden and control characters each become an underscore, and spaces and dots at the ends
  // are trimmed; "..." leaves nothing and falls back to a default name. Windows device names are
  // matched without regard to case on the part before the first dot, so "lpt9.x.y" gets an
  // underscore at its end, while "COM0" and "console" are not reserved. The suffix check does heed
  // case: "x.library" stays as it is, "x.LIBRARY" gains a second suffix.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "a_b_c.library"},       {"...", "题库.library"},
      {"con", "con_.library"},          {"Com3.txt", "Com3.txt_.library"},
      {"x.library", "x.library"},       {"数学", "数学.library"},
      {"x.LIBRARY", "x.LIBRARY.library"}, {" .a. ", "a.library"},
      {"tab\there\x7f", "tab_here_.library"}, {"q\"*<>?\\|", "q_______.library"},
      {"COM0", "COM0.library"},         {"lpt9.x.y", "lpt9.x.y_.library"},
      {"aux", "aux_.library"},          {"console", "console.library"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(folder_name_for(name), folder) << name;
}

TEST(LibraryNames, GeneratedIds) {
  // Letters are lowered, other characters turn into single dashes and dashes at the ends go. A
  // name with no ASCII letters or digits leaves no middle part, and its underscore is dropped too.
  EXPECT_TRUE(std::regex_match(generate_id("Math 2024!"), std::regex("^lib_math-2024_[0-9a-z]+$")));
  EXPECT_TRUE(std::regex_match(generate_id("数学"), std::regex("^lib_[0-9a-z]+$")));
  EXPECT_TRUE(std::regex_match(generate_id("--A--b--"), std::regex("^lib_a-b_[0-9a-z]+$")));
}

// Each test gets a new fixture object and so an empty location of its own. The helper passes the
// subject with spaces around it, so a successful creation also shows that the subject is trimmed.
class CreateLibrary : public ::testing::Test {
 protected:
  TempDir location;
  Result<CreateLibraryResult, AppError> create(std::string name, bool force = false) {
    return create_library_in(location.path(), name, " 数学 ", "高中", force);
  }
  static std::string code(const AppError& e) { return std::string(e.code()); }
};

TEST_F(CreateLibrary, CreatesFolderAndMarker) {
  auto r = create("  数学 ");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, (location / "数学.library").string());
  EXPECT_EQ(r->meta.name, "数学");
  EXPECT_EQ(r->meta.subject, "数学");
  EXPECT_EQ(r->meta.schema, "0.2");
  EXPECT_TRUE(std::regex_match(r->meta.id, std::regex("^lib_[0-9a-z]+$")));
  EXPECT_TRUE(std::regex_match(*r->meta.uuid, kUuidV4));
  EXPECT_FALSE(r->meta.legacy_id);
  EXPECT_TRUE(std::regex_match(r->meta.created_at, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")));
  EXPECT_EQ(read_bytes(location / "数学.library/.lorvixlib"), *render_marker(r->meta));
  EXPECT_EQ(names_in(location / "数学.library"), std::vector<std::string>{".lorvixlib"});
  // A new marker already has a uuid and the current schema, so reading it back changes nothing.
  auto again = read_library(r->path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r->meta);
  const auto reply = nlohmann::ordered_json(*r).dump();
  EXPECT_TRUE(reply.starts_with(R"({"meta":{"schema":"0.2",)")) << reply;
}

TEST_F(CreateLibrary, RefusalsAndTheirMessages) {
  EXPECT_EQ(create_library_in(location / "none", "   ", "s", "t", false).error().to_string(),
            "E-CMD-IO: 题库名称不能为空");  // before the location is looked at
  EXPECT_EQ(create_library_in(location.path(), "n", "", "t", false).error().to_string(), "E-CMD-IO: 主学科不能为空");
  EXPECT_EQ(create_library_in(location.path(), "n", "s", "\t", false).error().to_string(), "E-CMD-IO: 学段不能为空");
  EXPECT_TRUE(create_library_in(location / "none", "n", "s", "t", false).error().to_string().starts_with(
      "E-CMD-IO: 位置不存在："));

  write_bytes(location / "file.library", "keep");
  auto file = create("file");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().to_string().starts_with("E-CMD-IO: 不是目录：")) << file.error().to_string();
  EXPECT_EQ(read_bytes(location / "file.library"), "keep");

  // The link dangles on purpose. Creating through it would make a folder at the target, outside
  // the chosen name, so it is refused even with force.
  fs::create_symlink(location / "nowhere", location / "link.library");
  auto link = create("link", true);
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().to_string().find("是一个符号链接（symlink）"), std::string::npos);
  EXPECT_FALSE(fs::exists(location / "nowhere"));
}

TEST_F(CreateLibrary, ExistingFolders) {
  fs::create_directories(location / "empty.library");
  // A folder holding only the Finder's .DS_Store counts as empty.
  write_bytes(location / "mac.library/.DS_Store", "");
  ASSERT_TRUE(create("empty"));
  ASSERT_TRUE(create("mac"));

  write_bytes(location / "full.library/notes.txt", "mine");
  auto refused = create("full");
  ASSERT_FALSE(refused);
  EXPECT_EQ(code(refused.error()), "E-LIB-DIR-NOT-EMPTY");
  const auto* cmd = refused.error().as<error::Command>();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->message_key, "errors.legacy.lib_dir_not_empty");
  EXPECT_TRUE(cmd->detail.starts_with("位置下已存在同名非空文件夹（")) << cmd->detail;
  EXPECT_FALSE(fs::exists(location / "full.library/.lorvixlib"));
  // Force allows a folder with other files in it and leaves those files alone.
  auto forced = create("full", true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(read_bytes(location / "full.library/notes.txt"), "mine");

  const std::string marker = read_bytes(location / "full.library/.lorvixlib");
  // Force does not extend to a folder that already is a library: a new marker would replace its id
  // and uuid.
  for (bool force : {false, true}) {
    auto twice = create("full", force);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().to_string().starts_with("E-CMD-IO: 该目录已经是一个题库（含 .lorvixlib）："));
  }
  EXPECT_EQ(read_bytes(location / "full.library/.lorvixlib"), marker);
}

TEST(UpdateLibraryMeta, ReplacesOnlyNonBlankFieldsAndAlwaysWrites) {
  TempDir location;
  auto made = create_library_in(location.path(), "Old", "数学", "高中", false);
  ASSERT_TRUE(made);
  const fs::path root = made->path;
  const ino_t before = inode_of(root / ".lorvixlib");
  // A blank name and an absent value both mean that the field is kept.
  auto same = update_library_meta(root, "   ", std::nullopt, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, made->meta);
  EXPECT_NE(inode_of(root / ".lorvixlib"), before);  // rewritten although unchanged

  auto changed = update_library_meta(root, " New ", std::nullopt, "初中");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->name, "New");
  EXPECT_EQ(changed->subject, "数学");
  EXPECT_EQ(changed->stage, "初中");
  EXPECT_EQ(changed->id, made->meta.id);
  EXPECT_EQ(read_bytes(root / ".lorvixlib"), *render_marker(*changed));

  auto missing = update_library_meta(location / "none", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "E-CMD-IO");
}

}  // namespace
}  // namespace lorvix::library
