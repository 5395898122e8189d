// The sync service of the UI test host: the stateful sync fake in this
// process (the backend's client reaches it through its routes) and a session
// whose sync token the fake issued, so the interface's sync commands run for
// real; the test then changes the service as another device would.
//
//   POST sync/start                          → {base}  (again: a fresh service)
//   POST sync/fail   {op, status?, body?, drop?}  the next request of `op`
//                    ("push", "changes", "bundle", …) gets that answer
//   POST sync/edit   {libraryId, localQid, sourceTex}  another device's edit
//   POST sync/delete {libraryId, localQid}              another device's deletion
//   POST sync/questions {libraryId}          → [{localQid, questionId, sourceTex, rev, deleted}]
//   POST sync/stop
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/ui-test-host/ai_fakes.hpp"

namespace lorvix::ui_test_host {

class SyncFakes {
 public:
  SyncFakes();
  ~SyncFakes();
  SyncFakes(const SyncFakes&) = delete;
  SyncFakes& operator=(const SyncFakes&) = delete;

  bool handles(std::string_view what) const;
  FakeReply handle(std::string_view method, std::string_view what, const nlohmann::json& body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::ui_test_host
