/*
 * Assembles the desktop application and answers the shell's callbacks. register_plugins_and_state
 * fills the builder with URL schemes and managed state before an application exists; run_setup
 * then brings up the services in a fixed order and moves slow work to the pool. The later
 * callbacks for pages, windows, commands and schemes find what they need in the managed state, and
 * several of them cope with an entry that is absent. Most failures during set-up are printed or
 * logged and cost one feature; a telemetry state that cannot be made is a panic.
 */
#include "app/app_setup/app_setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/ai/consent.hpp"
#include "app/app_setup/dev_mode.hpp"
#include "app/app_setup/tray.hpp"
#include "app/app_setup/window_effects.hpp"
#include "app/auth/cloud_api.hpp"
#include "app/auth/deep_link_cmds.hpp"
#include "app/auth/oauth.hpp"
#include "app/auth/shell_hooks.hpp"
#include "app/base/asset_scope.hpp"
#include "app/base/runtime.hpp"
#include "app/command_table/all.hpp"
#include "app/exam/preview_sessions.hpp"
#include "app/import/pack.hpp"
#include "app/import_web/web.hpp"
#include "app/import_model/gate.hpp"
#include "app/index/jieba_seg.hpp"
#include "app/index/search_state.hpp"
#include "app/library/scan_library.hpp"
#include "app/logging/log.hpp"
#include "app/panic/panic.hpp"
#include "app/plugin_host/panel_protocol.hpp"
#include "app/render/render_settings.hpp"
#include "app/render/typst_world.hpp"
#include "app/shell/deep_link.hpp"
#include "app/shell/pending_states.hpp"
#include "app/shell/test_hooks.hpp"
#include "app/storage/app_config.hpp"
#include "app/storage/media_cmds.hpp"
#include "app/telemetry/consent.hpp"
#include "app/telemetry/flush.hpp"
#include "app/telemetry/sink.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::app_setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::app_setup";

// Printed lines go straight to standard error: they must not depend on logging.
void print_line(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

// Each of the twelve is registered exactly once; a second one is a programming error.
template <class T>
void manage_once(commands::StateRegistry& states) {
  // emplace reports false when the type is already held. Going on would leave two parts of the
  // program with different ideas of who set the state up, so the process stops.
  if (!states.emplace<T>()) {
    std::fprintf(stderr, "managed state registered twice: %s\n", typeid(T).name());
    std::abort();
  }
}

// Built on the first call and then shared by all dispatches; the language makes that first
// initialisation happen once even with several threads.
const commands::Registry& command_table() {
  static const commands::Registry registry = [] {
    commands::Registry r;
    commands::register_all_commands(r, register_desktop_commands);
    shell::test_hooks::register_commands(r);
    return r;
  }();
  return registry;
}

void setup_logging(shell::App& app, const SetupServices& services) {
  auto handle = services.init_logging(app);
  // The error goes to standard error because there is no log to take it, and set-up continues
  // without a managed handle.
  if (!handle) {
    print_line("[logging::init] Lorvix 日志管线初始化失败，已写入 bootstrap 诊断文件：" + handle.error());
    return;
  }
  app.states().manage(std::shared_ptr<logging::LoggingHandle>(std::move(*handle)));
}

// Without a directory neither the configuration nor the AI consent learns its place, and start-up
// goes on.
void setup_config_dir(const shell::PathService& paths) {
  auto dir = paths.app_config_dir();
  if (!dir) {
    print_line("[app_config] 获取 app config 目录失败，AI 同意保持未同意、MCP/REST API 安全配置不可用：" +
               dir.error().message);
    return;
  }
  record_config_dir(*dir);
}

void setup_crash_reports(shell::App& app) {
  const shell::PathService& paths = app.paths();
  panic::install(panic::InstallSettings{
      .config_dir = [&paths] { return lorvix::as_text(paths.app_config_dir()); },
      .version = config::to_string(app.context().package.version),
      .keychain_service = paths.identifier(),
      .endpoint = panic::CrashEndpoint::from_build(),
  });
}

void warm_template_fonts(const fs::path& template_dir) {
  // The inner function gives TRY something to return from, so both steps end in the one warning
  // below. A failure costs just the head start.
  auto warm = [&]() -> Result<void> {
    auto dir = TRY(world::canonical_directory(template_dir, "exam-zh 模板目录"));
    TRY(world::font_resources_for_template(dir));  // the cache keeps them
    return {};
  };
  if (auto warmed = warm(); !warmed)
    log::warn(kLogTarget, "[typst-preview] 字体预热失败，首次实时预览将按需初始化：" + warmed.error());
}

// Start-up work whose length depends on the machine runs on the pool, off the
// main thread; shutdown waits for it, so none still builds a process-wide
// cache while the process tears those down. A panic inside has been reported
// by the panic hook already.
void start_off_main(runtime::Runtime& pool, std::function<void()> body) {
  (void)pool.submit([body = std::move(body)] {
    try {
      body();
    } catch (const panic::PanicError&) {
    }
  });
}

// Creates the telemetry state, gives its three writers to the pool, then hands the state to the
// application and starts what works on it. The order matters: the writers must be adopted while
// the local pointer still owns the state, and the sink, the loops and the consent job come once it
// is managed.
void setup_analytics(shell::App& app, const SetupServices& services, runtime::Runtime& pool) {
  auto dir = lorvix::as_text(app.paths().app_config_dir());
  // The environment prints the missing directory and the stores that fall back to memory.
  auto state = telemetry::state::TelemetryState::init(services.telemetry_environment(std::move(dir)));
  if (!state) panic::panic(state.error().text());
  // Shutdown drains what capture handed over ("app.quit" among it).
  pool.adopt((*state)->queue_writes);
  pool.adopt((*state)->history_writes);
  pool.adopt((*state)->perf_writes);
  // The local pointer is empty after this move, so nothing below may use it.
  app.states().manage(std::move(*state));
  telemetry::install_interface_sink(app.handle());
  telemetry::state::spawn_flush_loop(app.handle());
  telemetry::spawn_memory_monitor(app.handle());
  // The keychain may keep it waiting: it holds the state itself.
  start_off_main(pool, [registered = app.states().shared<telemetry::state::TelemetryState>()] {
    if (registered) telemetry::state::load_consent(*registered);
  });
}

// Accounts lie below the shell: what they need of it, as managed state.
void register_account_hooks(shell::App& app) {
  // Both closures refer to the application itself, which therefore has to outlive the hooks.
  app.states().emplace<auth::ShellHooks>(auth::ShellHooks{
      .show_main_window = [&app] { tray::show_main_window(app); },
      .app_cache_dir = [&app] { return lorvix::as_text(app.paths().app_cache_dir()); },
  });
}

void setup_deep_links(shell::App& app) {
  shell::deep_link::DeepLinks* links = app.deep_links();
  // A shell without deep link support skips the whole step.
  if (!links) return;
  // A failed registration does not end the function: links can still be listened for and read
  // below.
  if (auto registered = links->register_all(); !registered)
    print_line("[deep_link] register_all 失败（不影响应用启动）：" + registered.error().message);
  // Listening starts before the current links are asked for, so a link that comes in between
  // already has a listener. A payload that does not parse is dropped whole.
  links->listen_open_url([handle = app.handle()](std::string payload) {
    if (auto urls = parse_open_url_payload(payload))
      commands::deep_link_cmds::route_deep_link_urls(handle, std::move(*urls));
  });
  auto current = links->get_current();
  if (!current) {
    print_line("[deep_link] get_current 失败（不影响应用启动）：" + current.error().message);
    return;
  }
  // Two levels are tested: there may be no value at all, or a list with nothing in it.
  if (*current && !(*current)->empty())
    commands::deep_link_cmds::route_deep_link_urls(app.handle(), std::move(**current));
}

// Settles the developer mode from the configuration directory and the number of listed plugins.
// Without the directory the flag is not touched and keeps the value it was created with.
void decide_dev_mode(plugin::PluginState& plugins, const Result<fs::path, shell::Error>& config_dir) {
  if (!config_dir) {
    log::warn(kLogTarget, "[dev_mode] 获取 app_config_dir 失败，开发者模式降级为关闭：" + config_dir.error().message);
    return;
  }
  // The inner block releases the registry lock before load_or_migrate runs; just the number is
  // carried out.
  std::size_t count = 0;
  {
    auto registry = plugins.registry.lock_or_recover();
    count = registry->list().size();
  }
  // Relaxed order is enough for a flag that publishes no other data with it.
  plugins.dev_mode.store(dev_mode::load_or_migrate(*config_dir, count), std::memory_order_relaxed);
}

}  // namespace

// Takes the builder by value and returns it, so the caller must go on with the result. The states
// are registered here, before set-up, which looks some of them up.
shell::Builder register_plugins_and_state(shell::Builder builder) {
  builder.single_instance(on_second_instance);
  builder.deep_links();
  builder.register_uri_scheme("plugin-panel", plugin_panel_handler);
  builder.register_uri_scheme("import-web",
                              [](shell::App&, const shell::SchemeRequest& r) { return import_web_handler(r); });

  commands::StateRegistry& states = builder.states();
  // These twelve go in before manage_all_states: had that call put one of them in first,
  // manage_once would find it taken and abort.
  manage_once<SearchState>(states);
  manage_once<import::ImportGate>(states);
  manage_once<scan_library::ScanGeneration>(states);
  manage_once<scan_library::InFlightScans>(states);
  manage_once<scan_library::RebuildInFlight>(states);
  manage_once<commands::MediaServerState>(states);
  manage_once<exam::preview::PreviewRenderState>(states);
  manage_once<pending::ExamPdfPreviewState>(states);
  manage_once<pending::McpHttpServerState>(states);
  manage_once<pending::HttpApiServerState>(states);
  manage_once<oauth::LoginState>(states);
  manage_once<window_effects::NativeThemeState>(states);

  // What the areas keep besides (the runtime, the scan's hooks), and the
  // asset scope, which a scanned library joins.
  commands::manage_all_states(states);
  states.emplace<asset_scope::AssetScope>();
  // The hook below keeps this plain pointer, so the scope must stay registered for as long as
  // scans can call it. The hooks themselves come from manage_all_states, which is why they are
  // looked up after it.
  auto* scope = states.find<asset_scope::AssetScope>();
  if (auto* hooks = states.find<scan_library::ScanHooks>())
    hooks->allow_asset_scope = [scope](const std::filesystem::path& root) { return scope->allow_tree(root); };
  return builder;
}

// The window is shown even when the second start brought no link, so starting the program again
// brings the running one forward.
void on_second_instance(shell::App& app, std::vector<std::string> argv, std::string /*cwd*/) {
  tray::show_main_window(app);
  auto urls = shell::deep_link::scheme_urls(argv, app.context().config.deep_link_schemes());
  if (!urls.empty()) commands::deep_link_cmds::route_deep_link_urls(app.handle(), std::move(urls));
}

SetupServices SetupServices::standard(shell::App& app) {
  SetupServices s;
  s.init_logging = [](shell::App& a) {
    // The reference is kept in the closure that submits log jobs, so the runtime must outlive the
    // logging that uses it.
    runtime::Runtime& rt = commands::ensure_runtime(a.states());
    return as_text(logging::init(logging::default_init_options(
        a.paths().identifier(), [&rt](std::function<void()> job) { rt.submit(std::move(job)); })));
  };
  // The identifier is copied into the closure, which thus does not depend on the application.
  s.telemetry_environment = [service = app.paths().identifier()](Result<fs::path> dir) {
    auto env = telemetry::state::Environment::from_build(std::move(dir));
    env.keychain_service = service;
    return env;
  };
  auto cache = app.paths().app_cache_dir();
  // Without a cache directory the tray back end gets an empty path, and set-up is not stopped for
  // it.
  s.tray = shell::tray::status_notifier_backend(cache ? *cache / "tray" : fs::path(), app.paths().identifier());
  return s;
}

void setup_app(shell::App& app) { run_setup(app, SetupServices::standard(app)); }

// Runs the numbered steps once on an application whose builder went through
// register_plugins_and_state. The application puts itself into its own state through a shared
// pointer with an empty deleter: the pointer gives access but owns nothing, so releasing it does
// not delete the application. The services are passed in, so logging, telemetry and tray can be
// replaced.
void run_setup(shell::App& app, SetupServices services) {
  // The commands that act on windows or ask the path service find the application here.
  app.states().manage(std::shared_ptr<shell::App>(&app, [](shell::App*) {}));
  install_web_extraction(app);
  const shell::PathService& paths = app.paths();

  cloud_api::set_app_version(config::to_string(app.context().package.version));  // 1
  // Comes early because the later steps report through the log; the configuration and deep link
  // steps print instead.
  setup_logging(app, services);                                                    // 2
  setup_config_dir(paths);                                                         // 3
  // Precedes the background jobs and telemetry, so a panic in either finds the hook installed.
  setup_crash_reports(app);                                                        // 4

  runtime::Runtime& pool = commands::ensure_runtime(app.states());
  start_off_main(pool, [] { jieba_seg::warm_up(); });  // 5
  start_off_main(pool, [] { import::pack::sweep_stale_import_dirs(); });  // what imports killed midway left
  // A missing resource directory skips the warm-up without a message.
  if (auto exam_zh = paths.resolve_resource("resources/exam-zh"))  // 6
    start_off_main(pool, [dir = std::move(*exam_zh)] { warm_template_fonts(dir); });
  // The directory is moved into the job, which owns its copy and needs nothing from this function
  // once it has returned.
  if (auto dir = paths.app_config_dir()) {  // 7
    start_off_main(pool, [dir = std::move(*dir)] { render_settings::ensure_loaded(dir); });
  } else {
    log::warn(kLogTarget, "[render_settings] 获取 app config 目录失败，保持默认 typst：" + dir.error().message);
  }
  setup_analytics(app, services, pool);  // 8
  register_account_hooks(app);
  setup_deep_links(app);                    // 9

  auto data_dir = paths.app_data_dir();  // 10
  auto config_dir = paths.app_config_dir();
  // A failed lookup is not handled here: the result goes in as it is, with its error as text.
  std::shared_ptr<plugin::PluginState> plugins = plugin::load_plugin_state(lorvix::as_text(std::move(data_dir)));
  // Must run before the plugin state is managed: the move in step 12 empties the local pointer,
  // and commands that find the state then see the flag already settled.
  decide_dev_mode(*plugins, config_dir);  // 11

  app.states().manage(std::move(plugins));  // 12
  // Registered before the tray is set up, since the close handler looks this state up to decide
  // between hiding and closing.
  app.states().emplace<tray::TrayState>();
  if (auto tray_up = tray::setup(app, *services.tray); !tray_up)  // 13
    log::warn(kLogTarget, "[tray] 托盘图标初始化失败（不影响应用启动）：" + tray_up.error().message);
}

// Gives the configuration an absolute path and the consent store the path as it came. With the
// working directory /work, "conf" becomes /work/conf for the first and stays "conf" for the
// second. If the working directory cannot be read, both get the relative path.
void record_config_dir(const fs::path& dir) {
  fs::path absolute = dir;
  if (!dir.string().starts_with('/')) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / dir;
  }
  app_config::set_dir(std::move(absolute));
  ai::consent::set_dir(dir);
}

// All or nothing: one item that is no string or no URL voids the whole list, so no part of a
// broken payload is acted on. An empty array is valid and gives an empty list, which differs from
// no value.
std::optional<std::vector<url::Url>> parse_open_url_payload(std::string_view payload) {
  auto doc = json_strict::parse(payload);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<url::Url> urls;
  for (const auto& item : *doc) {
    if (!item.is_string()) return std::nullopt;
    auto parsed = url::parse(item.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    urls.push_back(std::move(*parsed));
  }
  return urls;
}

void on_page_load(shell::App& app, shell::Window& window) {
  // Pages loaded in other windows, such as the hidden ones of the web import, must not trigger the
  // effect.
  if (window.label() != "main") return;
  shell::Window* main = app.window("main");
  if (!main) {
    log::warn(kLogTarget, "[window_effects] 未找到 label=\"main\" 的主窗口，跳过原生材质");
    return;
  }
  bool dark = false;
  if (auto* theme = app.states().find<window_effects::NativeThemeState>()) {
    // The lock covers just the read and is gone before the effect is applied. With no theme
    // recorded yet, light is assumed.
    std::lock_guard lock(theme->mutex);
    dark = theme->dark.value_or(false);
  }
  window_effects::apply(*main, dark);
}

void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event,
                     shell::WindowEventControl& control) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind == Kind::Focus) {
    // The lookup may find nothing, in which case the focus change goes unrecorded.
    if (auto* analytics = app.states().find<telemetry::state::TelemetryState>())
      analytics->capture(telemetry::TelemetryEvent::make(event.focused ? "app.foreground" : "app.background",
                                                         telemetry::state::env_props()));
  } else if (event.kind == Kind::CloseRequested) {
    auto* tray = app.states().find<tray::TrayState>();
    // With an active tray the main window is hidden, as the tray can bring it back. Other windows,
    // and the main one without a tray, close as usual.
    if (window.label() == "main" && tray && tray->active.load(std::memory_order_relaxed)) {
      // Both calls are needed: without the first the window would still close, and without the
      // second it would stay in view.
      control.prevent_close();
      window.hide();
    }
  }
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Exit) {
    // Captured on exit, when the pool still has to drain the writers adopted in setup_analytics,
    // so the event can reach its store.
    if (auto* analytics = app.states().find<telemetry::state::TelemetryState>())
      analytics->capture(telemetry::TelemetryEvent::make("app.quit", telemetry::state::env_props()));
  } else if (event == shell::RunEvent::Reopen) {
    tray::show_main_window(app);
  }
}

bool invoke_handler(shell::App& app, std::string_view name, commands::Payload payload,
                    commands::Registry::ReplyFn reply) {
  return command_table().dispatch(name, std::move(payload), app.handle(), std::move(reply));
}

void register_desktop_commands(commands::Registry& registry) {
  window_effects::register_commands(registry);
  dev_mode::register_commands(registry);
}

// Answers from the managed plugin state, and with 404 while there is none, as before step 12 of
// the set-up. The shared pointer keeps the state alive until the answer is built.
shell::SchemeResponse plugin_panel_handler(shell::App& app, const shell::SchemeRequest& request) {
  auto state = app.handle().states.shared<plugin::PluginState>();
  if (!state) return shell::SchemeResponse{.status = 404, .content_type = {}, .headers = {}, .body = {}};
  plugin::panel_protocol::Response answer = plugin::panel_protocol::handler(*state, request.path);
  shell::SchemeResponse out{.status = answer.status, .content_type = {}, .headers = {}, .body = std::move(answer.body)};
  for (auto& [name, value] : answer.headers) {
    // The type is needed twice, as a field of its own and in the header list. It is copied first,
    // because the next line moves the value away.
    if (name == "Content-Type") out.content_type = value;
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Same translation of an answer as for plugin panels, but without the application, since the path
// is all the handler is given.
shell::SchemeResponse import_web_handler(const shell::SchemeRequest& request) {
  import::web::SchemeAnswer answer = import::web::protocol_handler(request.path);
  shell::SchemeResponse out{.status = answer.status, .content_type = {}, .headers = {}, .body = std::move(answer.body)};
  for (auto& [name, value] : answer.headers) {
    if (name == "Content-Type") out.content_type = value;
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

namespace {

// The web import's hidden windows on the shell: windows are made and closed
// on the main thread, result events are heard from any window with the
// sender the shell knows.
class ShellExtractionHost final : public import::web::ExtractionHost {
 public:
  explicit ShellExtractionHost(shell::App& app) : app_(app) {}

  // Posts the creation to the main thread and waits for its result. It must be called from another
  // thread: on the main one the wait would hold up the very job it waits for, until the 30 seconds
  // are over.
  Result<void> open_hidden(Window window) override {
    // Shared between this call and the posted job, so a job that runs after the time limit still
    // has a promise to write to.
    auto made = std::make_shared<std::promise<Result<void>>>();
    auto future = made->get_future();
    shell::WindowOptions options;
    options.label = std::move(window.label);
    options.url = std::move(window.url);
    options.visible = false;
    options.init_script = std::move(window.init_script);
    options.navigation = std::move(window.navigation);
    // The job uses this object through its pointer, so the host must live until the job has run.
    // It is mutable so that the options can be moved on.
    app_.post([this, made, options = std::move(options)]() mutable {
      made->set_value(lorvix::as_text(app_.create_window(std::move(options))));
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return fail(std::string("窗口未在 30s 内创建"));
    return future.get();
  }
  // The returned number is what unlisten takes to end the subscription.
  std::uint64_t listen(Listener listener) override {
    return app_.listen_any(std::string(import::web::kResultEvent),
                           [listener = std::move(listener)](const std::string&, const nlohmann::json& payload,
                                                            const std::string& source) {
                             std::string text;
                             try {
                               // dump throws on text that is not valid UTF-8; such an event is
                               // dropped and the listener does not hear of it.
                               text = payload.dump();
                             } catch (const nlohmann::json::exception&) {
                               return;
                             }
                             listener(std::move(text), source);
                           });
  }
  void unlisten(std::uint64_t id) override { app_.unlisten_any(id); }
  // Returns before the window is closed. The label is copied into the job and looked up there, so
  // a window that has gone by then is simply passed over.
  void close(const std::string& label) override {
    app_.post([this, label] {
      if (shell::Window* w = app_.window(label)) w->close();
    });
  }

 private:
  shell::App& app_;
};

}  // namespace

void install_web_extraction(shell::App& app) {
  // The slot has to be registered while the application is built; without one no host is
  // installed.
  if (auto* slot = app.states().find<import::web::ExtractionHostSlot>())
    slot->set(std::make_shared<ShellExtractionHost>(app));
}

}  // namespace lorvix::app_setup
