// What the rich-block tests share: the text of a render error, an environment
// variable set for one test, and for the command tests the command table of
// the render area, what its analytics events leave in the stores and a
// chosen engine put back after.
#pragma once

#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/registry.hpp"
#include "app/render/error.hpp"
#include "app/render/render_settings.hpp"
#include "app/telemetry/test_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render::testing {

namespace fs = std::filesystem;

inline std::string describe(const RichRenderError& e) {
  return std::visit([](const auto& v) { return v.message; }, e.value);
}

using test_support::ScopedEnv;

class RichBlockCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    render_settings::reset_for_tests();
    commands::register_render_commands(registry_);
    history_mark_ = telemetry_test::last_history_id(telemetry_state());
    samples_mark_ = render_samples().size();
  }
  void TearDown() override { render_settings::reset_for_tests(); }

  // The process's installed analytics sink and its state.
  telemetry::state::TelemetryState& telemetry_state() { return *telemetry_test::installed_telemetry().state; }

  void use(render_settings::RenderEngine engine) { render_settings::store_set_value(engine); }

  Result<commands::Reply, commands::Failure> render(std::string_view fragment) {
    return call("render_rich_block", {{"fragmentTex", fragment},
                                      {"templateDir", template_dir().string()},
                                      {"cacheDir", cache_dir().string()}});
  }
  Result<commands::Reply, commands::Failure> call(std::string_view name, nlohmann::json args) {
    commands::StateRegistry states;
    commands::AppHandle app{states, nullptr};
    return registry_.invoke(name, commands::Payload{std::move(args)}, app);
  }

  // The names of the events captured in this test, and the properties of those of one name.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : telemetry_test::captured_since(telemetry_state(), history_mark_)) out.push_back(e.first);
    return out;
  }
  std::vector<nlohmann::json> events(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : telemetry_test::captured_since(telemetry_state(), history_mark_))
      if (e.first == name) out.push_back(e.second);
    return out;
  }
  // Today's render-duration samples, and those added in this test.
  nlohmann::json render_samples() {
    auto text = telemetry_test::stored_samples(telemetry_state(), "render", telemetry_state().clock.wall_ms());
    return text.empty() ? nlohmann::json::array() : nlohmann::json::parse(text);
  }
  std::vector<std::uint64_t> new_render_samples() {
    std::vector<std::uint64_t> out;
    auto all = render_samples();
    for (std::size_t i = samples_mark_; i < all.size(); ++i) out.push_back(all[i].get<std::uint64_t>());
    return out;
  }

  fs::path template_dir() const { return fs::path(LORVIX_SOURCE_DIR) / "resources/exam-zh/default"; }
  fs::path cache_dir() const { return cache_ / "pictures"; }

  test_support::TempDir cache_;
  commands::Registry registry_;
  std::int64_t history_mark_ = 0;
  std::size_t samples_mark_ = 0;
};

}  // namespace lorvix::render::testing
