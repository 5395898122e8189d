/*
 * Scans the arguments for the MCP switch and holds the two start-up paths. The desktop path
 * registers plugins, state and hooks on a builder, makes the application context on a separate
 * large-stack thread, then builds the app from both and enters its event loop. The MCP path hands
 * the stdio server a callback that records the config folder.
 */
#include "desktop/entry.hpp"

#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/app_setup/app_setup.hpp"
#include "app/config/built_in_config.hpp"
#include "app/mcp/server.hpp"
#include "app/shell/paths.hpp"
#include "app/storage/app_config.hpp"
#include "app/telemetry/process_start.hpp"

namespace lorvix::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// A string_view need not end in a null byte, so the precision limits the read to its length.
void print_line(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

[[noreturn]] void fatal(std::string_view text) {
  print_line(text);
  std::abort();
}

// Lives on the starter's stack and is written by the worker, so it may be read or destroyed only
// after the join.
struct ContextJob {
  std::optional<config::ApplicationContext> context;
  bool panicked = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = config::build_context();
  } catch (...) {
    // An exception leaving a thread's start routine would terminate the process, so it becomes a
    // flag for the joining thread.
    job->panicked = true;
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
config::ApplicationContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  // The thread is still unjoined, so its handle stays valid even if the work has already finished.
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    print_line("the generated application context panicked during creation");
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

bool is_mcp_mode(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--mcp") return true;
  return false;
}

int run_mcp_mode() {
  return mcp::server::run_stdio_mode([] {
    // The same folder the desktop's setup hook records.
    shell::PathService paths{std::string(app_config::kIdentifier)};
    // With no config folder, nothing is recorded.
    if (auto dir = paths.app_config_dir()) app_setup::record_config_dir(*dir);
  });
}

int run(std::vector<std::string> args) {
  telemetry::state::mark_process_start();
  OPENSSL_init_ssl(0, nullptr);

  shell::Builder builder = app_setup::register_plugins_and_state(shell::Builder());
  builder.on_page_load(app_setup::on_page_load)
      .setup(app_setup::setup_app)
      .invoke_handler(app_setup::invoke_handler)
      .on_window_event(app_setup::on_window_event);

  config::ApplicationContext context = build_context_on_thread();
  auto built = builder.build(std::move(context), std::move(args));
  if (!built) fatal("building the application failed: " + built.error().message);
  if (std::holds_alternative<shell::HandedOver>(*built)) return 0;
  auto& app = std::get<std::unique_ptr<shell::App>>(*built);
  return app->run(app_setup::on_run_event);
}

}  // namespace lorvix::desktop
