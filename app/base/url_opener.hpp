// Opening an address in the user's default browser. Commands reach the
// opener through managed state, so the window shell can put its own in and
// tests a recording one; the Linux default hands the address to xdg-open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::url_opener {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the browser on `url`; does not wait for the browser, only (for a
  // bounded time) for the opener's own verdict. May block that long: call it
  // off the UI thread.
  virtual Result<void> open(std::string_view url) = 0;
};

// xdg-open from PATH, started directly (the address is one argument, no shell
// sees it) and detached. Its exit status within `verdict` says whether the
// browser could be started; one still running then (a browser kept in the
// foreground) counts as started and is never waited for.
//
// Its standard output and error are never ours (a caller's reply stream may
// be our standard output): what it wrote by its verdict, at most
// kMaxOutput bytes, goes to `output` for the log, and what it or the browser
// writes after that is dropped.
class XdgOpen final : public Opener {
 public:
  static constexpr std::chrono::milliseconds kVerdict{3000};
  static constexpr std::size_t kMaxOutput = 16 * 1024;
  using Output = std::function<void(std::string_view text)>;
  explicit XdgOpen(std::chrono::milliseconds verdict = kVerdict, Output output = {})
      : verdict_(verdict), output_(std::move(output)) {}
  Result<void> open(std::string_view url) override;

 private:
  std::chrono::milliseconds verdict_;
  Output output_;
};

// Managed state: the opener commands use.
struct State {
  std::shared_ptr<Opener> opener;
};

}  // namespace lorvix::url_opener
