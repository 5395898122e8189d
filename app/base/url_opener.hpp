// Opening an address in the user's default browser. Commands reach the
// opener through managed state, so the window shell can put its own in and
// tests a recording one; the Linux default hands the address to xdg-open.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::url_opener {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the browser on `url`; does not wait for it.
  virtual Result<void> open(std::string_view url) = 0;
};

// xdg-open from PATH, started directly (the address is one argument, no shell
// sees it) and detached, so a browser that stays open never blocks the caller.
class XdgOpen final : public Opener {
 public:
  Result<void> open(std::string_view url) override;
};

// Managed state: the opener commands use.
struct State {
  std::shared_ptr<Opener> opener;
};

}  // namespace lorvix::url_opener
