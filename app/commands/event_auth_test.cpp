// The session nonce and the emitter: one nonce per process, objects only.
#include "app/commands/event_auth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/command_table/all.hpp"
#include "app/commands/recording_sink.hpp"

namespace lorvix::event_auth {
namespace {

using nlohmann::json;

// Each thread writes its own element of a vector sized beforehand, so the references stay valid
// and no lock is needed; the values are read only after every join.
TEST(EventAuth, NonceIsOneHexValuePerProcessAcrossThreads) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = session_nonce().value(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  ASSERT_EQ(seen.front().size(), 64u);
  EXPECT_EQ(seen.front().find_first_not_of("0123456789abcdef"), std::string::npos);

  // The interface must get the same value as C++ callers. The command is Sync and uses no state,
  // so an empty StateRegistry and a null sink are enough.
  commands::Registry registry;
  commands::register_all_commands(registry);
  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  auto reply = registry.invoke("event_nonce", json::object(), app);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, json(seen.front()));
}

// Serialises without error, but to an array, so it reaches emit_json_to_main and is dropped there.
struct NotAnObject {
  friend void to_json(nlohmann::ordered_json& j, const NotAnObject&) { j = nlohmann::ordered_json::array({1, 2}); }
};
// Fails earlier, inside emit_to_main, which catches the exception and only logs it.
struct Throws {
  friend void to_json(nlohmann::ordered_json&, const Throws&) { throw std::runtime_error("no"); }
};

TEST(EventAuth, OnlyObjectsAreSentAndAlwaysWithTheNonce) {
  commands::StateRegistry states;
  auto sink = std::make_shared<testing::RecordingSink>();
  commands::AppHandle app{states, sink};

  // Of the four payloads only this one is an object, and its forged nonce must come out
  // overwritten.
  emit_to_main(app, "library://scan-result", json{{"status", "success"}, {"__nonce", "forged"}});
  emit_to_main(app, "library://scan-result", NotAnObject{});
  emit_to_main(app, "library://scan-result", json("text"));
  emit_to_main(app, "library://scan-result", Throws{});

  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"status", "success"}, {"__nonce", session_nonce().value()}}));
}

}  // namespace
}  // namespace lorvix::event_auth
