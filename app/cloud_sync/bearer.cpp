/*
 * Produces the Authorization value for a sync request, from the token cache when it can and from a
 * refresh grant otherwise. The first lookup runs without the refresh lock; a miss takes the lock
 * and looks again before a grant is spent. From there on, reading the refresh token, storing a
 * rotated one and caching the access token are all tied to the epoch read under the lock, so a
 * session that changes meanwhile ends in an error.
 */
#include "app/cloud_sync/bearer.hpp"

#include <fmt/format.h>

#include "app/auth/cloud_api.hpp"
#include "app/auth/oauth.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/os/clock.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/sync_shared/token.hpp"

namespace lorvix::cloud_sync::api {

std::string bearer_value(std::string_view token) { return fmt::format("Bearer {}", token); }

AppError unauthorized(std::string detail) { return sync_ext_err(kSyncUnauthorized, std::nullopt, false, std::move(detail)); }

AppError grant_failure(std::string_view resource, const oauth::LogtoError& error) {
  std::string text = error.display_zh();
  if (text.find("invalid_target") != std::string::npos)
    return sync_ext_err(kSyncResourceUnregistered, 400, false,
                        fmt::format("Logto 未注册 resource {}，需在 Logto Console 添加该 API resource 后重试：{}",
                                    resource, text));
  return sync_ext_err(kSyncUnauthorized, 401, false, std::move(text));
}

namespace {

bool cleared() { return auth::CREDENTIALS_CLEARED.load(std::memory_order_acquire); }

// The cached token for `epoch`, looked up under the epoch's read lock and
// only while the epoch is still that one.
std::optional<std::string> cached_for(std::uint64_t epoch) {
  if (cleared()) return std::nullopt;
  std::optional<std::string> hit;
  auth::with_epoch_if_current(epoch, [&] { hit = token::TokenCache::instance().get(os::now_secs(), epoch); });
  return hit;
}

}  // namespace

Result<std::string, AppError> HttpSyncApi::bearer_for() {
  const std::uint64_t e0 = auth::current_session_epoch();
  if (auto hit = cached_for(e0)) return bearer_value(*hit);

  // Callers that found nothing wait here for one refresh and reuse its token.
  auto coordinator = auth::lock_refresh_coordinator();
  // Read again because the epoch may have moved while this thread waited for the lock.
  const std::uint64_t epoch = auth::current_session_epoch();
  if (auto hit = cached_for(epoch)) return bearer_value(*hit);

  auto refresh = auth::get_token_if_current(epoch, auth::TokenKind::Refresh);
  if (!refresh) return fail(unauthorized(std::move(refresh).error()));
  if (!*refresh) return fail(unauthorized(std::string(kNoRefreshToken)));

  // Taken before the request, so time spent on the grant shortens the cached life: with t0 = 1000
  // the entry ends at 4540, even if the answer came at 1020.
  const std::uint64_t t0 = os::now_secs();
  auto answer = oauth::refresh_tokens_for_resource(oauth::logto_config(), **refresh, cloud_api::kSyncResource);
  if (!answer) return fail(grant_failure(cloud_api::kSyncResource, answer.error()));

  // No refresh token in the answer leaves the stored one alone. An empty string still counts as
  // present and is written. This comes before the cache step, so a failed write leaves no access
  // token cached.
  if (answer->refresh_token) {
    if (cleared()) return fail(unauthorized(std::string(kSessionChanged)));
    Result<void> written;
    const bool current = auth::with_epoch_if_current(
        epoch, [&] { written = auth::write_token_raw(auth::kRefreshAccount, *answer->refresh_token); });
    if (!current) return fail(unauthorized(std::string(kSessionChanged)));
    if (!written) return fail(unauthorized(auth::fail_closed_after_guarded_write_error(epoch, written.error())));
  }

  if (cleared()) return fail(unauthorized(std::string(kSessionChanged)));
  const bool stored = auth::with_epoch_if_current(epoch, [&] {
    token::TokenCache::instance().put(answer->access_token, t0 + token::kLifetimeSecs, epoch);
  });
  if (!stored) return fail(unauthorized(std::string(kSessionChanged)));
  return bearer_value(answer->access_token);
}

}  // namespace lorvix::cloud_sync::api
