// How long a test waits for real work before the wait counts as a failure:
// one budget per kind of work, long enough for the sanitizer build on a
// loaded machine of 8 cores. A wait polls and returns as soon as its
// condition holds, so a long budget costs nothing when the work is done.
// app/web/e2e/harness/budgets.ts holds the same for the browser tests.
#pragma once

#include <chrono>
#include <thread>

namespace lorvix::test_support {
namespace budget {

// XeLaTeX runs of one document (every pass), or one TeX fragment.
inline constexpr std::chrono::seconds kTexCompile{180};
// The Typst helper started (Node, fonts) and its first answer.
inline constexpr std::chrono::seconds kTypstHelperStart{60};
// lorvix-local up under Xvfb with its page loaded (and its steps run).
inline constexpr std::chrono::seconds kWindowStart{120};
// A server or helper process listening or answering: a test server, the
// display server, the keyring, a program's MCP or HTTP side.
inline constexpr std::chrono::seconds kServerStart{60};
// A process told to end (or running to its end on its own) has ended.
inline constexpr std::chrono::seconds kProcessExit{60};

}  // namespace budget

// Polls `ready` until it holds or `limit` (one of the budgets) runs out;
// whether it held.
template <class Ready>
bool wait_until(Ready&& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<bool>(ready());
}

}  // namespace lorvix::test_support
