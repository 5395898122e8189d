#include "app/shell/test_hooks.hpp"

#ifdef LORVIX_TEST_HOOKS

#include <glib.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/logging/sink.hpp"
#include "app/shell/shell.hpp"

namespace lorvix::shell::test_hooks {

namespace {

using nlohmann::json;

struct Run {
  App& app;
  Window& main;
  json steps;
  std::size_t next = 0;
  json report = json::array();
  bool stay = false;
};

void step(std::shared_ptr<Run> run);

void record(std::shared_ptr<Run> run, json entry) {
  run->report.push_back(std::move(entry));
  ++run->next;
  step(std::move(run));
}

void after(unsigned ms, std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));  // freed by the timeout's destroy notify
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void poll_visible(std::shared_ptr<Run> run, gint64 deadline) {
  if (run->main.is_visible()) record(run, true);
  else if (g_get_monotonic_time() > deadline) record(run, false);
  else after(20, [run, deadline] { poll_visible(run, deadline); });
}

void step(std::shared_ptr<Run> run) {
  if (run->next >= run->steps.size()) {
    if (const char* out = std::getenv("LORVIX_TEST_REPORT")) (void)os::atomic_write(out, run->report.dump());
    if (!run->stay) run->app.exit(0);
    return;
  }
  const json& s = run->steps[run->next];
  if (s.contains("js")) {
    run->main.call_async(s["js"].get<std::string>(), [run](Result<std::string> r) {
      if (r) record(run, json::parse(*r, nullptr, false));
      else record(run, json{{"error", r.error()}});
    });
  } else if (s.contains("resize")) {
    run->main.set_inner_size(s["resize"][0].get<int>(), s["resize"][1].get<int>());
    after(400, [run] { record(run, nullptr); });
  } else if (s.contains("size")) {
    auto [w, h] = run->main.inner_size();
    record(run, json::array({w, h}));
  } else if (s.contains("wait")) {
    after(s["wait"].get<unsigned>(), [run] { record(run, nullptr); });
  } else if (s.contains("snapshot")) {
    run->main.snapshot_png(s["snapshot"].get<std::string>(), [run](Result<void> r) {
      record(run, r ? json(true) : json{{"error", r.error()}});
    });
  } else if (s.contains("close")) {
    run->main.close();
    after(200, [run] { record(run, run->app.window("main") ? json("open") : json("closed")); });
  } else if (s.contains("hide")) {
    run->main.hide();
    record(run, nullptr);
  } else if (s.contains("mark")) {
    (void)os::atomic_write(s["mark"].get<std::string>(), "");
    record(run, nullptr);
  } else if (s.contains("until_visible")) {
    poll_visible(run, g_get_monotonic_time() + s["until_visible"].get<gint64>() * 1000);
  } else if (s.contains("allow")) {
    auto r = run->app.asset_scope().allow(s["allow"].get<std::string>());
    record(run, r ? json(nullptr) : json{{"error", r.error()}});
  } else if (s.contains("invoke")) {
    // As the page's command client would call it; the reply posted back to the main thread.
    const json& call = s["invoke"];
    bool known = run->app.invoke_handler()(
        run->app, call["cmd"].get<std::string>(), call.value("args", json::object()),
        [run](Result<commands::Reply, commands::Failure> r) {
          json entry = r ? json{{"ok", json(*r)}} : json{{"err", r.error().payload()}};
          run->app.post([run, entry = std::move(entry)] { record(run, entry); });
        });
    if (!known) record(run, json{{"err", "unknown command"}});
  } else if (s.contains("stay")) {
    run->stay = true;
    record(run, nullptr);
  } else {
    record(run, json{{"error", "unknown step"}});
  }
}

}  // namespace

void at_build() {
  if (const char* v = std::getenv("LORVIX_TEST_LOG_STDERR"); v && std::string_view(v) == "1") {
    logging::sink::install(std::make_shared<logging::sink::LogSink>(std::make_unique<logging::sink::StderrWriter>(),
                                                                    std::make_shared<logging::sink::Ring>()));
  }
}

void after_first_load(App& app, Window& main) {
  const char* path = std::getenv("LORVIX_TEST_STEPS");
  if (!path) return;
  auto text = os::read_regular_file(path);
  json steps = text ? json::parse(*text, nullptr, false) : json();
  if (!steps.is_array()) steps = json::array({json{{"js", "return 'unreadable steps';"}}});
  step(std::make_shared<Run>(Run{app, main, std::move(steps), 0, json::array(), false}));
}

}  // namespace lorvix::shell::test_hooks

#else

namespace lorvix::shell::test_hooks {
void at_build() {}
void after_first_load(App&, Window&) {}
}  // namespace lorvix::shell::test_hooks

#endif
