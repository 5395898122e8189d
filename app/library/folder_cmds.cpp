// Folder commands over the folder tree module and the index.
#include "app/library/folder_cmds.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "app/index/index.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library.hpp"
#include "core/ulid.hpp"

namespace lorvix::folder_cmds {

using folders::FolderNode;
using folders::FolderTree;

namespace {

// Each command passes its own code and message key; the detail says in words what went wrong.
AppError refused(std::string_view code, std::string_view key, std::string detail) {
  return AppError::command(code, key, std::move(detail));
}

// Reported only after folders.json has been written, so the edit itself stands and just the index
// rows may lag behind.
AppError sync_error(std::string detail) { return refused("E-CMD-FOLDERS-SYNC", "errors.folders.sync", std::move(detail)); }

// An index that would not open: locked by another connection (the file
// event, waiting may help), else the command's own refusal with its words.
AppError open_error(index::Error e, AppError (*refusal)(std::string)) {
  if (e.busy()) return index::to_app_error(std::move(e));
  return refusal(std::move(e.message));
}

// Has the same signature as sync_error, so either can be given to open_error as its fallback.
AppError of_error(std::string detail) { return refused("E-CMD-FOLDERS-OF", "errors.folders.of", std::move(detail)); }

// Does not check the library root; read_tree and begin_edit do so before they call it.
Result<FolderTree, AppError> read_file(const std::string& library) {
  auto tree = folders::read_folders(library);
  if (!tree) return fail(refused("E-CMD-FOLDERS-READ", "errors.folders.read", tree.error().text()));
  return std::move(*tree);
}

Result<FolderTree, AppError> read_tree(const std::string& library) {
  TRY(library::require_library_root(library));
  return read_file(library);
}

// A change of the tree: the library's tree turn, held until its index rows
// are written, and the tree read within it.
struct Edit {
  // A command unpacks the Edit into locals, so the turn is given up only when the command returns,
  // after write_and_sync.
  folders::TreeTurn turn;
  FolderTree tree;
};

// The tree is read only once the turn is held. Read earlier, it could miss another holder's
// change, and writing the whole tree back would then undo that change.
Result<Edit, AppError> begin_edit(const std::string& library) {
  TRY(library::require_library_root(library));
  auto turn = folders::TreeTurn::take(library);
  if (!turn) return fail(refused("E-CMD-FOLDERS-WRITE", "errors.folders.write", turn.error().text()));
  FolderTree tree = TRY(read_file(library));
  return Edit{std::move(*turn), std::move(tree)};
}

// The index statements of a command, run on a connection of the command's own.
using IndexStep = std::function<sqlite::SqlResult<void>(sqlite::Connection&)>;

// Writes the changed tree, then brings the index into line.
Reply write_and_sync(const std::string& library, FolderTree& tree, const IndexStep& step = {}) {
  // A read-only library is named as such, not as a failed save.
  TRY(library::require_writable_library(library));
  // The file goes before the index, so a failed write leaves the rows as they were.
  if (auto w = folders::write_folders(library, tree); !w)
    return fail(refused("E-CMD-FOLDERS-WRITE", "errors.folders.write", w.error().text()));
  // Opened even when there is no step, so a rename also reports an index that will not open.
  auto idx = index::Index::open(library);
  if (!idx) return fail(open_error(std::move(idx).error(), sync_error));
  if (step) {
    if (auto r = step(idx->conn()); !r) return fail(sync_error(r.error().message));
  }
  // Empties the caller's tree into the reply; the caller must not use it afterwards.
  return std::move(tree);
}

sqlite::SqlResult<void> run(sqlite::Connection& conn, std::string_view sql, std::string_view a, std::string_view b = {}) {
  auto stmt = TRY(conn.prepare(sql));
  TRY(stmt.bind(1, a));
  // SQLite refuses to bind a parameter the statement does not have, so b is bound only where ?2
  // appears.
  if (sql.find("?2") != std::string_view::npos) TRY(stmt.bind(2, b));
  return stmt.run();
}

// OR IGNORE lets a repeated pair pass without an error, as when folder_set_question_folders gets
// the same folder twice.
constexpr std::string_view kInsertMember = "INSERT OR IGNORE INTO folder_members(folder_id, qid) VALUES (?1, ?2)";

// Deeper trees could be written but not read back.
Result<void, AppError> fits(const FolderTree& tree, const std::optional<std::string>& parent, const FolderNode& node,
                            std::string_view code, std::string_view key) {
  // No parent means level 0. An unknown parent would give 0 as well, so both callers make sure
  // that it exists first.
  std::size_t level = parent ? folders::depth_of(tree.folders, *parent).value_or(0) : 0;
  if (auto ok = folders::check_depth(level, node); !ok) return fail(refused(code, key, ok.error().text()));
  return {};
}

}  // namespace

Reply folder_tree(const std::string& library) { return read_tree(library); }

// The name is stored as given and not compared with its siblings: two folders may share a name and
// differ only by id.
Reply folder_create(const std::string& library, const std::optional<std::string>& parent_id, const std::string& name) {
  auto [turn, tree] = TRY(begin_edit(library));
  FolderNode node{.id = ulid::issue(false), .name = name};
  constexpr std::string_view code = "E-CMD-FOLDERS-CREATE", key = "errors.folders.create";
  if (!parent_id) {
    tree.folders.push_back(std::move(node));
  } else {
    FolderNode* parent = folders::find_folder_mut(tree.folders, *parent_id);
    if (!parent) return fail(refused(code, key, "父 folder 不存在"));
    // fits only reads the tree, so the parent pointer is still valid for the push below.
    TRY(fits(tree, parent_id, node, code, key));
    parent->children.push_back(std::move(node));
  }
  return write_and_sync(library, tree);
}

Reply folder_rename(const std::string& library, const std::string& id, const std::string& name) {
  auto [turn, tree] = TRY(begin_edit(library));
  FolderNode* node = folders::find_folder_mut(tree.folders, id);
  if (!node) return fail(refused("E-CMD-FOLDERS-RENAME", "errors.folders.rename", "folder 不存在"));
  node->name = name;
  // No index step: the rows hold folder ids, not names.
  return write_and_sync(library, tree);
}

// Checks run in a fixed order, which decides the answer when several things are wrong: a move into
// itself, then a missing target, then a missing folder. With id and target both "nope", the first
// one answers.
Reply folder_move(const std::string& library, const std::string& id, const std::optional<std::string>& new_parent_id) {
  auto [turn, tree] = TRY(begin_edit(library));
  constexpr std::string_view code = "E-CMD-FOLDERS-MOVE", key = "errors.folders.move";
  if (new_parent_id) {
    // Must come before the removal: a target inside the moved folder would be cut out together
    // with it.
    if (*new_parent_id == id || folders::is_descendant(tree.folders, id, *new_parent_id))
      return fail(refused(code, key, "不能移动到自身或其子孙下"));
    // The lookup after the removal is dereferenced without a check and relies on this one.
    if (!folders::find_folder(tree.folders, *new_parent_id)) return fail(refused(code, key, "目标父 folder 不存在"));
  }
  // Changes only the tree in memory, so a refusal further down leaves the file as it was.
  auto node = folders::remove_node(tree.folders, id);
  if (!node) return fail(refused(code, key, "folder 不存在"));
  if (!new_parent_id) {
    tree.folders.push_back(std::move(*node));
  } else {
    TRY(fits(tree, new_parent_id, *node, code, key));
    // Looked up afresh because the removal may have shifted nodes within their lists, which would
    // leave an earlier pointer wrong.
    folders::find_folder_mut(tree.folders, *new_parent_id)->children.push_back(std::move(*node));
  }
  // A move changes no memberships, so there are no rows to update.
  return write_and_sync(library, tree);
}

Reply folder_delete(const std::string& library, const std::string& id) {
  auto [turn, tree] = TRY(begin_edit(library));
  std::vector<std::string> cleared;
  // The ids are gathered while the node is still in the tree. An unknown id leaves the list empty
  // and is refused just below.
  if (const FolderNode* node = folders::find_folder(tree.folders, id)) cleared = folders::subtree_ids(*node);
  if (!folders::remove_node(tree.folders, id))
    return fail(refused("E-CMD-FOLDERS-DELETE", "errors.folders.delete", "folder 不存在"));
  return write_and_sync(library, tree, [&](sqlite::Connection& conn) -> sqlite::SqlResult<void> {
    auto tx = TRY(conn.transaction());
    // The rows of nested folders go too, all in one transaction: the commit is reached only if
    // each delete succeeded.
    for (const auto& folder : cleared) TRY(run(conn, "DELETE FROM folder_members WHERE folder_id=?1", folder));
    return tx.commit();
  });
}

Reply folder_add_question(const std::string& library, const std::string& folder_id, const std::string& qid) {
  auto [turn, tree] = TRY(begin_edit(library));
  if (auto added = folders::add_question_to_folder(tree.folders, folder_id, qid); !added)
    return fail(refused("E-CMD-FOLDERS-ADD", "errors.folders.add", added.error().text()));
  return write_and_sync(library, tree,
                        [&](sqlite::Connection& conn) { return run(conn, kInsertMember, folder_id, qid); });
}

Reply folder_remove_question(const std::string& library, const std::string& folder_id, const std::string& qid) {
  auto [turn, tree] = TRY(begin_edit(library));
  FolderNode* node = folders::find_folder_mut(tree.folders, folder_id);
  if (!node) return fail(refused("E-CMD-FOLDERS-REMOVE", "errors.folders.remove", "folder 不存在"));
  // A question that is not in the folder is no error: nothing is erased, the tree is still written
  // and the delete matches no row.
  std::erase(node->items, qid);
  return write_and_sync(library, tree, [&](sqlite::Connection& conn) {
    return run(conn, "DELETE FROM folder_members WHERE folder_id=?1 AND qid=?2", folder_id, qid);
  });
}

// Replaces all memberships of the question with the given list; an empty list takes it out of
// every folder.
Reply folder_set_question_folders(const std::string& library, const std::string& qid,
                                  const std::vector<std::string>& folder_ids) {
  auto [turn, tree] = TRY(begin_edit(library));
  folders::remove_qid_everywhere(tree.folders, qid);
  for (const auto& folder : folder_ids) {
    // An unknown id partway through the list refuses the whole command. The changes made so far
    // exist only in memory and are dropped.
    if (auto added = folders::add_question_to_folder(tree.folders, folder, qid); !added)
      return fail(refused("E-CMD-FOLDERS-SET", "errors.folders.set", added.error().text()));
  }
  return write_and_sync(library, tree, [&](sqlite::Connection& conn) -> sqlite::SqlResult<void> {
    auto tx = TRY(conn.transaction());
    // Clearing first makes the rows match the new list: going from folders A and B to B and C
    // deletes both old rows, then inserts B and C.
    TRY(run(conn, "DELETE FROM folder_members WHERE qid=?1", qid));
    for (const auto& folder : folder_ids) TRY(run(conn, kInsertMember, folder, qid));
    return tx.commit();
  });
}

// Answers from the index alone, without reading folders.json or taking the tree turn. A question
// without rows gives an empty list, not an error.
Result<std::vector<std::string>, AppError> folders_of_question(const std::string& library, const std::string& qid) {
  TRY(library::require_library_root(library));
  auto idx = index::Index::open(library);
  if (!idx) return fail(open_error(std::move(idx).error(), of_error));
  auto stmt = idx->conn().prepare("SELECT folder_id FROM folder_members WHERE qid=?1");
  if (!stmt) return fail(of_error(stmt.error().message));
  if (auto b = stmt->bind(1, qid); !b) return fail(of_error(b.error().message));
  std::vector<std::string> out;
  for (;;) {
    auto step = stmt->step();
    // An error partway drops the ids collected so far; a partial list is not returned.
    if (!step) return fail(of_error(step.error().message));
    // Tested before the column is read, since there is no row once the statement is done.
    if (*step == sqlite::Step::done) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

}  // namespace lorvix::folder_cmds

namespace lorvix::commands {

// Each name list follows the function's parameters in order. Callers spell the names in camel case
// in JSON, so parent_id arrives as parentId.
void register_folder_commands(Registry& registry) {
  using namespace folder_cmds;
  registry.add("folder_tree", Mode::Async, {"library"}, folder_tree);
  registry.add("folder_create", Mode::Async, {"library", "parent_id", "name"}, folder_create);
  registry.add("folder_rename", Mode::Async, {"library", "id", "name"}, folder_rename);
  registry.add("folder_move", Mode::Async, {"library", "id", "new_parent_id"}, folder_move);
  registry.add("folder_delete", Mode::Async, {"library", "id"}, folder_delete);
  registry.add("folder_add_question", Mode::Async, {"library", "folder_id", "qid"}, folder_add_question);
  registry.add("folder_remove_question", Mode::Async, {"library", "folder_id", "qid"}, folder_remove_question);
  registry.add("folder_set_question_folders", Mode::Async, {"library", "qid", "folder_ids"},
               folder_set_question_folders);
  registry.add("folders_of_question", Mode::Async, {"library", "qid"}, folders_of_question);
}

}  // namespace lorvix::commands
