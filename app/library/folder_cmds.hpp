// The folder commands: show and edit the folder tree of a library in
// folders.json and keep the index table folder_members in step. Each command
// that changes the tree reads the file, changes it, writes it whole and
// updates the index on a connection of its own, all within the library's tree
// turn (folders::TreeTurn), which the pack import and the scan take too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/storage/folders.hpp"
#include "core/base/result.hpp"

namespace lorvix::folder_cmds {

// Each edit answers the whole tree as written.
using Reply = Result<folders::FolderTree, AppError>;

Reply folder_tree(const std::string& library);
Reply folder_create(const std::string& library, const std::optional<std::string>& parent_id, const std::string& name);
Reply folder_rename(const std::string& library, const std::string& id, const std::string& name);
Reply folder_move(const std::string& library, const std::string& id, const std::optional<std::string>& new_parent_id);
Reply folder_delete(const std::string& library, const std::string& id);
Reply folder_add_question(const std::string& library, const std::string& folder_id, const std::string& qid);
Reply folder_remove_question(const std::string& library, const std::string& folder_id, const std::string& qid);
Reply folder_set_question_folders(const std::string& library, const std::string& qid,
                                  const std::vector<std::string>& folder_ids);
Result<std::vector<std::string>, AppError> folders_of_question(const std::string& library, const std::string& qid);

}  // namespace lorvix::folder_cmds

namespace lorvix::commands {
void register_folder_commands(Registry& registry);
}  // namespace lorvix::commands
