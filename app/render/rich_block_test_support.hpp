// What the rich-block tests share: the text of a render error, an environment
// variable set for one test, and for the command tests the command table of
// the render area, the interface events it records and a chosen engine put
// back after.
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
#include "app/telemetry/event_sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render::testing {

namespace fs = std::filesystem;

inline std::string describe(const RichRenderError& e) {
  return std::visit([](const auto& v) { return v.message; }, e.value);
}

// Sets a variable (or removes it, given none) until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

class RichBlockCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    render_settings::reset_for_tests();
    commands::register_render_commands(registry_);
    telemetry::set_interface_event_sink([this](std::string_view name, const telemetry::Properties& props) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), nlohmann::json(props));
    });
  }
  void TearDown() override {
    telemetry::set_interface_event_sink(nullptr);
    render_settings::reset_for_tests();
  }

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

  // The names of the events recorded so far, and those of one name.
  std::vector<std::string> event_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  std::vector<nlohmann::json> events(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e.second);
    }
    return out;
  }

  fs::path template_dir() const { return fs::path(LORVIX_SOURCE_DIR) / "resources/exam-zh/default"; }
  fs::path cache_dir() const { return cache_ / "pictures"; }

  test_support::TempDir cache_;
  commands::Registry registry_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;  // guarded by mutex_
};

}  // namespace lorvix::render::testing
