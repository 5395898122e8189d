/*
 * Carries out the account's session work and binds it to the command names the interface calls.
 * Reading the session, refreshing it and signing out are plain blocking functions, which the
 * registered handlers pass to run_blocking_step with the runtime's pool. Tokens come from the
 * token store, whose epoch ties a refresh to the session it started from. The pending sign-in
 * lives apart in the managed state, so the handlers clear it themselves. manage_auth_states puts
 * in place the states those handlers ask for.
 */
#include "app/auth/auth_cmds.hpp"

#include "app/auth/admin_config.hpp"
#include "app/auth/avatar.hpp"
#include "app/auth/cloud_api.hpp"
#include "app/auth/contribution.hpp"
#include "app/auth/deep_link_cmds.hpp"
#include "app/auth/email.hpp"
#include "app/auth/id_token.hpp"
#include "app/auth/shell_hooks.hpp"
#include "app/auth/token_store.hpp"
#include "app/auth/wechat.hpp"
#include "app/commands/blocking.hpp"

namespace lorvix::commands::auth_cmds {

namespace fs = std::filesystem;

namespace {

// Shared by the two refresh outcomes without a usable session: nothing stored, and a session
// replaced meanwhile. They differ in the detail alone.
AppError no_session(std::string_view detail) {
  return AppError::command("E-CMD-LOGIN-NO-SESSION", "errors.cmd.io", std::string(detail));
}

// Missing hooks, an unset function and a failed lookup all become none. The avatar command then
// answers none, and sign-out skips the folder.
std::optional<fs::path> app_cache_dir(const AppHandle& app) {
  auto* hooks = app.states.find<auth::ShellHooks>();
  if (!hooks || !hooks->app_cache_dir) return std::nullopt;
  auto dir = hooks->app_cache_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

runtime::Runtime* pool(AppHandle& app) { return &ensure_runtime(app.states); }

}  // namespace

Result<std::optional<std::string>> read_stored_id_token() { return auth::read_token_direct(auth::kIdAccount); }

Result<std::optional<oauth::SessionInfo>, AppError> auth_get_session_with_token_reader(const IdTokenReader& reader) {
  auto token = reader();
  if (!token) return fail(AppError::from(token.error()));
  // The outer check above was for a failed read; this one is for a read that worked and found no
  // token, which is a success with none.
  if (!*token) return std::optional<oauth::SessionInfo>();
  auto session = oauth::decode_id_token_claims(oauth::logto_config(), **token);
  if (!session) return fail(AppError::from(std::move(session).error()));
  return std::optional<oauth::SessionInfo>(std::move(*session));
}

Result<void, AppError> auth_refresh_session_inner() {
  // Held until the function returns, the network request included, so two refreshes cannot spend
  // the same refresh token at once.
  auto coordinator = auth::lock_refresh_coordinator();
  // Read before the token. If the session changes in between, the guarded read below refuses,
  // instead of pairing a newer token with an older epoch.
  const std::uint64_t epoch = auth::current_session_epoch();
  auto refresh = auth::get_token_if_current(epoch, auth::TokenKind::Refresh);
  if (!refresh) return fail(AppError::from(refresh.error()));
  if (!*refresh) return fail(no_session(kNotSignedIn));
  auto answer = oauth::refresh_tokens_for_resource(oauth::logto_config(), **refresh, std::nullopt);
  if (!answer) return fail(AppError::from(std::move(answer).error()));
  // The store's own words (a failed write and what became of the session): E-CMD-IO.
  const bool stored = TRY(as_app_error(as_plain(auth::store_refreshed_token_set_if_current(epoch, *answer))));
  // False means the session changed while the request ran. The answer is dropped and the newer
  // session's tokens stay.
  if (!stored) return fail(no_session(kRefreshDiscarded));
  return {};
}

Result<void, AppError> auth_logout(const std::optional<fs::path>& cache_dir) {
  // A failure returns here, before the folder is touched.
  TRY(as_app_error(as_plain(auth::clear_all())));
  if (cache_dir) {
    std::error_code ec;
    // With an error code remove_all does not throw for file system errors, and a folder that does
    // not exist is no error.
    fs::remove_all(*cache_dir / avatar::kFolder, ec);
  }
  return {};
}

void register_auth_commands(Registry& registry) {
  using deep_link_cmds::auth_start_login;
  // Off the window's thread: the opener waits for its verdict.
  registry.add("auth_start_login", Mode::Async, {"login", "opener"}, auth_start_login);
  registry.add("open_doc_url", Mode::Async, {"action", "opener"}, deep_link_cmds::open_doc_url);
  registry.add("open_account_url", Mode::Async, {"action", "opener"}, deep_link_cmds::open_account_url);
  registry.add("cloud_api_environment", Mode::Sync, {}, [] { return cloud_api::environment(); });

  registry.add("auth_get_session", Mode::Async, {}, [](AppHandle& app) {
    // The label also opens the error text when the step ends abnormally.
    return run_blocking_step(
        "读取登录会话", [] { return auth_get_session_with_token_reader(read_stored_id_token); }, pool(app));
  });
  registry.add("auth_refresh_session", Mode::Async, {}, [](AppHandle& app) {
    return run_blocking_step("刷新登录会话", auth_refresh_session_inner, pool(app));
  });
  registry.add("auth_get_avatar", Mode::Async, {}, [](AppHandle& app) {
    auto cache = app_cache_dir(app);
    // Capturing by reference works because the step's result is returned from here, while `cache`
    // still exists.
    return run_blocking_step("读取账号头像", [&] { return avatar::get_avatar(cache); }, pool(app));
  });
  registry.add("auth_logout", Mode::Async, {"login"}, [](AppHandle& app, oauth::LoginState& login) {
    // Comes before the tokens, so a pending sign-in is gone even when clearing the store fails.
    login.clear();
    auto cache = app_cache_dir(app);
    return run_blocking_step("退出登录", [&] { return auth_logout(cache); }, pool(app));
  });
  registry.add("auth_prepare_for_update", Mode::Async, {"login", "platform"},
               [](AppHandle& app, oauth::LoginState& login, update_migration::State& platform) -> Result<bool, AppError> {
                 bool cleared = TRY(run_blocking_step(
                     "准备更新凭据迁移", [&] { return update_migration::prepare_for_update(*platform.platform); },
                     pool(app)));
                 // The reverse of sign-out: TRY has already returned on a failure, so the pending
                 // sign-in survives both a failed and an unneeded clearing.
                 if (cleared) login.clear();
                 return cleared;
               });
  wechat::register_wechat_commands(registry);
  email::register_email_commands(registry);
  contribution::register_contribution_commands(registry);
  admin_config::register_admin_config_commands(registry);
}

void manage_auth_states(StateRegistry& states) {
  states.emplace<oauth::LoginState>();
  states.emplace<update_migration::State>();
}

}  // namespace lorvix::commands::auth_cmds
