// The AI peers of the UI test host: scripted provider fakes started on a
// test's request (the built-in providers' fixed bases routed to them), the
// maker's cloud API as the administrators' log view meets it, and keychain
// services of this process alone, so that parallel hosts in one test
// keyring never share entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvix::ui_test_host {

struct FakeReply {
  unsigned status = 200;
  nlohmann::json body;
};

class AiFakes {
 public:
  AiFakes();
  ~AiFakes();
  AiFakes(const AiFakes&) = delete;
  AiFakes& operator=(const AiFakes&) = delete;

  // The test endpoint `what` under "ai/" or "cloud/"; false when it is none of those.
  bool handles(std::string_view what) const;
  FakeReply handle(std::string_view method, std::string_view what, std::string_view query, const nlohmann::json& body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::ui_test_host
