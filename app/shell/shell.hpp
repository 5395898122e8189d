// The window shell: the only code that talks to GTK and WebKitGTK. It runs
// the event loop on the main thread, creates the configured windows (found
// by label), answers the custom URI schemes synchronously (the application
// origin from the embedded assets, `asset:` from the asset scope, and the
// schemes that others register), keeps the managed state, and reports page
// loads, window events and run events to the callbacks it was built with.
// Pages may navigate only within our own schemes.
//
// Threads: everything here runs on the main thread except where a function
// says "any thread" (post, exit, restart, the managed state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/base/asset_scope.hpp"
#include "app/commands/registry.hpp"
#include "app/config/built_in_config.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/events.hpp"
#include "app/shell/paths.hpp"
#include "app/shell/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::shell {

// The scheme of the application's own pages ("lorvix-app://localhost/index.html").
inline constexpr std::string_view kAppScheme = "lorvix-app";
inline constexpr std::string_view kAppOrigin = "lorvix-app://localhost";
// The query parameter of the interface's page loaded again after its web
// process died; its value says how it ended.
inline constexpr std::string_view kRecoveredParam = "recovered";
// The asset protocol: asset://localhost/<percent-encoded absolute path>.
inline constexpr std::string_view kAssetScheme = "asset";

class App;
class Window;

struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string path;          // the URI's path as sent (percent-encoded)
  std::string window_label;  // the window whose page asked; empty when unknown
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Called on the main thread, once per request; it returns the whole answer.
using SchemeHandler = std::function<SchemeResponse(App&, const SchemeRequest&)>;

struct WindowEvent {
  enum class Kind { Focus, CloseRequested, Destroyed, FileDrop };
  Kind kind = Kind::Focus;
  bool focused = false;                        // Focus: gained or lost
  std::vector<std::filesystem::path> paths;    // FileDrop: the dropped files
};

// Handed to the window-event callback with a close request.
class WindowEventControl {
 public:
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

enum class RunEvent { Ready, ExitRequested, Exit, Reopen };

// A page of the window has finished loading.
using PageLoadHandler = std::function<void(App&, Window&)>;
using SetupHook = std::function<void(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, const WindowEvent&, WindowEventControl&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;
// A later launch's argument list (program path first) and working folder;
// called on a worker thread of the runtime.
using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;
// The dispatcher of the application's commands. The bridge hands it only
// calls from the main window's own pages; false for an unknown name.
using InvokeHandler = std::function<bool(App&, std::string_view name, commands::Payload payload,
                                         commands::Registry::ReplyFn reply)>;

// A window made while the application runs (the web import's hidden ones).
struct WindowOptions {
  std::string label;
  std::string url;  // its first document
  std::string title;
  int width = 800;
  int height = 600;
  bool visible = false;
  // Run in the top frame at document start, after the page bridge the
  // window's grants allow (windows "import-web-*": emit only).
  std::string init_script;
  // Whether the window may navigate to an address; none: our own schemes.
  std::function<bool(std::string_view uri)> navigation;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual bool is_visible() const = 0;
  // The size of the content area in logical pixels.
  virtual std::pair<int, int> inner_size() const = 0;
  virtual void set_inner_size(int width, int height) = 0;
  // As if the user asked to close it: the close request goes to the window-event callback first.
  virtual void close() = 0;

  // Runs `script` in the page's top frame; `done` gets the value as JSON text.
  virtual void eval(std::string script, std::function<void(Result<std::string, Error>)> done = {}) = 0;
  // Runs the body of an async function in the page and waits for its promise.
  virtual void call_async(std::string body, std::function<void(Result<std::string, Error>)> done) = 0;
  // The page as it is shown, as a PNG file.
  virtual void snapshot_png(std::filesystem::path out, std::function<void(Result<void, Error>)> done) = 0;
};

class App {
 public:
  virtual ~App() = default;

  // Any thread.
  virtual commands::StateRegistry& states() = 0;
  // Managed state and the way to the interface's events, for commands.
  virtual commands::AppHandle handle() = 0;
  virtual const config::ApplicationContext& context() const = 0;
  virtual const PathService& paths() const = 0;
  virtual asset_scope::AssetScope& asset_scope() = 0;
  // The deep-link facility, when it was registered.
  virtual deep_link::DeepLinks* deep_links() = 0;
  virtual const InvokeHandler& invoke_handler() const = 0;
  // Runs `fn` on the main thread soon.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the event loop; run() then returns `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop and starts the executable again with the same arguments.
  virtual void restart() = 0;
  // Sends an event to the page of one window; it arrives only if that page
  // listens to it. Backend events go to "main" only (handle().events).
  virtual void emit_to(std::string_view window, std::string_view event, nlohmann::ordered_json payload) = 0;
  // The application's own listeners of events that pages emit; the handler
  // runs on the main thread.
  virtual std::uint64_t listen_any(std::string event, AppEventHandler handler) = 0;
  virtual void unlisten_any(std::uint64_t id) = 0;

  // Main thread.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // The label must be new.
  virtual Result<void, Error> create_window(WindowOptions options) = 0;
  // Creates the windows the configuration marks for creation, runs the setup
  // hook, reports Ready and runs the loop until exit; returns the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;
};

// A later launch handed its arguments to the running copy.
struct HandedOver {};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Facilities, initialised by build() in the order they were added.
  Builder& single_instance(SecondInstanceHandler on_second_instance);
  Builder& deep_links();
  // A custom URI scheme answered by `handler`; the name must be new.
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);

  Builder& on_page_load(PageLoadHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);

  // The managed state, filled before build().
  commands::StateRegistry& states();

  // Initialises the facilities in order, then the toolkit. A later launch
  // ends at the single-instance facility with HandedOver, before anything
  // after it starts. The error says why the application cannot be built.
  Result<std::variant<std::unique_ptr<App>, HandedOver>, Error> build(config::ApplicationContext context,
                                                                      std::vector<std::string> argv);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace lorvix::shell
