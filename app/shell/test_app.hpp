// A window shell without a display, for the tests of the setup hook and the
// callbacks: folders the test chooses, windows that record what was asked of
// them, and a main thread that is the test's own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell.hpp"

namespace lorvix::shell::testing {

// Every folder starts as an error, so code that asks for one the test did not set gets a failure
// and not a real folder of the user. A test assigns the public fields directly.
class TestPaths final : public PathService {
 public:
  TestPaths() : PathService("app.lorvix.test") {}

  Result<std::filesystem::path, Error> config = fail(Error{"no config home"});
  Result<std::filesystem::path, Error> data = fail(Error{"no data home"});
  Result<std::filesystem::path, Error> cache = fail(Error{"no cache home"});
  Result<std::filesystem::path, Error> resources = fail(Error{"no resource folder"});

  Result<std::filesystem::path, Error> app_config_dir() const override { return config; }
  Result<std::filesystem::path, Error> app_data_dir() const override { return data; }
  Result<std::filesystem::path, Error> app_cache_dir() const override { return cache; }
  Result<std::filesystem::path, Error> resource_dir() const override { return resources; }
  // An unset resource folder passes its own error on. Otherwise "/res" and "a/b.png" give
  // "/res/a/b.png", while an absolute `relative` replaces the base, as the path operator does.
  Result<std::filesystem::path, Error> resolve_resource(std::string_view relative) const override {
    if (!resources) return resources;
    return *resources / relative;
  }
};

// Keeps the order of show, hide, unminimize, focus and close in `calls`, and evaluated scripts
// apart in `scripts`. Only show and hide change `visible`, which starts true.
class TestWindow final : public Window {
 public:
  explicit TestWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void show() override {
    calls.push_back("show");
    visible = true;
  }
  void hide() override {
    calls.push_back("hide");
    visible = false;
  }
  void unminimize() override { calls.push_back("unminimize"); }
  void set_focus() override { calls.push_back("focus"); }
  bool is_visible() const override { return visible; }
  // Fixed: set_inner_size neither changes this nor leaves a record.
  std::pair<int, int> inner_size() const override { return {1280, 820}; }
  void set_inner_size(int, int) override {}
  // Only recorded; the window stays in its TestApp's map and can still be looked up.
  void close() override { calls.push_back("close"); }
  // Answers before it returns, on the caller's thread, with the JSON text null. `done` may be
  // empty here, unlike in call_async and snapshot_png, which call it unchecked.
  void eval(std::string script, std::function<void(Result<std::string, Error>)> done) override {
    scripts.push_back(std::move(script));
    if (done) done(std::string("null"));
  }
  void call_async(std::string, std::function<void(Result<std::string, Error>)> done) override {
    done(fail(Error{"no page"}));
  }
  void snapshot_png(std::filesystem::path, std::function<void(Result<void, Error>)> done) override {
    done(fail(Error{"no page"}));
  }

  bool visible = true;
  std::vector<std::string> calls;
  std::vector<std::string> scripts;

 private:
  std::string label_;
};

class TestApp final : public App {
 public:
  explicit TestApp(config::ApplicationContext context) : context_(std::move(context)) {}

  commands::StateRegistry& states() override { return states_; }
  commands::AppHandle handle() override { return commands::AppHandle{states_, nullptr}; }
  const config::ApplicationContext& context() const override { return context_; }
  const PathService& paths() const override { return paths_; }
  asset_scope::AssetScope& asset_scope() override { return scope_; }
  // Null until the test fills `links`.
  deep_link::DeepLinks* deep_links() override { return links.get(); }
  const InvokeHandler& invoke_handler() const override { return invoke_; }
  // The test is the main thread: posted work runs at once.
  void post(std::function<void()> fn) override { fn(); }
  // Returns to the caller and leaves the process running; an empty exit_code means exit was not
  // called, which differs from a recorded 0.
  void exit(int code) override { exit_code = code; }
  void restart() override {}
  // The map keeps ownership, so the pointer lasts until its label is replaced or erased.
  Window* window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }
  // Labels come in the map's sorted order, not in the order the windows were created.
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows) labels.push_back(label);
    return labels;
  }
  // Only the label is used; the other options are dropped, so a test cannot check them through the
  // window.
  Result<void, Error> create_window(WindowOptions options) override {
    add_window(options.label);
    return {};
  }
  // Recorded in call order, whether or not a window of that label exists.
  void emit_to(std::string_view window, std::string_view event, nlohmann::ordered_json payload) override {
    emitted.push_back({std::string(window), std::string(event), std::move(payload)});
  }
  // The handler is dropped and the id is 0 for every caller, so no listener ever hears an emitted
  // event.
  std::uint64_t listen_any(std::string, AppEventHandler) override { return 0; }
  void unlisten_any(std::uint64_t) override {}
  int run(RunEventHandler) override { return 0; }

  // Adding a label that is already there destroys the earlier TestWindow and any reference to it
  // with it; windows under other labels stay where they are.
  TestWindow& add_window(const std::string& label) {
    return *(windows[label] = std::make_unique<TestWindow>(label));
  }

  TestPaths paths_;
  std::unique_ptr<deep_link::DeepLinks> links;
  std::map<std::string, std::unique_ptr<TestWindow>> windows;
  std::optional<int> exit_code;
  struct Emitted {
    std::string window, event;
    nlohmann::ordered_json payload;
  };
  std::vector<Emitted> emitted;

 private:
  config::ApplicationContext context_;
  asset_scope::AssetScope scope_;
  InvokeHandler invoke_;
  // Last, so that the states (and what they run) end before the rest.
  commands::StateRegistry states_;
};

}  // namespace lorvix::shell::testing
