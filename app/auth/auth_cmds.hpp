// The account's session commands and their blocking steps: who is signed in
// (from the verified identity token), renewing the stored tokens under the
// refresh coordinator and the session epoch, signing out, the account
// picture and the credential preparation before an update; and the
// registration of every account command.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/auth/oauth.hpp"
#include "app/auth/update_migration.hpp"
#include "app/base/error.hpp"
#include "app/commands/registry.hpp"

namespace lorvix::commands::auth_cmds {

inline constexpr std::string_view kNotSignedIn = "尚未登录，无法刷新";
inline constexpr std::string_view kRefreshDiscarded = "登录会话已变化，已丢弃过期刷新结果";

// Gives the identity token, none, or a keychain error's text.
using IdTokenReader = std::function<Result<std::optional<std::string>>()>;

// The application's reader: none while the cleared mark is set, else the "id" entry.
Result<std::optional<std::string>> read_stored_id_token();

// Null (none) without an identity token; else the verified identity. A
// token that no longer verifies is the sign-in error and stays stored.
Result<std::optional<oauth::SessionInfo>, AppError> auth_get_session_with_token_reader(const IdTokenReader& reader);

// Coordinator, epoch, guarded read of the refresh token, the grant for the
// cloud API, guarded write of the answer.
Result<void, AppError> auth_refresh_session_inner();

// auth::clear_all, then the avatar folder of `cache_dir` removed (its
// failure ignored); with a failed clear_all the folder stays.
Result<void, AppError> auth_logout(const std::optional<std::filesystem::path>& cache_dir);

// The account commands of this area: auth_start_login, open_doc_url,
// open_account_url, cloud_api_environment (synchronous); auth_get_session,
// auth_refresh_session, auth_get_avatar, auth_logout,
// auth_prepare_for_update (asynchronous); and those of the cloud services
// (WeChat, contributions, e-mail, the desktop configuration).
void register_auth_commands(Registry& registry);

// The account area's managed state: the pending sign-in and the update platform.
void manage_auth_states(StateRegistry& states);

}  // namespace lorvix::commands::auth_cmds
