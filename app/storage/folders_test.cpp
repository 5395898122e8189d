// folders.json bytes and reading rules, the depth bound, and the tree operations.
#include "app/storage/folders.hpp"

#include <gtest/gtest.h>

#include "app/storage/test_support.hpp"

namespace lorvix::folders {
namespace {

using storage_test::names_in;
using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

// These tests pin down the text format of folders.json and the rules of the folder tree. The
// format tests parse or read text, render or write it back, and compare bytes, field values or the
// start of an error message. The depth test ties the writer, the reader and path creation to one
// bound. The last two tests work on trees in memory only. Tests that touch the disk make their own
// temporary directory, so none depends on files left by another.
const char* const kFullFile = R"({
  "schema": "0.1",
  "modificationTime": "2023-11-14T22:13:20Z",
  "folders": [
    {
      "id": "01HQ0000000000000000000000",
      "name": "代数 \"一\"",
      "description": "函数与方程",
      "tags": [
        "高一",
        "必修"
      ],
      "items": [
        "q-1",
        "q-2"
      ],
      "children": [
        {
          "id": "b",
          "name": "",
          "description": "",
          "tags": [],
          "items": [],
          "children": []
        }
      ]
    },
    {
      "id": "c",
      "name": "几何",
      "description": "",
      "tags": [],
      "items": [
        "q-3"
      ],
      "children": []
    }
  ]
}
)";

// The sample mixes an escaped quote, Chinese text, filled lists and empty ones, so a change in key
// order, indentation, escaping or the final line feed breaks the last comparison. Its schema is
// "0.1" rather than the default, which shows that a stored schema is kept and not raised to "0.2".
TEST(FoldersFile, ByteExactRoundTrip) {
  auto tree = parse_folders(kFullFile);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->schema, "0.1");
  ASSERT_EQ(tree->folders.size(), 2u);
  EXPECT_EQ(tree->folders[0].name, "代数 \"一\"");
  EXPECT_EQ(tree->folders[0].children[0].id, "b");
  auto bytes = render_folders(*tree);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kFullFile);
}

TEST(FoldersFile, EmptyTreeIsFiveLines) {
  // Rendering alone does not stamp the tree: the fixed time set here comes out unchanged. Only
  // `write_folders` replaces it.
  FolderTree tree{.modification_time = "2023-11-14T22:13:20Z"};
  EXPECT_EQ(*render_folders(tree),
            "{\n  \"schema\": \"0.2\",\n  \"modificationTime\": \"2023-11-14T22:13:20Z\",\n  \"folders\": []\n}\n");
}

TEST(FoldersFile, MissingFileReadsEmptyAndWritesNothing) {
  TempDir root;
  EXPECT_FALSE(folders_file_exists(root.path()));
  auto tree = read_folders(root.path());
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->schema, "0.2");
  // A fresh tree carries a time already. The form "2023-11-14T22:13:20Z" has 10 + 1 + 8 + 1 = 20
  // characters.
  EXPECT_EQ(tree->modification_time.size(), 20u);
  EXPECT_TRUE(tree->folders.empty());
  EXPECT_TRUE(names_in(root.path()).empty());
}

TEST(FoldersFile, DefaultsFillInAndUnknownKeysDisappearOnWrite) {
  TempDir root;
  write_bytes(root / "folders.json",
              R"({"folders":[{"id":"a","name":"n","extra":1,"children":[{"id":"b","name":"m"}]}],"x":true})");
  auto tree = read_folders(root.path());
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->schema, "0.2");
  // A file without the key reads as an empty time, unlike a missing file, whose fresh tree gets
  // the current one.
  EXPECT_EQ(tree->modification_time, "");
  EXPECT_EQ(tree->folders[0].children[0], (FolderNode{.id = "b", .name = "m"}));
  // The stamp goes into the caller's tree as well as into the file, so the checks below can look
  // for the new time in the text and expect the tree read back to equal the one in memory.
  ASSERT_TRUE(write_folders(root.path(), *tree));
  const std::string written = read_bytes(root / "folders.json");
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find("\"modificationTime\": \"" + tree->modification_time + "\""), std::string::npos);
  auto again = read_folders(root.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *tree);
  // The atomic write must leave no temporary file beside the result.
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"folders.json"});
}

TEST(FoldersFile, ReadErrors) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Each expected text is only the start of the message. The first case also fixes the position:
  // its 16 bytes end with the closing brace, where the missing key is noticed. The last case holds
  // a byte that is not UTF-8, so it fails as a read error before any parsing.
  const Case cases[] = {
      {R"({"schema":"0.2"})", "folders.json 解析失败：missing field `folders` at line 1 column 16"},
      {R"({"folders":[{"id":"a"}]})", "folders.json 解析失败：missing field `name`"},
      {R"({"folders":[{"id":"a","name":"x","name":"y"}]})", "folders.json 解析失败：duplicate field `name`"},
      {R"({"folders":[{"id":"a","name":"x","description":null}]})", "folders.json 解析失败：invalid type: null"},
      {R"({"folders":[{"id":"a","name":"x","items":[1]}]})", "folders.json 解析失败：invalid type: integer"},
      {R"({"folders":[]} x)", "folders.json 解析失败："},
      {R"({"folders":[)", "folders.json 解析失败："},
      {"{\"folders\":[{\"id\":\"a\",\"name\":\"\xff\"}]}", "读 folders.json 失败："},
  };
  for (const auto& c : cases) {
    TempDir root;
    write_bytes(root / "folders.json", c.bytes);
    auto r = read_folders(root.path());
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_TRUE(r.error().text().starts_with(c.expected)) << r.error();
    EXPECT_EQ(read_bytes(root / "folders.json"), c.bytes);  // never repaired
  }
}

// The stamp is set before the write is tried, so it stays in memory even when the write fails. The
// writer does not create the library's directory either.
TEST(FoldersFile, FailedWriteKeepsNewStampAndOldFile) {
  TempDir dir;
  FolderTree tree{.modification_time = "old"};
  auto r = write_folders(dir / "missing-root", tree);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("写 folders.json 失败：")) << r.error();
  EXPECT_NE(tree.modification_time, "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-root"));
}

// Builds one branch from the leaf upwards, wrapping it `levels - 1` times. With 3 levels, "leaf"
// is wrapped by "1" and then by "2", so "2" is the top folder and "leaf" sits at level 3.
FolderNode chain(std::size_t levels) {
  FolderNode node{.id = "leaf", .name = "leaf"};
  for (std::size_t i = 1; i < levels; ++i)
    node = FolderNode{.id = std::to_string(i), .name = "n", .children = {std::move(node)}};
  return node;
}

// Every tree that may be written can be read back; a deeper one is refused
// where it would be created and by the writer.
TEST(FolderDepth, DeepestWritableTreeReadsBackAndDeeperIsRefused) {
  TempDir root;
  // The outer object and the `folders` array take nesting levels 1 and 2. A folder at level n then
  // has its object at 2n + 1 and its arrays at 2n + 2: level 62 reaches 126, within the 127
  // accepted, while level 63 would reach 128.
  FolderTree tree{.folders = {chain(kMaxDepth)}};
  ASSERT_TRUE(write_folders(root.path(), tree));
  auto back = read_folders(root.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(tree_depth(back->folders), kMaxDepth);

  FolderTree deeper{.folders = {chain(kMaxDepth + 1)}};
  auto refused = write_folders(root.path(), deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "序列化失败：文件夹层级超过上限（最多 62 层）");
  // Dumping the tree directly goes round the writer's depth check, which is the way to get such a
  // text at all.
  const std::string unreadable = nlohmann::ordered_json(deeper).dump(2);
  EXPECT_FALSE(parse_folders(unreadable));  // what the bound protects against
  EXPECT_EQ(tree_depth(read_folders(root.path())->folders), kMaxDepth);  // old file kept

  // The equal names are no obstacle: each is looked up among the children of the one before, so
  // this makes 62 nested folders.
  std::vector<std::string> path(kMaxDepth, "p");
  Nodes nodes;
  ASSERT_TRUE(find_or_create_path(nodes, path));
  path.push_back("one more");
  auto too_deep = find_or_create_path(nodes, path);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(tree_depth(nodes), kMaxDepth);  // nothing half-created

  // A parent at level 61 leaves room for one level: a single folder lands on 62, but a chain of
  // two would end on 63.
  EXPECT_TRUE(check_depth(kMaxDepth - 1, FolderNode{.id = "x"}));
  EXPECT_FALSE(check_depth(kMaxDepth - 1, chain(2)));
  EXPECT_EQ(depth_of(tree.folders, "leaf"), kMaxDepth);
  EXPECT_EQ(depth_of(tree.folders, "nope"), std::nullopt);
}

TEST(FolderOps, FindOrCreatePath) {
  Nodes nodes;
  auto fn = find_or_create_path(nodes, {"代数", "函数"});
  ASSERT_TRUE(fn);
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(nodes[0].children.size(), 1u);
  EXPECT_EQ(*fn, &nodes[0].children[0]);
  EXPECT_EQ((*fn)->id.size(), 13u);
  // The id is copied because the pointer aims into the vectors of the tree, and a later insertion
  // may move their elements.
  const std::string id = (*fn)->id;
  EXPECT_EQ((*find_or_create_path(nodes, {"代数", "函数"}))->id, id);
  EXPECT_EQ(nodes.size(), 1u);
  (void)find_or_create_path(nodes, {"代数 "});
  // Names are compared exactly: the trailing space makes this a second folder.
  EXPECT_EQ(nodes.size(), 2u);
  nodes.insert(nodes.begin() + 1, FolderNode{.id = "dup", .name = "代数"});
  EXPECT_EQ((*find_or_create_path(nodes, {"代数"}))->id, nodes[0].id);  // first sibling of the name
  EXPECT_FALSE(find_or_create_path(nodes, {}));
}

TEST(FolderOps, SearchAddRemove) {
  Nodes nodes = {
      FolderNode{.id = "a", .children = {FolderNode{.id = "a1"}, FolderNode{.id = "a2", .children = {{.id = "x"}}}}},
      FolderNode{.id = "b"},
      FolderNode{.id = "c"},
  };
  // A folder counts as its own descendant, provided it is in the tree; the last of these checks
  // shows that an absent id does not.
  EXPECT_TRUE(is_descendant(nodes, "a", "a"));
  EXPECT_TRUE(is_descendant(nodes, "a", "x"));
  EXPECT_FALSE(is_descendant(nodes, "a", "b"));
  EXPECT_FALSE(is_descendant(nodes, "zz", "zz"));
  EXPECT_EQ(subtree_ids(nodes[0]), (std::vector<std::string>{"a", "a1", "a2", "x"}));

  ASSERT_TRUE(add_question_to_folder(nodes, "x", "q1"));
  // Adding a question twice succeeds and leaves a single entry.
  ASSERT_TRUE(add_question_to_folder(nodes, "x", "q1"));
  EXPECT_EQ(find_folder(nodes, "x")->items, std::vector<std::string>{"q1"});
  EXPECT_EQ(add_question_to_folder(nodes, "none", "q1").error(), "folder 不存在");
  // Assigning the list directly gets past that duplicate check, so the removal has to take out
  // both copies of "q1".
  find_folder_mut(nodes, "b")->items = {"q1", "q2", "q1"};
  remove_qid_everywhere(nodes, "q1");
  EXPECT_TRUE(find_folder(nodes, "x")->items.empty());
  EXPECT_EQ(find_folder(nodes, "b")->items, std::vector<std::string>{"q2"});

  auto taken = remove_node(nodes, "b");
  ASSERT_TRUE(taken);
  EXPECT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].id, "c");
  // A nested folder comes out with its whole subtree, so "x" can be found in the returned node and
  // no longer in the tree.
  auto sub = remove_node(nodes, "a2");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->children[0].id, "x");
  EXPECT_EQ(find_folder(nodes, "x"), nullptr);
  EXPECT_FALSE(remove_node(nodes, "a2"));
}

}  // namespace
}  // namespace lorvix::folders
