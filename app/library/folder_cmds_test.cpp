// The folder commands through the command table on a real library: the tree
// in folders.json and the rows of folder_members stay in step, refusals
// change nothing, and every command checks the library root first.
#include "app/library/folder_cmds.hpp"

#include <gtest/gtest.h>

#include "app/index/index.hpp"
#include "app/storage/folders.hpp"
#include "tests/support/library_fixture.hpp"

namespace lorvix::storage_test {
namespace {

// Runs the commands through the registry with JSON arguments and reads the result from both
// places, the index and folders.json, so that a test can compare the two.
class FolderCommands : public LibraryFixture {
 protected:
  json lib() const { return {{"library", root.string()}}; }
  // Keys in extra win over those of lib().
  json with(json extra) const {
    json args = lib();
    args.update(extra);
    return args;
  }
  // Returns the id of the new folder. It is found as the last entry of its list because a create
  // appends; the parent must exist, or find gives null here.
  std::string create(std::string name, std::optional<std::string> parent = std::nullopt) {
    json args = with({{"name", name}});
    // For a top-level folder the key is left out altogether, which the command takes as no parent.
    if (parent) args["parentId"] = *parent;
    json tree = ok("folder_create", args);
    const json* list = &tree["folders"];
    if (parent) list = &find(tree["folders"], *parent)->at("children");
    return list->back()["id"];
  }
  // Searches depth first. The result points into the given JSON, so that must outlive it; null
  // means not found.
  static const json* find(const json& nodes, const std::string& id) {
    for (const auto& n : nodes) {
      if (n["id"] == id) return &n;
      if (auto* hit = find(n["children"], id)) return hit;
    }
    return nullptr;
  }
  // (folder_id, qid) rows of the index, sorted.
  std::vector<std::pair<std::string, std::string>> members() {
    // Opens the index anew on each call, so it sees what the command committed to disk.
    auto idx = index::Index::open(root);
    EXPECT_TRUE(idx);
    auto stmt = idx->conn().prepare("SELECT folder_id, qid FROM folder_members ORDER BY folder_id, qid");
    std::vector<std::pair<std::string, std::string>> out;
    while (*stmt->step() == sqlite::Step::row) out.emplace_back(stmt->column_text(0), stmt->column_text(1));
    return out;
  }
  // (folder_id, qid) pairs of folders.json, sorted.
  std::vector<std::pair<std::string, std::string>> file_members() {
    auto tree = folders::read_folders(root);
    EXPECT_TRUE(tree);
    std::vector<std::pair<std::string, std::string>> out;
    // A std::function because the lambda has to call itself for the children.
    std::function<void(const folders::Nodes&)> walk = [&](const folders::Nodes& nodes) {
      for (const auto& n : nodes) {
        for (const auto& q : n.items) out.emplace_back(n.id, q);
        walk(n.children);
      }
    };
    walk(tree->folders);
    // Puts the pairs in the order members() asks of SQL, so the two lists can be compared
    // directly.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// One long story: each step builds on the folders and memberships left by those before it.
TEST_F(FolderCommands, EditsKeepTheFileAndTheIndexInStep) {
  json empty = ok("folder_tree", lib());
  EXPECT_EQ(empty["schema"], "0.2");
  EXPECT_EQ(empty["folders"], json::array());
  EXPECT_FALSE(fs::exists(root / "folders.json")) << "reading writes nothing";

  const std::string algebra = create("代数");
  const std::string functions = create("函数", algebra);
  const std::string geometry = create("几何");
  const std::string twin = create("几何");
  EXPECT_NE(geometry, twin) << "same name, two folders";

  ok("folder_add_question", with({{"folderId", functions}, {"qid", "q-1"}}));
  ok("folder_add_question", with({{"folderId", functions}, {"qid", "q-1"}}));
  ok("folder_add_question", with({{"folderId", algebra}, {"qid", "q-2"}}));
  ok("folder_set_question_folders", with({{"qid", "q-3"}, {"folderIds", {geometry, functions, geometry}}}));
  EXPECT_EQ(members(), file_members());
  // q-1 in functions, q-2 in algebra, and q-3 in geometry and functions make 1 + 1 + 2 = 4.
  EXPECT_EQ(members().size(), 4u) << "a repeated add and a repeated id count once";

  auto of = ok("folders_of_question", with({{"qid", "q-3"}}));
  std::vector<std::string> ids = of;
  // The command's query sets no order, so both sides are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {geometry, functions};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(ok("folders_of_question", with({{"qid", "nowhere"}})), json::array());

  ok("folder_remove_question", with({{"folderId", functions}, {"qid", "q-1"}}));
  // Taking out a question that is not there succeeds and changes nothing.
  ok("folder_remove_question", with({{"folderId", functions}, {"qid", "not-there"}}));
  EXPECT_EQ(members(), file_members());

  // Renaming and moving change no memberships; a move appends as last child.
  json renamed = ok("folder_rename", with({{"id", geometry}, {"name", " 平面几何 "}}));
  // The blanks around the name are kept: it is not trimmed.
  EXPECT_EQ((*find(renamed["folders"], geometry))["name"], " 平面几何 ");
  json moved = ok("folder_move", with({{"id", functions}, {"newParentId", geometry}}));
  EXPECT_EQ((*find(moved["folders"], geometry))["children"][0]["id"], functions);
  // An explicit null moves to the top level. Algebra was the first folder and is now the last.
  json top = ok("folder_move", with({{"id", algebra}, {"newParentId", nullptr}}));
  EXPECT_EQ(top["folders"].back()["id"], algebra);
  EXPECT_EQ(members(), file_members());

  // Deleting a folder clears the rows of its whole subtree.
  ok("folder_delete", with({{"id", geometry}}));
  EXPECT_EQ(members(), file_members());
  // Functions was moved under geometry above, so both rows of q-3 went with the delete and only
  // the one in algebra is left.
  EXPECT_EQ(members(), (std::vector<std::pair<std::string, std::string>>{{algebra, "q-2"}}));

  ok("folder_set_question_folders", with({{"qid", "q-2"}, {"folderIds", json::array()}}));
  EXPECT_TRUE(members().empty());
  EXPECT_TRUE(file_members().empty());
}

// The file is compared byte by byte and the rows one by one with a snapshot taken before the
// refusals.
TEST_F(FolderCommands, RefusalsChangeNeitherFileNorIndex) {
  const std::string a = create("甲");
  // Nested in the first folder, so that moving the first under it would close a loop.
  const std::string b = create("乙", a);
  ok("folder_add_question", with({{"folderId", a}, {"qid", "q-1"}}));
  const std::string file = read_bytes(root / "folders.json");
  const auto rows = members();

  struct Case {
    std::string command;
    json args;
    std::string code, key, detail;
  };
  // The folder_move cases also fix which refusal wins when several apply. In the last case b is
  // valid and "nope" is not, so the half-made change to q-1 must not reach the file.
  std::vector<Case> cases = {
      {"folder_create", {{"parentId", "nope"}, {"name", "x"}}, "E-CMD-FOLDERS-CREATE", "errors.folders.create",
       "父 folder 不存在"},
      {"folder_rename", {{"id", "nope"}, {"name", "x"}}, "E-CMD-FOLDERS-RENAME", "errors.folders.rename",
       "folder 不存在"},
      {"folder_move", {{"id", "nope"}, {"newParentId", "nope"}}, "E-CMD-FOLDERS-MOVE", "errors.folders.move",
       "不能移动到自身或其子孙下"},
      {"folder_move", {{"id", a}, {"newParentId", b}}, "E-CMD-FOLDERS-MOVE", "errors.folders.move",
       "不能移动到自身或其子孙下"},
      {"folder_move", {{"id", "nope"}, {"newParentId", "gone"}}, "E-CMD-FOLDERS-MOVE", "errors.folders.move",
       "目标父 folder 不存在"},
      {"folder_move", {{"id", "nope"}}, "E-CMD-FOLDERS-MOVE", "errors.folders.move", "folder 不存在"},
      {"folder_delete", {{"id", "nope"}}, "E-CMD-FOLDERS-DELETE", "errors.folders.delete", "folder 不存在"},
      {"folder_add_question", {{"folderId", "nope"}, {"qid", "q"}}, "E-CMD-FOLDERS-ADD", "errors.folders.add",
       "folder 不存在"},
      {"folder_remove_question", {{"folderId", "nope"}, {"qid", "q"}}, "E-CMD-FOLDERS-REMOVE",
       "errors.folders.remove", "folder 不存在"},
      {"folder_set_question_folders", {{"qid", "q-1"}, {"folderIds", {b, "nope"}}}, "E-CMD-FOLDERS-SET",
       "errors.folders.set", "folder 不存在"},
  };
  for (const auto& c : cases) {
    json e = err(c.command, with(c.args));
    // Compares the whole error object, so an added or missing field fails as well.
    EXPECT_EQ(e, (json{{"kind", "command"}, {"code", c.code}, {"messageKey", c.key}, {"context", nullptr},
                       {"detail", c.detail}}))
        << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(read_bytes(root / "folders.json"), file);
  EXPECT_EQ(members(), rows);
}

// The folder exists but has no marker, so the refusal comes from the root check and not from a
// missing path.
TEST_F(FolderCommands, EveryCommandRefusesAPathWithoutMarker) {
  fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  const std::string detail = "路径不是已登记的题库根目录（缺 .lorvixlib 标记），拒绝扫描：" + plain.string();
  // One set of arguments serves all the commands; each takes the names it knows and the rest do no
  // harm.
  json base = {{"library", plain.string()}, {"id", "x"}, {"name", "n"}, {"folderId", "x"}, {"qid", "q"},
               {"folderIds", json::array()}};
  for (std::string command : {"folder_tree", "folder_create", "folder_rename", "folder_move", "folder_delete",
                              "folder_add_question", "folder_remove_question", "folder_set_question_folders",
                              "folders_of_question"}) {
    json e = err(command, base);
    EXPECT_EQ(e["code"], "E-CMD-NOT-LIBRARY-ROOT") << command;
    EXPECT_EQ(e["messageKey"], "errors.cmd.notLibraryRoot") << command;
    EXPECT_EQ(e["detail"], detail) << command;
  }
  // The refusal has to come before the tree turn and the index, which could leave files behind.
  EXPECT_TRUE(names_in(plain).empty()) << "nothing created";
}

TEST_F(FolderCommands, AnIndexThatCannotOpenFailsAfterTheFileIsWritten) {
  const std::string a = create("甲");
  fs::remove_all(root / ".index");
  // A plain file now stands where the index folder belongs, so no database can be opened inside
  // it.
  write_bytes(root / ".index", "not a folder");
  json e = err("folder_rename", with({{"id", a}, {"name", "新名"}}));
  // The sync code, not the rename's own: the folder was found and the file written before the
  // index failed.
  EXPECT_EQ(e["code"], "E-CMD-FOLDERS-SYNC");
  EXPECT_EQ(e["messageKey"], "errors.folders.sync");
  EXPECT_EQ(folders::read_folders(root)->folders[0].name, "新名");
  EXPECT_EQ(err("folders_of_question", with({{"qid", "q"}}))["code"], "E-CMD-FOLDERS-OF");
}

// An index another connection holds is not a failed sync: both opens answer
// the file event "locked" (after the connection's wait of 5 s each), and the
// tree is written all the same.
TEST_F(FolderCommands, AnIndexAnotherConnectionHoldsAnswersLocked) {
  const std::string a = create("甲");
  fs::remove_all(root / ".index");
  fs::create_directory(root / ".index");
  // Must stay open to the end of the test: closing it would roll back its transaction and release
  // the lock.
  auto other = sqlite::Connection::open((root / ".index/lib.db").string());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; CREATE TABLE held(x);"));  // the index cannot turn to WAL
  const json locked = {{"kind", "fileEvent"}, {"event", "locked"},   {"path", ""},
                       {"code", "E-FILE-LOCKED"}, {"severity", "error"}, {"detail", "database is locked"}};
  EXPECT_EQ(err("folder_rename", with({{"id", a}, {"name", "新名"}})), locked);
  EXPECT_EQ(folders::read_folders(root)->folders[0].name, "新名");
  EXPECT_EQ(err("folders_of_question", with({{"qid", "q"}})), locked);
}

// The file is valid JSON but has no folders list.
TEST_F(FolderCommands, AReadFailureIsReported) {
  write_bytes(root / "folders.json", "{\"schema\": \"0.2\"}");
  json e = err("folder_create", with({{"name", "x"}}));
  EXPECT_EQ(e["code"], "E-CMD-FOLDERS-READ");
  EXPECT_EQ(e["messageKey"], "errors.folders.read");
  // Taken as an empty tree, the file would have been overwritten by the create; the same bytes
  // show that it was refused first.
  EXPECT_EQ(read_bytes(root / "folders.json"), "{\"schema\": \"0.2\"}");
}

}  // namespace
}  // namespace lorvix::storage_test
