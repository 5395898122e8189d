// The account's token store: the keychain entries "access", "refresh" and
// "id" under the application identifier, and the three process-wide pieces
// that make every change of sign-in state atomic for the code that reads or
// refreshes tokens: the session epoch (grows by one at every transition, so
// an epoch read before one never matches again), the cleared mark (while
// set, readers behave as signed out without touching the keychain) and the
// refresh coordinator (one refresh at a time). Lock order: the coordinator
// before the epoch lock; the epoch lock is never held across a network call.
// Errors are texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/auth/oauth.hpp"
#include "core/base/result.hpp"

namespace lorvix::auth {

inline constexpr std::string_view kAccessAccount = "access";
inline constexpr std::string_view kRefreshAccount = "refresh";
inline constexpr std::string_view kIdAccount = "id";

inline constexpr std::string_view kSessionChanged = "登录会话已变化";

// Set (release), under the epoch's write lock, on sign-out, on a fail-closed
// and when a sign-in completion begins; reset once that sign-in stored its
// tokens. While set, every token reader behaves as if no token were stored,
// without touching the keychain. Read with acquire ordering, without a lock.
inline std::atomic<bool> CREDENTIALS_CLEARED{false};

// Held by a refresh from before it reads the refresh token until the
// refreshed set is stored or dropped.
inline std::mutex REFRESH_COORDINATOR;

// The keychain service of the entries: the application identifier, unless a
// test named another (testing::ScopedTokenService).
std::string token_service();

// The session epoch: 0 at process start, never persisted, never wrapping
// (an increment past the largest value is a panic, "认证会话版本计数器溢出").
class SessionEpochTracker {
 public:
  static SessionEpochTracker& instance();

  class ReadGuard {
   public:
    std::uint64_t epoch() const { return epoch_; }

   private:
    friend class SessionEpochTracker;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, std::uint64_t epoch) : lock_(std::move(lock)), epoch_(epoch) {}
    std::shared_lock<std::shared_mutex> lock_;
    std::uint64_t epoch_;
  };

  class WriteGuard {
   public:
    std::uint64_t epoch() const { return tracker_.epoch_; }
    // +1; the new epoch.
    std::uint64_t increment();

   private:
    friend class SessionEpochTracker;
    explicit WriteGuard(SessionEpochTracker& t) : lock_(t.mutex_), tracker_(t) {}
    std::unique_lock<std::shared_mutex> lock_;
    SessionEpochTracker& tracker_;
  };

  // The epoch under the read lock, held only for the read.
  std::uint64_t current() const;
  ReadGuard read();
  WriteGuard write();

 private:
  SessionEpochTracker() = default;
  mutable std::shared_mutex mutex_;
  std::uint64_t epoch_ = 0;  // guarded by mutex_
};

std::uint64_t current_session_epoch();

// Waits while another refresh runs.
std::unique_lock<std::mutex> lock_refresh_coordinator();

enum class TokenKind : std::uint8_t { Access, Refresh };

// The stored token under the read lock, when the mark is clear and the epoch
// is still `expected`; "登录会话已变化" otherwise; a keychain error's text as is.
Result<std::optional<std::string>> get_token_if_current(std::uint64_t expected, TokenKind kind);

// Writes the set under the read lock when the mark is clear and the epoch is
// still `expected` (true); false without writing otherwise. A failed write
// fails with fail_closed_after_guarded_write_error's text.
Result<bool> store_refreshed_token_set_if_current(std::uint64_t expected, const oauth::TokenResponse& set);

// After a failed guarded write: signs the process out if the epoch is still
// `expected` ("…；已使本机会话失效"), else changes nothing ("…；会话已由其他认证转换取代").
std::string fail_closed_after_guarded_write_error(std::uint64_t expected, std::string_view write_error);

// Writes "access", then "refresh" and "id" when the set carries them (an
// empty value deletes the entry). The first failure stops the writes and
// deletes all three. No epoch, no lock: for holders of the epoch lock.
Result<void> store_token_set_or_clear_raw(const oauth::TokenResponse& set);

// Writes one entry, or deletes it when `value` is empty.
Result<void> write_token_raw(std::string_view account, std::string_view value);

// Applies `clear` to "access", "refresh" and "id", each whatever became of
// the others; the failures joined in one text.
using ClearFn = std::function<Result<void>(std::string_view account)>;
Result<void> clear_all_tokens_with(const ClearFn& clear);
// Deletes the entry (a missing one counts as deleted).
Result<void> clear_token_raw(std::string_view account);

// Sign-out: under the write lock, +1, the mark set, the sync token dropped,
// the entries deleted. Epoch and mark stay changed when the deletion fails.
Result<void> clear_all();

// Sign-in start, under the write lock: +1 and the sync token dropped; the
// new epoch. Stored tokens and the mark stay.
std::uint64_t begin_sign_in();

// Sign-in completion, under the write lock: false (nothing changed) when
// the epoch is no longer `expected`; else +1, mark set, sync token dropped,
// entries deleted, the set written, and the mark reset only if both worked.
// A failed step is its text, and the process stays signed out.
Result<bool> complete_sign_in(std::uint64_t expected, const oauth::TokenResponse& set);

// The readers that compare no epoch (session, avatar, contributions, WeChat,
// AI logs): none while the mark is set, else the entry as stored.
Result<std::optional<std::string>> read_token_direct(std::string_view account);

// Runs `fn` under the read lock when the epoch is still `expected`; whether it ran.
bool with_epoch_if_current(std::uint64_t expected, const std::function<void()>& fn);

namespace testing {

// While it lives, the entries live under `service`.
class ScopedTokenService {
 public:
  explicit ScopedTokenService(std::string service);
  ~ScopedTokenService();
  ScopedTokenService(const ScopedTokenService&) = delete;
  ScopedTokenService& operator=(const ScopedTokenService&) = delete;
};

// Clears the mark under the write lock, as a completed sign-in leaves it.
void reset_cleared_mark();

}  // namespace testing

}  // namespace lorvix::auth
