// The conflict and deletion commands: list and resolve the copies that file
// sync services leave beside question sources, question folders and media,
// and list, restore or dismiss question files that vanished from disk while
// the index still holds their text. All run on the loaded index.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/index/search_state.hpp"
#include "core/base/result.hpp"

namespace lorvix::conflict_cmds {

using Reply = Result<nlohmann::ordered_json, AppError>;

// Joins the indexed texts of one source file.
inline constexpr std::string_view kFragmentSeparator = "\n%%LORVIX-Q\n";
inline constexpr std::size_t kPreviewChars = 200;

Reply list_conflicts(SearchState& search);
Reply get_conflict(const std::string& id, SearchState& search);
Reply resolve_conflict(const std::string& id, const std::string& merged_text, SearchState& search);
Reply discard_conflict_copy(const std::string& id, SearchState& search);
Reply resolve_asset_conflict(const std::string& id, const std::string& keep, SearchState& search);
Reply resolve_dir_conflict(const std::string& id, const std::string& keep, SearchState& search);
Reply list_recoverable_deletions(SearchState& search);
Reply restore_from_backup(const std::string& id, SearchState& search);
Reply dismiss_deletion(const std::string& id, bool permanent, SearchState& search);

}  // namespace lorvix::conflict_cmds

namespace lorvix::commands {
void register_conflict_commands(Registry& registry);
}  // namespace lorvix::commands
