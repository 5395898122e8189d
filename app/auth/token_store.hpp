// What readers of the account's stored tokens share: the keychain service
// and the mark that the stored credentials were cleared in this process.
#pragma once

#include <atomic>
#include <string_view>

namespace lorvix::auth {

inline constexpr std::string_view kAccessAccount = "access";

// Set (release) on sign-out, on a failed token write and when a sign-in
// completion begins; reset once that sign-in stored its tokens. While set,
// every token reader behaves as if no token were stored, without touching
// the keychain. Read with acquire ordering.
inline std::atomic<bool> CREDENTIALS_CLEARED{false};

}  // namespace lorvix::auth
