// The update service of the UI test host: the fake service the test scripts
// with an artefact, its signature and the key (made by the test with the
// real minisign), and the real updater installing into a temporary prefix.
//
//   POST updater/start   {version, artefact: base64, signature, pubkey, currentVersion?,
//                         artefactFault?: "altered"|"no_length"|"not_found", failInstalls?,
//                         hold?: ["check" | "progress" | "install"], unreachable?: true}
//                        → {prefix}
//   POST updater/release {point}  lets the calls held there go on
//   GET  updater/state    → {requests, restarts, program (bin/lorvix-local of the prefix), cache, held}
//   POST updater/stop
// A held point stops the check before it asks, the download after each
// progress event once a tenth of the artefact has come, the install before its first swap, until it is released;
// `failInstalls` makes that many installs fail at their first swap.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "tools/ui-test-host/ai_fakes.hpp"

namespace lorvix::ui_test_host {

class UpdateFakes {
 public:
  UpdateFakes();
  ~UpdateFakes();
  UpdateFakes(const UpdateFakes&) = delete;
  UpdateFakes& operator=(const UpdateFakes&) = delete;

  bool handles(std::string_view what) const;
  FakeReply handle(std::string_view method, std::string_view what, const nlohmann::json& body);

  // "plugin:updater|<command>" with the real updater; blocks. Without a
  // started service it fails the way an unconfigured build does.
  Result<nlohmann::json, AppError> run(std::string_view command, const nlohmann::json& args,
                                       const std::function<void(nlohmann::json)>& on_event);
  // "plugin:process|restart", recorded instead of done.
  void note_restart();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lorvix::ui_test_host
