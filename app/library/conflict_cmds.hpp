// The conflict and deletion commands: list and resolve the copies that file
// sync services leave beside question sources, question folders and media,
// and list, restore or dismiss question files that vanished from disk while
// the index still holds their text. All run on the loaded index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/index/search_state.hpp"
#include "app/storage/sync.hpp"
#include "core/base/result.hpp"

namespace lorvix::conflict_cmds {

using Done = Result<void, AppError>;

// A conflict copy's text beside the text it would replace (none when the
// canonical file is gone or unreadable).
struct ConflictTexts {
  std::optional<std::string> mine;
  std::string theirs;
};
void to_json(nlohmann::ordered_json& j, const ConflictTexts& t);

// Joins the indexed texts of one source file.
inline constexpr std::string_view kFragmentSeparator = "\n%%LORVIX-Q\n";
inline constexpr std::size_t kPreviewChars = 200;

Result<sync::ConflictList, AppError> list_conflicts(SearchState& search);
Result<ConflictTexts, AppError> get_conflict(const std::string& id, SearchState& search);
Done resolve_conflict(const std::string& id, const std::string& merged_text, SearchState& search);
Done discard_conflict_copy(const std::string& id, SearchState& search);
Done resolve_asset_conflict(const std::string& id, const std::string& keep, SearchState& search);
Done resolve_dir_conflict(const std::string& id, const std::string& keep, SearchState& search);
Result<std::vector<sync::Deletion>, AppError> list_recoverable_deletions(SearchState& search);
Done restore_from_backup(const std::string& id, SearchState& search);
Done dismiss_deletion(const std::string& id, bool permanent, SearchState& search);

}  // namespace lorvix::conflict_cmds

namespace lorvix::commands {
void register_conflict_commands(Registry& registry);
}  // namespace lorvix::commands
