/*
 * Turns two environment variables into objects that stay in force until the process ends. Without
 * LORVIX_TEST_HOOKS the same function has an empty body, so a caller needs no condition of its
 * own.
 */
#include "cli/test_hooks.hpp"

#ifdef LORVIX_TEST_HOOKS

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/net/http_agent.hpp"
#include "app/ocr/recognize.hpp"
#include "cli/console.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::cli_test_hooks {

// Each holder is made after what it registers with, so that it is gone
// before that at exit.
void install_from_env() {
  if (const char* text = std::getenv("LORVIX_TEST_ROUTES")) {
    std::vector<http_agent::testing::Route> made;
    const auto pairs = json_strict::parse_bounded(text);
    if (!pairs.is_object()) console::err_line("LORVIX_TEST_ROUTES 不是 JSON 对象");
    else
      for (const auto& [base, to] : pairs.items()) {
        // A bad entry is reported and passed over, and the other routes are still installed.
        if (!to.is_string()) {
          console::err_line("LORVIX_TEST_ROUTES " + base + "：不是文本");
          continue;
        }
        auto route = http_agent::testing::Route::create(base, to.get<std::string>());
        if (!route) console::err_line("LORVIX_TEST_ROUTES " + base + "：" + route.error());
        else made.push_back(std::move(*route));
      }
    // A static is initialised only the first time control reaches it, so a second call would keep
    // the first set of routes.
    static std::vector<http_agent::testing::Route> routes = std::move(made);
  }
  if (const char* text = std::getenv("LORVIX_TEST_OCR_POLL_MS")) {
    const std::string_view v(text);
    unsigned ms = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // The whole text must be a number: "50" passes, while "50ms" stops early and "-5" or an empty
    // text is an error.
    if (ec != std::errc() || end != v.data() + v.size()) {
      console::err_line("LORVIX_TEST_OCR_POLL_MS 不是毫秒数");
    } else {
      // Starts from the current timings so that only the poll interval changes.
      auto t = ocr::recognize::mineru_timing();
      t.poll_interval = std::chrono::milliseconds(ms);
      static ocr::recognize::testing::MineruTimingOverride timing(std::move(t));
    }
  }
}

}  // namespace lorvix::cli_test_hooks

#else

namespace lorvix::cli_test_hooks {
void install_from_env() {}
}  // namespace lorvix::cli_test_hooks

#endif
