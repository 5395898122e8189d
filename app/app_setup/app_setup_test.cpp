// The setup hook and the window and run callbacks against a window shell
// without a display, an in-memory keychain, scratch folders and a tray that
// only records what it was asked to build. Runs of the whole hook that look
// at values a process records once go into a fresh process each.
#include "app/app_setup/app_setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ai/consent.hpp"
#include "app/app_setup/tray.hpp"
#include "app/auth/cloud_api.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/logging/sink.hpp"
#include "app/panic/panic.hpp"
#include "app/shell/test_app.hpp"
#include "app/storage/app_config.hpp"
#include "app/telemetry/history.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::app_setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::TestApp;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;
using namespace std::chrono_literals;

// The tests store consents under this name. SetupServices passes it on for analytics but not for
// crash reports, so the crash consent expected as Granted in EveryStepInPlace also relies on the
// hook using this same name by itself.
constexpr std::string_view kService = "app.lorvix.test";

// What was written to standard error in between.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, not a stream object, so output from any thread or library
  // writing to standard error lands in the file until finish() is called.
  StderrCapture() : file_(dir_.path() / "stderr.txt") {
    // Text buffered before the switch has to go to the old target, otherwise it would show up in
    // the captured output.
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores standard error when a test leaves early. After an explicit finish() this second call
  // changes no descriptor, and dir_ still exists here because members are destroyed after the
  // destructor body.
  ~StderrCapture() { finish(); }
  // Ends the redirection at the first call and returns the text. Later calls skip the restore and
  // read the same file again.
  std::string finish() {
    if (saved_ >= 0) {
      // Flushed while descriptor 2 still points at the file; after the dup2 below the remaining
      // text would go to the real standard error and be missing from the result.
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return read_bytes(file_);
  }

 private:
  // Must stay declared before file_, whose initializer takes its path from this folder.
  TempDir dir_;
  fs::path file_;
  int saved_ = -1;
};

// Splits at newlines and drops them: "a\nb" and "a\nb\n" both give {a, b}, "a\n\n" gives {a, ""},
// and an empty text gives no line at all, so a silent run compares equal to an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  // A last line without a newline still counts. After a final newline start equals the size and no
  // empty line is added.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// "level target msg" of every entry.
std::vector<std::string> log_lines(const logging::sink::ScopedCapture& capture) {
  std::vector<std::string> out;
  // The structured fields are left out; a test that needs them, such as the routing check in
  // EveryStepInPlace, reads the entries directly.
  for (const auto& e : capture.entries()) out.push_back(e.level + " " + e.target + " " + e.msg);
  return out;
}

// The tray the hook builds, as far as the tests look at it.
struct TestTray final : shell::tray::Backend {
  // When set, build() fails with this text and `built` stays empty.
  std::optional<std::string> refuse;
  std::optional<shell::tray::TrayIconSpec> built;
  Result<std::shared_ptr<void>, shell::Error> build(shell::tray::TrayIconSpec spec) override {
    if (refuse) return fail(shell::Error{*refuse});
    // The specification is stored before its callback is called, so on_shown runs from the copy
    // that outlives this call.
    built = std::move(spec);
    built->on_shown(true);  // a desktop whose tray host takes the icon at once
    // A non-null handle with nothing behind it; releasing it has no effect on the recorded
    // specification.
    return std::shared_ptr<void>(std::make_shared<int>(0));
  }
};

// The surroundings for one run of the hook. The keychain backend is set for the whole process, so
// two fixtures must not be alive at once, and init_logging captures `this`, so a fixture must not
// be copied or moved.
struct Fixture {
  Fixture() : app(config::build_context()) {
    keyring_backend::set_backend(keychain);
    // Reads logging_fails when the hook calls it, not when the fixture is built, so a test can
    // still set the flag before run().
    services.init_logging = [this](shell::App&) -> Result<std::unique_ptr<logging::LoggingHandle>> {
      if (logging_fails) return fail(std::string("日志目录不可写"));
      return std::make_unique<logging::LoggingHandle>();
    };
    // Passes the hook's result on unchanged, error included, so a missing configuration folder
    // reaches analytics as it would in the application. The fixed device id keeps the identity
    // independent of the machine.
    services.telemetry_environment = [](Result<fs::path> dir) {
      telemetry::state::Environment env;
      env.config_dir = std::move(dir);
      env.keychain_service = std::string(kService);
      env.device_id = [](const fs::path&) -> Result<std::string> { return std::string("device-1"); };
      return env;
    };
    // The pointer is shared, so a test can set `refuse` after construction and the hook's copy of
    // the services sees it.
    services.tray = tray;
  }
  ~Fixture() { keyring_backend::set_backend(nullptr); }

  // Runs the hook; returns what it printed.
  std::string run() {
    // The capture spans the hook alone. What its threads print after run_setup has returned is not
    // in the result.
    StderrCapture err;
    run_setup(app, services);
    return err.finish();
  }

  // Declared first and therefore destroyed last: the folder is still there while the application
  // and its states, which may hold files in it, go away.
  TempDir tmp;
  std::shared_ptr<keyring_backend::MemoryBackend> keychain = std::make_shared<keyring_backend::MemoryBackend>();
  std::shared_ptr<TestTray> tray = std::make_shared<TestTray>();
  bool logging_fails = false;
  SetupServices services;
  // Records from construction on, so messages logged before run() are included too.
  logging::sink::ScopedCapture log;
  // Declared last, so it is destroyed first, while the log capture, the services and the scratch
  // folder still exist.
  TestApp app;
};

// Problems found in a child process, one a line.
struct Checks {
  // Collected instead of printed at once, because a StderrCapture may hold standard error while a
  // check runs. The macro below prints it after the body has returned; an empty text means exit
  // code 0.
  std::string out;
  template <class A, class B>
  void equal(const A& got, const B& want, std::string_view what) {
    // Both values must convert to JSON for the message: equal(2, 1, "consent cache") adds `consent
    // cache: got 2, want 1`. A mismatch does not stop the body, so later checks must cope with a
    // failed earlier one.
    if (!(got == want)) out += std::string(what) + ": got " + json(got).dump() + ", want " + json(want).dump() + "\n";
  }
  void expect(bool ok, std::string_view what) {
    if (!ok) out += std::string(what) + "\n";
  }
};

// Runs `body` in a new process of this test program (where nothing has been
// recorded once yet); its problems are the death test's message.
#define IN_FRESH_PROCESS(body)                                                      \
  do {                                                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                 \
    EXPECT_EXIT(                                                                    \
        {                                                                           \
          Checks c;                                                                 \
          body(c);                                                                  \
          std::fputs(c.out.c_str(), stderr);                                        \
          std::fflush(stderr);                                                      \
          std::_Exit(c.out.empty() ? 0 : 1);                                        \
        },                                                                          \
        ::testing::ExitedWithCode(0), "");                                          \
  } while (0)

// No configuration folder: three printed lines (four with logging down),
// two warnings, and every reduced mode; plugins still load.
TEST(SetupHook, WithoutAConfigurationFolder) {
  // The body is a macro argument: a comma outside round parentheses, as in `int a, b;`, would
  // split it, since braces and angle brackets do not protect commas. The child starts the test
  // program anew and reaches this statement by running the test again.
  IN_FRESH_PROCESS([](Checks& c) {
    Fixture f;
    f.logging_fails = true;
    // Only this folder fails. The data and cache folders set next are what lets the plugin
    // registry load while the steps that need the configuration degrade.
    f.app.paths_.config = fail(shell::Error{"$XDG_CONFIG_HOME 与 $HOME 均未设置"});
    f.app.paths_.data = f.tmp.path() / "data";
    f.app.paths_.cache = f.tmp.path() / "cache";
    (void)f.keychain->set_password(kService, "crash_consent", "true");
    (void)f.keychain->set_password(kService, "telemetry_consent", "true");
    const std::string err = f.run();

    const std::string why = "$XDG_CONFIG_HOME 与 $HOME 均未设置";
    // Compared as a whole list, so the order of the steps counts as well: logging, the
    // configuration folder, crash reports, analytics. One line more or less fails the check.
    c.equal(lines_of(err),
            std::vector<std::string>{
                "[logging::init] Lorvix 日志管线初始化失败，已写入 bootstrap 诊断文件：日志目录不可写",
                "[app_config] 获取 app config 目录失败，AI 同意保持未同意、MCP/REST API 安全配置不可用：" + why,
                "[panic] 获取 app config 目录失败，跳过崩溃上报初始化：" + why,
                "[telemetry] 获取 app config 目录失败，用内存队列：" + why,
            },
            "printed");
    // Filtered by target, because other modules and the warm-up threads may log warnings of their
    // own into the same capture.
    std::vector<std::string> warnings;
    for (const auto& line : log_lines(f.log))
      if (line.starts_with("warn lorvix_local_lib::app_setup")) warnings.push_back(line);
    c.equal(warnings,
            std::vector<std::string>{
                "warn lorvix_local_lib::app_setup [render_settings] 获取 app config 目录失败，保持默认 typst：" + why,
                "warn lorvix_local_lib::app_setup [dev_mode] 获取 app_config_dir 失败，开发者模式降级为关闭：" + why,
            },
            "warnings");

    // Holds only where no earlier run has recorded a folder, which is why this body needs its own
    // process.
    c.equal(app_config::dir().error().text(), "app config 目录未初始化", "app_config::dir");
    c.expect(!ai::consent::dir(), "the AI consent folder stays unset");
    // The keychain does hold "true" for this consent, but crash reporting was skipped for lack of
    // a folder, so the stored value has no effect.
    c.expect(panic::consent() == panic::CrashConsent::NotSet, "crash consent stays not set");
    c.expect(f.app.states().find<logging::LoggingHandle>() == nullptr, "no LoggingHandle");
    auto* analytics = f.app.states().find<telemetry::state::TelemetryState>();
    c.expect(analytics && !analytics->config_dir, "analytics in memory");
    // The identity thread leaves the declined cache alone, stored consent or not.
    std::this_thread::sleep_for(300ms);
    // The cache holds 0 while undecided, 1 for declined and 2 for granted. The stored "true" would
    // turn it into 2 if the thread applied it; the pause above gives it time to do so.
    if (analytics) c.equal(int(analytics->consent.load()), 1, "consent cache");
    auto* plugins = f.app.states().find<plugin::PluginState>();
    c.expect(plugins && plugins->plugins_root == f.tmp.path() / "data/plugins", "plugins root in the data folder");
    // The developer mode decision needs the configuration folder, so without one it falls back to
    // off.
    c.expect(plugins && !plugins->dev_mode.load(), "developer mode off");
    auto* tray = f.app.states().find<tray::TrayState>();
    c.expect(tray && tray->active.load(), "the tray is up");
    c.equal(cloud_api::app_version(), "0.7.0-594", "version");
  });
}

// A relative folder is made absolute for app_config::dir only.
TEST(SetupHook, ARelativeConfigurationFolder) {
  IN_FRESH_PROCESS([](Checks& c) {
    Fixture f;
    f.app.paths_.config = fs::path("rel/cfg");
    (void)f.run();
    // Resolved against the working folder of the child process, while the consent folder below
    // keeps the text exactly as given.
    c.equal(app_config::dir().value().string(), (fs::current_path() / "rel/cfg").string(), "app_config::dir");
    c.equal(ai::consent::dir().value().string(), "rel/cfg", "AI consent folder");
    // The relative folder lies in the working folder, outside the fixture's scratch folder, so it
    // has to be removed by hand. The overload with an error code does not throw if that fails.
    std::error_code ec;
    fs::remove_all("rel", ec);
  });
}

// Everything at hand: each step leaves its state, nothing is printed, and
// the start-up URL reaches the router.
TEST(SetupHook, EveryStepInPlace) {
  IN_FRESH_PROCESS([](Checks& c) {
    Fixture f;
    // The folders are handed over through paths_, and the two XDG variables point into the scratch
    // folder too, for code that reads the environment itself. They are set before run() because
    // the hook starts threads, and changing the environment while another thread reads it is a
    // race.
    const fs::path config = f.tmp.path() / "config";
    const fs::path data = f.tmp.path() / "data";
    ::setenv("XDG_DATA_HOME", (f.tmp.path() / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (f.tmp.path() / "xdg-config").c_str(), 1);
    f.app.paths_.config = config;
    f.app.paths_.data = data;
    f.app.paths_.cache = f.tmp.path() / "cache";
    f.app.paths_.resources = f.tmp.path() / "resources";  // no exam template there
    // The second list has the shape of a command line, program name first. The URL in it is the
    // one the routing check further down looks for.
    f.app.links = std::make_unique<shell::deep_link::DeepLinks>(
        std::vector<std::string>{"lorvix"}, std::vector<std::string>{"lorvix-local", "lorvix://open/x"},
        "/usr/bin/true");
    (void)f.keychain->set_password(kService, "crash_consent", "true");
    (void)f.keychain->set_password(kService, "telemetry_consent", "true");
    // Must exist before the hook runs, as crash reporting picks it up during start-up. The array
    // gives the fields by position: message, location (null here), backtrace lines, version,
    // timestamp.
    write_bytes(config / "pending-crash.json",
                R"(["boom", null, ["a"], "0.7.0-593", 17])");
    const std::string manifest = R"({"id":"p1","name":"P","version":"1","minAppVersion":"0","author":"",)"
                                 R"("description":"","panel":{"entry":"i.html","title":"t"}})";
    // The manifest is JSON text stored as a string inside JSON, so dump() has to escape it. The
    // record has no "source" and is accepted all the same, whereas a missing "enabled" rejects the
    // whole file, as PluginRegistry shows.
    write_bytes(data / "plugins/registry.json",
                json{{"entries", {{{"manifest_json", manifest}, {"authorized_permissions", json::array()},
                                   {"install_dir", "/x"}, {"enabled", true}}}}}
                    .dump());

    const std::string err = f.run();
    c.equal(err, "", "printed");
    c.equal(cloud_api::app_version(), "0.7.0-594", "version");
    c.expect(f.app.states().find<logging::LoggingHandle>() != nullptr, "LoggingHandle");
    c.equal(app_config::dir().value().string(), config.string(), "app_config::dir");
    c.expect(panic::consent() == panic::CrashConsent::Granted, "crash consent granted");
    auto pending = panic::peek_pending_crash();
    // A null location arrives as an empty optional, and the last array element, 17, as the
    // timestamp.
    c.expect(pending && pending->message == "boom" && !pending->location && pending->timestamp_ms == 17,
             "the pending report, array form");
    for (const char* db : {"telemetry-queue.db", "telemetry-history.db", "telemetry-perf-daily.db"})
      c.expect(fs::exists(config / db), std::string("store ") + db);
    auto* analytics = f.app.states().find<telemetry::state::TelemetryState>();
    c.expect(analytics && analytics->config_dir == config, "analytics on disk");
    // The identity thread settles the consent from the keychain.
    if (analytics)
      test_support::wait_until([&] { return analytics->consent.load() != 0; }, test_support::budget::kServerStart);
    if (analytics) c.equal(int(analytics->consent.load()), 2, "consent cache");
    auto* plugins = f.app.states().find<plugin::PluginState>();
    // The lock lives until the end of this expression, so the entry pointer is compared while it
    // is held and not kept afterwards.
    c.expect(plugins && plugins->registry.lock_or_recover()->get("p1") != nullptr, "plugin p1 registered");
    // No dev-mode.json was written beforehand; the one registered plugin is what turns the mode
    // on. The next check shows that the decision is stored for later launches.
    c.expect(plugins && plugins->dev_mode.load(), "developer mode on for existing plugin users");
    c.equal(read_bytes(config / "dev-mode.json"), R"({"enabled":true})", "dev-mode.json");
    auto* tray = f.app.states().find<tray::TrayState>();
    c.expect(tray && tray->active.load(), "tray up");
    bool routed = false;
    // The URL is searched in the structured fields, not in the message text, and any entry may
    // carry it.
    for (const auto& e : f.log.entries()) routed = routed || e.fields.dump().find("lorvix://open/x") != std::string::npos;
    c.expect(routed, "the start-up URL was routed");
    std::vector<std::string> unexpected;
    for (const auto& line : log_lines(f.log))
      if (line.starts_with("warn") || line.starts_with("error")) unexpected.push_back(line);
    // The only warning: the template folder is not among these resources.
    c.equal(unexpected.size(), std::size_t{1}, "warnings");
    // The size check above does not stop the body, so the index needs this guard. The text is
    // searched, not compared in full, because a reason follows the colon.
    if (!unexpected.empty())
      c.expect(unexpected[0].find("[typst-preview] 字体预热失败，首次实时预览将按需初始化：") != std::string::npos,
               "font warm-up warning");
  });
}

// The tray that cannot be built leaves the application without one.
TEST(SetupHook, ATrayThatFailsIsOnlyAWarning) {
  // Runs in the test process itself, since it looks only at states owned by its own application
  // object and at its log, not at values recorded once per process.
  Fixture f;
  f.tray->refuse = "StatusNotifier 不可用";
  (void)f.run();
  auto* tray = f.app.states().find<tray::TrayState>();
  ASSERT_NE(tray, nullptr);
  // The state is registered although no icon exists. It must stay inactive, because an active tray
  // makes closing `main` hide the window, and there would be no icon to bring it back.
  EXPECT_FALSE(tray->active.load());
  // This run has no folders set up, so other warnings may appear as well; the tray's line is
  // searched for instead of comparing the whole log.
  const auto lines = log_lines(f.log);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warn lorvix_local_lib::app_setup [tray] 托盘图标初始化失败（不影响应用启动）：StatusNotifier 不可用"),
            lines.end());
}

// Only the exact texts "true" and "1" grant consent. Any other stored text counts as declined,
// while a missing entry or a keychain that cannot be read counts as not set, even if "true" is
// stored.
TEST(CrashConsent, KeychainValues) {
  struct Case {
    std::optional<std::string> stored;
    bool keychain_fails;
    panic::CrashConsent want;
  };
  const Case cases[] = {
      {"true", false, panic::CrashConsent::Granted},  {"1", false, panic::CrashConsent::Granted},
      {"TRUE", false, panic::CrashConsent::Declined}, {"yes", false, panic::CrashConsent::Declined},
      {"0", false, panic::CrashConsent::Declined},    {std::nullopt, false, panic::CrashConsent::NotSet},
      {"true", true, panic::CrashConsent::NotSet},
  };
  TempDir dir;
  auto keychain = std::make_shared<keyring_backend::MemoryBackend>();
  keyring_backend::set_backend(keychain);
  // The keychain is shared by all rows, so each one stores or deletes the entry to undo the row
  // before it. The failing row comes last, so no row has to store its value while the failure is
  // switched on.
  for (const auto& c : cases) {
    if (c.stored) (void)keychain->set_password(kService, "crash_consent", *c.stored);
    else (void)keychain->delete_password(kService, "crash_consent");
    // Switched on after the value is stored, so the last row shows a failing read and not a
    // missing entry. An empty optional clears the failure.
    keychain->fail_with(c.keychain_fails ? std::optional<std::string>("locked") : std::nullopt);
    // What the hook's step 4 asks for; the consent is read again at every call.
    panic::install(panic::InstallSettings{.config_dir = [&] { return Result<fs::path>(dir.path()); },
                                          .version = "0.7.0-594",
                                          .keychain_service = std::string(kService),
                                          .endpoint = {}});
    EXPECT_EQ(panic::consent(), c.want) << c.stored.value_or("(none)") << " " << c.keychain_fails;
  }
  keyring_backend::set_backend(nullptr);
}

// Unknown keys are ignored and the location may be absent or null, but the timestamp is required
// and must not be negative. Text after the closing brace rejects the report, and the array form
// needs its fields in order, so "[]" fails.
TEST(PendingCrash, ObjectArrayAndInvalid) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"message":"m","location":"a.cpp:3","backtraceLines":["x"],"appVersion":"v","timestampMs":5,"more":1})", true},
      {R"({"message":"m","backtraceLines":[],"appVersion":"v","timestampMs":5})", true},  // no location
      {R"({"message":"m","location":null,"backtraceLines":[],"appVersion":"v","timestampMs":5})", true},
      {R"(["m", "a.cpp:3", ["x"], "v", 5])", true},
      {R"({"message":"m","backtraceLines":[],"appVersion":"v"})", false},  // timestampMs missing
      {R"({"message":"m","backtraceLines":[],"appVersion":"v","timestampMs":-1})", false},
      {R"({"message":"m","backtraceLines":[],"appVersion":"v","timestampMs":5} x)", false},
      {"not json", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(json_strict::read<panic::PendingCrashReport>(c.text)), c.ok) << c.text;
}

// An invalid pending report: nothing is taken, printed or logged, the file stays.
TEST(PendingCrash, AnInvalidFileIsLeftAlone) {
  IN_FRESH_PROCESS([](Checks& c) {
    TempDir dir;
    keyring_backend::set_backend(std::make_shared<keyring_backend::MemoryBackend>());
    // Written before install(), which is the call that looks for a pending report.
    write_bytes(dir.path() / "pending-crash.json", "{broken");
    logging::sink::ScopedCapture log;
    // Both captures start before install(), so a message from reading the file could not slip past
    // them.
    StderrCapture err;
    panic::install(panic::InstallSettings{.config_dir = [&] { return Result<fs::path>(dir.path()); },
                                          .version = "0.7.0-594",
                                          .keychain_service = std::string(kService),
                                          .endpoint = {}});
    c.equal(err.finish(), "", "printed");
    c.equal(log.entries().size(), std::size_t{0}, "logged");
    c.expect(!panic::peek_pending_crash(), "no pending report");
    c.equal(read_bytes(dir.path() / "pending-crash.json"), "{broken", "the file");
  });
}

// ---- plugin registry at start-up

const std::string kManifestA = R"({"id":"a","name":"A","version":"1","minAppVersion":"0","author":"","description":"",)"
                               R"("backend":{"wasm":"a.wasm"},"permissions":["question.read"]})";
// Declares a panel and no permissions, while manifest A declares a backend and the single
// permission `question.read`.
const std::string kManifestB = R"({"id":"b","name":"B","version":"1","minAppVersion":"0","author":"","description":"",)"
                               R"("panel":{"entry":"i.html","title":"t"}})";

// The default install_dir "/x" differs on purpose from the folder under the plugins root, so the
// test can tell that the stored value is not taken over. The braces with pairs of key and value
// make a JSON object, not an array.
json record(const std::string& manifest, json permissions = json::array(), std::string install_dir = "/x") {
  return json{{"manifest_json", manifest},
              {"authorized_permissions", std::move(permissions)},
              {"install_dir", std::move(install_dir)},
              {"enabled", true},
              {"source", "builtin"}};
}

// Two levels of failure: a file that does not parse, or a record without a required field, empties
// the whole registry with one warning, while a record whose manifest text is invalid is skipped
// alone and its neighbours stay.
TEST(PluginRegistry, StartUpCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;     // none: no registry.json
    std::vector<std::string> ids;        // registered, in list order
    std::vector<std::string> messages;   // "level text-prefix"
  };
  // Replaces the 13 characters of `"version":"1"` and keeps the rest. The opening quote in the
  // search text keeps it from matching inside "minAppVersion".
  const std::string v2 = kManifestA.substr(0, kManifestA.find("\"version\":\"1\"")) + "\"version\":\"2\"" +
                         kManifestA.substr(kManifestA.find("\"version\":\"1\"") + 13);
  // A repeated id gives one entry and no message. The array form is [[record]]: the outer array
  // holds the file's fields by position, and its first field is the list of entries.
  const Case cases[] = {
      {"missing file", std::nullopt, {}, {}},
      {"empty object", "{}", {}, {}},
      {"empty entries", R"({"entries":[]})", {}, {}},
      {"invalid JSON", "{", {}, {"warn [plugin] 初始化插件状态失败，插件系统本次降级为空状态：E-PLUGIN-IO: registry.json 解析失败："}},
      {"a record without enabled",
       json{{"entries", {{{"manifest_json", kManifestA}, {"authorized_permissions", json::array()}, {"install_dir", ""}}}}}.dump(),
       {},
       {"warn [plugin] 初始化插件状态失败，插件系统本次降级为空状态：E-PLUGIN-IO: registry.json 解析失败："}},
      {"second of three invalid",
       json{{"entries", {record(kManifestA), record(R"({"id":"Bad"})"), record(kManifestB)}}}.dump(),
       {"a", "b"},
       {"warn [plugin] registry.json 中一条插件记录 manifest 解析失败，跳过该条目（其余插件不受影响）：E-PLUGIN-MANIFEST: "}},
      {"repeated id", json{{"entries", {record(kManifestA), record(v2)}}}.dump(), {"a"}, {}},
      {"undeclared permission",
       json{{"entries", {record(kManifestA, json::array({"net.fetch", "question.read"}))}}}.dump(),
       {"a"},
       {"warn [plugin] 插件 a 的 authorized_permissions 里的 net.fetch 未在 manifest.permissions 中声明，已丢弃"}},
      {"array form", json::array({json::array({record(kManifestB)})}).dump(), {"b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // Without a file the plugins folder is not created either, and loading must still succeed
    // without a message.
    if (c.file) write_bytes(data.path() / "plugins/registry.json", *c.file);
    logging::sink::ScopedCapture log;
    auto state = plugin::load_plugin_state(data.path());
    EXPECT_EQ(state->plugins_root, data.path() / "plugins");
    EXPECT_FALSE(state->dev_mode.load());
    // Held to the end of the pass, because the entry pointers used below belong to the registry.
    // It is declared after `state` and so released before the state goes away.
    auto registry = state->registry.lock_or_recover();
    std::vector<std::string> ids;
    for (const auto* e : registry->list()) ids.push_back(e->manifest.id);
    EXPECT_EQ(ids, c.ids);
    const auto entries = log.entries();
    // Must stop here on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(entries.size(), c.messages.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string line = entries[i].level + " " + entries[i].msg;
      // The expected texts are prefixes; for parse failures the reader's own wording follows.
      EXPECT_TRUE(line.starts_with(c.messages[i])) << line;
    }
    if (const auto* a = registry->get("a")) {
      EXPECT_EQ(a->install_dir, data.path() / "plugins/a");  // the stored "/x" is not used
      if (std::string(c.name) == "undeclared permission") {
        // The undeclared `net.fetch` is dropped, and the plugin stays registered with the
        // permission its manifest does declare.
        EXPECT_EQ(a->authorized_permissions, std::vector<std::string>{"question.read"});
      }
      // With a repeated id the later record wins, so version "2" replaces "1".
      EXPECT_EQ(a->manifest.version, std::string(c.name) == "repeated id" ? "2" : "1");
      EXPECT_EQ(a->source, plugin::PluginSource::builtin);
    }
  }
  {
    logging::sink::ScopedCapture log;
    auto state = plugin::load_plugin_state(fail(std::string("无数据目录")));
    // With no data folder the root is the bare relative path, and the load still returns a usable
    // empty state.
    EXPECT_EQ(state->plugins_root, fs::path("plugins"));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].msg, "[plugin] 获取 app_data_dir 失败，插件系统本次降级为空状态：无数据目录");
    EXPECT_EQ(log.entries()[0].level, "warn");
  }
}

// ---- open-URL callback

TEST(OpenUrlPayload, OnlyAnArrayOfAbsoluteUrls) {
  // "[]" is valid and gives an empty list, which differs from no result at all. One bad element
  // rejects the whole payload; space around the array is accepted, other text after it is not. The
  // scheme is not checked here, so an https URL passes.
  struct Case {
    const char* payload;
    std::optional<std::vector<std::string>> urls;
  };
  const Case cases[] = {
      {R"(["lorvix://auth/callback?code=1"])", std::vector<std::string>{"lorvix://auth/callback?code=1"}},
      {" [\"https://a.example/x\", \"lorvix://b\"] \n", std::vector<std::string>{"https://a.example/x", "lorvix://b"}},
      {"[]", std::vector<std::string>{}},
      {R"(["not a url"])", std::nullopt},
      {R"(["lorvix://a", 5])", std::nullopt},
      {R"({"url":"lorvix://a"})", std::nullopt},
      {R"("lorvix://a")", std::nullopt},
      {R"(["lorvix://a"] x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_open_url_payload(c.payload);
    ASSERT_EQ(got.has_value(), c.urls.has_value()) << c.payload;
    // Past this line both sides hold a value, as the assertion above has compared them, so reading
    // *c.urls is valid.
    if (!got) continue;
    std::vector<std::string> hrefs;
    for (const auto& u : *got) hrefs.push_back(u.href);
    EXPECT_EQ(hrefs, *c.urls) << c.payload;
  }
}

// ---- window and run callbacks

class Callbacks : public ::testing::Test {
 protected:
  // The keychain backend comes first, so that analytics finds it when created. The analytics state
  // is not yet registered with the application: each test does that itself, which separates the
  // time before from the time after.
  void SetUp() override {
    keyring_backend::set_backend(std::make_shared<keyring_backend::MemoryBackend>());
    telemetry::state::Environment env;
    env.config_dir = config_dir.path();  // the identifier needs it
    env.keychain_service = std::string(kService);
    env.device_id = [](const fs::path&) -> Result<std::string> { return std::string("device-1"); };
    analytics = telemetry::state::TelemetryState::init(std::move(env)).value();
    // Set directly, so the events are recorded without a thread first having to settle the consent
    // from the keychain.
    analytics->consent.store(telemetry::state::kConsentGranted);
    (void)analytics->distinct_id();
    app.add_window("main");
    app.add_window("import-web-1");
  }
  void TearDown() override { keyring_backend::set_backend(nullptr); }

  std::vector<std::string> captured() {
    // Events are written in the background; without the flush the history could lack the latest
    // ones.
    analytics->flush_writes();
    std::vector<std::string> names;
    auto entries = analytics->history.lock_or_recover()->recent(100);
    for (const auto& e : entries.value()) {
      names.push_back(e.event);
      // With exactly three properties allowed, an event that starts to carry anything more fails
      // every test that reads the history.
      EXPECT_EQ(e.properties.size(), 3u) << e.properties;  // appVersion, os, arch and nothing else
      EXPECT_TRUE(e.properties.contains("appVersion")) << e.properties;
    }
    std::reverse(names.begin(), names.end());  // oldest first
    return names;
  }
  // Returns whether the callback held the close back. A new control each time keeps one answer
  // from leaking into the next; the label must name an added window, since the result is
  // dereferenced.
  bool close(const std::string& label) {
    shell::WindowEventControl control;
    on_window_event(app, *app.window(label), shell::WindowEvent{.kind = shell::WindowEvent::Kind::CloseRequested},
                    control);
    return control.close_prevented();
  }
  void focus(const std::string& label, bool gained) {
    shell::WindowEventControl control;
    on_window_event(app, *app.window(label),
                    shell::WindowEvent{.kind = shell::WindowEvent::Kind::Focus, .focused = gained}, control);
  }

  // Declared first so that it outlives the analytics state, whose files are in it.
  TempDir config_dir;
  TestApp app{config::build_context()};
  std::shared_ptr<telemetry::state::TelemetryState> analytics;
};

// Callbacks can arrive before the setup hook has registered anything, so a missing state must
// count as nothing to do. A tray state that is registered but inactive behaves like a missing one:
// the close goes through and the window is not hidden.
TEST_F(Callbacks, NothingHappensBeforeTheStatesExist) {
  focus("main", false);
  on_run_event(app, shell::RunEvent::Exit);
  EXPECT_FALSE(close("main"));
  app.states().emplace<tray::TrayState>();  // registered, tray not up
  EXPECT_FALSE(close("main"));
  EXPECT_TRUE(app.windows["main"]->calls.empty());
  app.states().manage(analytics);
  EXPECT_TRUE(captured().empty());
}

// Losing focus gives app.background, gaining it app.foreground, and Exit app.quit. Ready and
// ExitRequested add nothing, so a quit is recorded once even though two exit events arrive.
TEST_F(Callbacks, FocusAndExitBecomeAnalyticsEvents) {
  app.states().manage(analytics);
  focus("main", false);
  focus("main", true);
  focus("import-web-1", true);  // any window counts
  on_run_event(app, shell::RunEvent::Ready);
  on_run_event(app, shell::RunEvent::ExitRequested);
  on_run_event(app, shell::RunEvent::Exit);
  EXPECT_EQ(captured(), (std::vector<std::string>{"app.background", "app.foreground", "app.foreground", "app.quit"}));
}

TEST_F(Callbacks, WithTheTrayUpClosingMainHidesIt) {
  app.states().emplace<tray::TrayState>();
  // No icon is built here; the flag alone decides whether a close becomes a hide.
  app.states().find<tray::TrayState>()->active.store(true);
  EXPECT_TRUE(close("main"));
  EXPECT_EQ(app.windows["main"]->calls, std::vector<std::string>{"hide"});
  EXPECT_FALSE(close("import-web-1"));  // never prevented for other windows
  EXPECT_TRUE(app.windows["import-web-1"]->calls.empty());

  on_run_event(app, shell::RunEvent::Reopen);
  // The list keeps growing, so the earlier "hide" is still in front. Reopen shows the window
  // first, then restores it from the minimized state and focuses it.
  EXPECT_EQ(app.windows["main"]->calls, (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
}

// ---- page load

TEST(PageLoad, OnlyALoadOfMainAppliesTheEffects) {
  TestApp app(config::build_context());
  shell::testing::TestWindow other("import-web-1");
  logging::sink::ScopedCapture log;
  on_page_load(app, other);
  EXPECT_TRUE(log.entries().empty());

  // The label passes the first test, but the window is then looked up in the application, which
  // has none by that name, so the load ends with one warning.
  shell::testing::TestWindow stray("main");  // a page of "main" the application does not know
  on_page_load(app, stray);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].msg, "[window_effects] 未找到 label=\"main\" 的主窗口，跳过原生材质");
  EXPECT_EQ(log.entries()[0].target, "lorvix_local_lib::app_setup");

  auto& main = app.add_window("main");
  on_page_load(app, main);
  EXPECT_TRUE(main.scripts.empty());  // no material here, so no marker
  // The log is not cleared in between: one entry from the stray page plus two from this load.
  EXPECT_EQ(log.entries().size(), 3u);  // the theme and the material warnings
}

}  // namespace
}  // namespace lorvix::app_setup
