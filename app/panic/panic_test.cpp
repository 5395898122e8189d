// Crash capture in real child processes (the reporter is once per process):
// a child per consent state, a caught panic, an exception escaping a thread,
// a real segmentation fault whose report the next start loads, the three
// commands against a fake crash-report service; redaction and the cut.
#include "app/panic/panic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/telemetry/test_support.hpp"
#include "tests/support/budgets.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::panic {
namespace {

using nlohmann::json;
using telemetry_test::TempDir;
using test_http_server::Response;

// InstallSettings names this host, and ForkedFake sets up a Route that carries https requests for
// it to a loopback port. send_report can therefore build its usual https URL, and the request
// still ends at the fake.
constexpr const char* kHost = "crash.example.test";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// status is the raw word from waitpid, to be read through the two helpers. A clean exit says
// nothing about the checks: a child that found problems also exits with 0, so callers test
// exited_cleanly() and problems together.
struct Child {
  int status = 0;
  std::string problems;  // what the child found wrong, one line each
  bool exited_cleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Runs `body` in a forked child; the text it returns is its list of problems.
Child in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The body works on the child's copy of memory, so whatever it assigns to captured variables
    // is lost to the parent and the returned text is its way back. The child leaves through _exit,
    // which runs no destructors: the inherited ForkedFake is not destroyed there and so does not
    // kill the server that the parent still uses.
    std::string problems = body();
    (void)!::write(fds[1], problems.data(), problems.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  Child out;
  char buf[4096];
  // Reading comes before waitpid because a child with more text than the pipe holds would block in
  // write while the parent waited for its exit. The loop ends at end of file, which needs the
  // parent's own write end closed first. A child killed by a signal simply yields no text.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.problems.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &out.status, 0);
  return out;
}

// Problems collected in a child.
struct Checks {
  // Failures are gathered as text because a gtest expectation that fails in the forked child is
  // recorded in the child's memory and the parent would not see it. An empty string means that all
  // checks held.
  std::string out;
  void expect(bool ok, std::string what) {
    if (!ok) out += what + "\n";
  }
  template <class A, class B>
  void equal(const A& got, const B& want, std::string what) {
    if (!(got == want)) out += what + ": got " + json(got).dump() + ", want " + json(want).dump() + "\n";
  }
};

// The fake crash-report service, in a process of its own so that this test
// process keeps a single thread: a child forked from a process with other
// threads hangs now and then in its first keychain call. Requests are kept
// as JSON lines in a file as they arrive; the answers' statuses come in the
// order given, the last one repeating. A held fake answers nothing until
// release() is called, from this process or any child forked after it.
class ForkedFake {
 public:
  // Two pipes run in opposite directions: fds brings the port from the server process to this one,
  // release_ takes the release byte the other way. The Route is created in this process, so a test
  // child has to be forked after construction to inherit it. If a pipe cannot be made, pid_ stays
  // -1 and the destructor has no process to end.
  ForkedFake(std::filesystem::path log, std::vector<int> statuses, bool held = false) : log_(std::move(log)) {
    int fds[2];
    if (::pipe(fds) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::close(release_[1]);
      std::mutex mutex;
      std::size_t answered = 0;
      auto hold = std::make_shared<test_http_server::Hold>();
      if (!held) hold->release();
      // This thread takes a single byte and ends. A further release() just leaves its byte unread
      // in the pipe, which lets a test release early and the shared helper release again. End of
      // file makes read return 0, so closing the pipe does not count as a release.
      std::thread releaser([&] {
        char byte;
        if (::read(release_[0], &byte, 1) == 1) hold->release();
      });
      test_http_server::Server server([&](const test_http_server::Request& r) {
        // The lock covers both the answer counter and the append to the log, so requests served
        // side by side neither share a status nor mix their lines.
        std::lock_guard lock(mutex);
        json headers = json::object();
        for (const auto& [name, value] : r.headers) headers[name] = value;
        // The temporary stream is closed at the end of this statement, so the request is in the
        // file before its answer is even built. Tests rely on that: a request whose answer is held
        // already shows up in requests().
        std::ofstream(log_, std::ios::app) << json{{"method", r.method}, {"target", r.target}, {"headers", headers},
                                                   {"body", r.body}}.dump()
                                           << "\n";
        // With statuses {500, 200} the index runs 0, 1, 1, and so on, giving 500, 200, 200. The
        // list must hold at least one status, because size() - 1 would wrap around for an empty
        // one.
        Response answer = Response::text("{}", statuses[std::min(answered++, statuses.size() - 1)]);
        answer.hold = hold;
        return answer;
      });
      const std::uint16_t port = server.port();
      (void)!::write(fds[1], &port, sizeof port);
      ::close(fds[1]);
      // The process has to stay alive with its server object in scope, so it sleeps here until the
      // destructor of ForkedFake sends SIGKILL.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    ::close(release_[0]);
    std::uint16_t port = 0;
    // This read blocks until the server exists and has sent its port, so a constructed fake is
    // ready for requests. If the server process dies first, the read returns 0 and no route is set
    // up.
    if (::read(fds[0], &port, sizeof port) == sizeof port)
      route_.emplace(std::move(*http_agent::testing::Route::create(std::string("https://") + kHost,
                                                                   "http://127.0.0.1:" + std::to_string(port))));
    ::close(fds[0]);
  }
  ~ForkedFake() {
    if (release_[1] >= 0) ::close(release_[1]);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // The log is read afresh on each call, which lets a test poll it while the server runs in
  // another process. Before the first request there is no file, and the result is empty.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void release() const { (void)!::write(release_[1], "r", 1); }

 private:
  std::filesystem::path log_;
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::optional<http_agent::testing::Route> route_;
};

// The configuration directory and the request log live in separate temporary directories, so a
// test can check what the reporter leaves behind without meeting the log. The keychain name is
// shared by all children of one test, which is how a consent stored in one child reaches the next.
struct Crash : ::testing::Test {
  TempDir dir;
  TempDir scratch;
  const std::string keychain = telemetry_test::unique_service();
  std::unique_ptr<ForkedFake> fake;
  std::vector<json> requests() const { return fake ? fake->requests() : std::vector<json>{}; }
  // The old fake is destroyed before its log is removed; otherwise it could still append a request
  // to the path that the new one uses. A new fake also starts again at the first status of its
  // list.
  void serve(std::vector<int> statuses, bool held = false) {
    fake.reset();
    std::filesystem::remove(scratch / "requests.jsonl");
    fake = std::make_unique<ForkedFake>(scratch / "requests.jsonl", statuses, held);
  }

  // The keychain is only ever touched in children: a D-Bus connection made
  // here would be inherited by them without its worker thread and hang.
  void SetUp() override {
    // On Linux /proc/self/task has one entry per thread of the process, so more than one entry
    // means that something has already started a thread and forking is no longer reliable here.
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    if (threads > 1) GTEST_SKIP() << "needs a process of its own with one thread (ctest runs each test alone)";
    serve({200});
    auto probe = in_child([] {
      const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (!bus || !*bus) return std::string("no session bus");
      auto p = keyring_backend::SecretServiceBackend::probe();
      return p ? std::string() : p.error();
    });
    if (probe.problems.empty() && probe.exited_cleanly()) return;
    // Normally a machine without a Secret Service skips these tests. Setting
    // LORVIX_KEYRING_REQUIRED turns the skip into a failure, so an environment that is meant to
    // have the service cannot pass by skipping everything. A probe child that crashed also lands
    // here, with no text to show.
    if (::getenv("LORVIX_KEYRING_REQUIRED")) FAIL() << "Secret Service required: " << probe.problems;
    GTEST_SKIP() << "Secret Service not usable: " << probe.problems;
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped the test, so there may be no consent to delete;
    // the result of the deletion is ignored for that reason.
    fake.reset();
    in_child([&] {
      (void)keyring_backend::delete_password(keychain, kConsentAccount);
      return std::string();
    });
  }

  InstallSettings settings(std::filesystem::path config, std::string version = "9.9.9-1") const {
    return InstallSettings{.config_dir = [config]() -> Result<std::filesystem::path> { return config; },
                           .version = std::move(version),
                           .keychain_service = keychain,
                           .endpoint = CrashEndpoint{.host = kHost, .project = "42", .key = kKey}};
  }
  // Stores the consent the way the command does, in a child of its own.
  void store_consent(std::optional<std::string> value) {
    // An absent value stands for a user who was not asked yet: the entry is deleted, and
    // read_consent then reports NotSet. On a fresh keychain name there is nothing to delete, so
    // the deletion has to count as success in that case too.
    auto c = in_child([&] {
      if (value) return keyring_backend::set_password(keychain, kConsentAccount, *value) ? "" : "set failed\n";
      return keyring_backend::delete_password(keychain, kConsentAccount) ? "" : "delete failed\n";
    });
    ASSERT_TRUE(c.exited_cleanly() && c.problems.empty()) << c.problems;
  }
  std::filesystem::path pending() const { return dir / kPendingFile; }
  // A new registry per call loses nothing, since consent, pending report and sending flag are
  // statics of the panic module. A failed command returns its error payload as JSON, so a test
  // sees false for a refused or failed send but a string when nothing is pending. A command
  // without a result gives null.
  json invoke(std::string_view name, json args = json::object()) {
    commands::Registry reg;
    register_crash_commands(reg);
    commands::StateRegistry states;
    commands::AppHandle app{states, nullptr};
    auto r = reg.invoke(name, args, app);
    return r ? json(*r) : r.error().payload();
  }
};

// A panic that a worker catches and survives.
int caught_panic(std::string message) {
  try {
    panic(std::move(message));
  } catch (const PanicError&) {
    // The default argument of panic() records the place of the call, two lines above this one. The
    // offset has to change if lines are added between them.
    return __LINE__ - 2;
  }
  return 0;
}

TEST_F(Crash, NotSetKeepsTheReportForTheNextStartWhichOffersIt) {
  store_consent(std::nullopt);
  int line = 0;
  auto first = in_child([&] {
    install(settings(dir.path()));
    line = caught_panic("index out of range");
    return std::string();
  });
  ASSERT_TRUE(first.exited_cleanly()) << first.problems;
  ASSERT_TRUE(std::filesystem::exists(pending()));
  auto stored = json::parse(test_support::read_bytes(pending()));
  const std::string text = test_support::read_bytes(pending());
  EXPECT_TRUE(text.starts_with(R"({"message":"index out of range","location":"panic_test.cpp:)")) << text;
  // The single "disabled backtrace" entry depends on LORVIX_BACKTRACE not being 1 in the
  // environment of the test run.
  EXPECT_NE(text.find(R"(,"backtraceLines":["disabled backtrace"],"appVersion":"lorvix-local@9.9.9-1","timestampMs":)"),
            std::string::npos)
      << text;
  // The bound also checks the unit: a clock counted in seconds would give a number about a
  // thousand times smaller.
  EXPECT_GT(stored["timestampMs"].get<std::int64_t>(), 1'700'000'000'000);

  auto next = in_child([&] {
    Checks c;
    install(settings(dir.path()));
    json state = invoke("crash_consent_state");
    c.equal(state["consentSet"], false, "consentSet");
    c.equal(state["consented"], false, "consented");
    c.equal(state["hasPendingCrash"], true, "hasPendingCrash");
    c.equal(state["pendingCrash"], stored, "pendingCrash");
    c.equal(state["serviceConfigured"], true, "serviceConfigured");
    // The report is pending here, yet the answer is false and not an error, because
    // crash_send_pending looks at the consent before it looks at the slot.
    c.equal(invoke("crash_send_pending"), false, "send without consent");
    return c.out;
  });
  EXPECT_TRUE(next.exited_cleanly() && next.problems.empty()) << next.problems;
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(std::filesystem::exists(pending()));
}

// A build without the report service says so: the window then asks nothing.
TEST_F(Crash, ABuildWithoutTheServiceSaysSo) {
  store_consent(std::nullopt);
  auto child = in_child([&] {
    Checks c;
    InstallSettings without = settings(dir.path());
    // An endpoint counts as configured when host, project and key are all non-empty; here all
    // three are empty.
    without.endpoint = CrashEndpoint{};
    install(std::move(without));
    c.equal(invoke("crash_consent_state")["serviceConfigured"], false, "serviceConfigured");
    return c.out;
  });
  EXPECT_TRUE(child.exited_cleanly() && child.problems.empty()) << child.problems;
}

TEST_F(Crash, DeclinedRecordsNothing) {
  store_consent("false");
  auto child = in_child([&] {
    Checks c;
    install(settings(dir.path()));
    // The exception is still thrown and caught as usual. With consent declined, panic_hook returns
    // before it builds a report, so neither the file nor a request comes into being.
    caught_panic("quiet");
    json state = invoke("crash_consent_state");
    c.equal(state["consentSet"], true, "consentSet");
    c.equal(state["consented"], false, "consented");
    c.equal(state["pendingCrash"], nullptr, "pendingCrash");
    return c.out;
  });
  EXPECT_TRUE(child.exited_cleanly() && child.problems.empty()) << child.problems;
  EXPECT_FALSE(std::filesystem::exists(pending()));
  EXPECT_TRUE(requests().empty());
}

TEST_F(Crash, GrantedSendsACaughtPanicAtOnce) {
  store_consent("true");
  auto child = in_child([&] {
    install(settings(dir.path()));
    // A path ends at a space, tab, line break, form feed or comma. The cut therefore falls at the
    // comma, and ", giving up" survives in the text that is sent.
    caught_panic("bad state in /home/alice/lib/a.lrq, giving up");
    return std::string("");
  });
  ASSERT_TRUE(child.exited_cleanly()) << child.problems;
  // With consent granted, the hook returns right after the send and does not reach the code that
  // writes the file.
  EXPECT_FALSE(std::filesystem::exists(pending()));
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["method"], "POST");
  EXPECT_EQ(r[0]["target"], "/api/42/store/");
  // send_report puts its client name before the report's app_version, which install() already
  // built as "lorvix-local@" plus the version; hence the repeated name.
  EXPECT_EQ(r[0]["headers"]["X-Sentry-Auth"],
            std::string("Sentry sentry_version=7, sentry_client=lorvix-local/lorvix-local@9.9.9-1, sentry_key=") + kKey);
  EXPECT_EQ(r[0]["headers"]["Content-Type"], "application/json");
  json event = json::parse(r[0]["body"].get<std::string>());
  EXPECT_EQ(event.dump(), r[0]["body"]);  // compact, every object's keys in byte order
  const std::string id = event["event_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two hex digits per byte put byte 6 at positions 12 and 13, and byte 8 at 16 and 17. A random
  // 0xF3 in byte 6 becomes (0xF3 & 0x0F) | 0x40 = 0x43, so position 12 is '4'. In byte 8 it
  // becomes (0xF3 & 0x3F) | 0x80 = 0xB3, so position 16 is one of 8, 9, a or b.
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  const std::string redacted = "bad state in [REDACTED], giving up";
  EXPECT_EQ(event["message"], (json{{"formatted", "panic: " + redacted}}));
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["culprit"], "panic");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["release"], "lorvix-local@9.9.9-1");
  EXPECT_EQ(event["contexts"], (json{{"device", {{"arch", "x86_64"}}}, {"os", {{"name", "linux"}}}}));
  EXPECT_EQ(event["tags"], (json{{"panic", "true"}}));
  EXPECT_TRUE(event["extra"]["location"].get<std::string>().starts_with("panic_test.cpp:"));
  const json& ex = event["exception"]["values"];
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["type"], "panic");
  EXPECT_EQ(ex[0]["value"], redacted);
  EXPECT_EQ(ex[0]["mechanism"], (json{{"handled", false}, {"type", "panic"}}));
  EXPECT_EQ(ex[0]["stacktrace"]["frames"],
            json::parse(R"([{"filename":"[REDACTED]","function":"disabled backtrace","in_app":false,"lineno":1}])"));
  EXPECT_FALSE(event.contains("timestamp"));
  EXPECT_FALSE(event.contains("timestampMs"));
}

// The configuration folder is not there yet: nothing else at start-up has
// made it when the signal comes.
TEST_F(Crash, ASegmentationFaultLeavesAReportTheNextStartLoads) {
  store_consent(std::nullopt);
  const std::filesystem::path config = dir / "config" / "fresh";
  auto crashed = in_child([&] {
    ::setenv("LORVIX_BACKTRACE", "1", 1);
    install(settings(config));
    // Writing to a page mapped without access raises a genuine fault, unlike a signal sent by
    // hand. The write goes through a volatile pointer so that it cannot be optimized away.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    return std::string("still alive\n");
  });
  ASSERT_TRUE(crashed.killed_by(SIGSEGV)) << crashed.status << " " << crashed.problems;
  const std::string text = test_support::read_bytes(config / kPendingFile);
  auto report = json_strict::read<PendingCrashReport>(text);
  ASSERT_TRUE(report) << report.error() << "\n" << text;
  EXPECT_EQ(report->message, "fatal signal SIGSEGV");
  EXPECT_FALSE(report->location);
  EXPECT_EQ(report->app_version, "lorvix-local@9.9.9-1");
  // More than two entries prove that the handler recorded a real stack; with backtraces off there
  // would be a lone placeholder at most.
  ASSERT_GT(report->backtrace_lines.size(), 2u) << text;
  for (const auto& l : report->backtrace_lines) {
    EXPECT_EQ(l.find("/home/"), std::string::npos) << l;
    EXPECT_FALSE(utf8::trim(l).empty());
  }

  auto next = in_child([&] {
    Checks c;
    install(settings(config));
    auto loaded = peek_pending_crash();
    c.expect(loaded.has_value(), "no pending report loaded");
    if (loaded) c.equal(loaded->message, std::string("fatal signal SIGSEGV"), "message");
    return c.out;
  });
  EXPECT_TRUE(next.exited_cleanly() && next.problems.empty()) << next.problems;
}

// A handler put in over ours that hands every signal it does not want back
// to the one it replaced, and returns (as JavaScriptCore's does): the
// process still ends by the signal once the report is written.
struct sigaction g_replaced {};
void chaining_handler(int sig, siginfo_t* info, void* context) {
  // SA_SIGINFO tells which member of the saved action is valid. If the replaced handler lacked the
  // flag, nothing would be called here and no report would be written.
  if (g_replaced.sa_flags & SA_SIGINFO) g_replaced.sa_sigaction(sig, info, context);
}

TEST_F(Crash, AHandlerChainedOverOursStillEndsTheProcess) {
  store_consent(std::nullopt);
  for (int sig : {SIGSEGV, SIGABRT}) {
    // Each round starts without a file, so the report found afterwards belongs to this signal and
    // not to the one before.
    std::filesystem::remove(pending());
    auto crashed = in_child([&] {
      // A child that spins instead of dying is ended by the alarm.
      ::alarm(static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(test_support::budget::kProcessExit).count()));
      install(settings(dir.path()));
      // This handler goes in after install(), so that the action saved in g_replaced is the
      // reporter's own. In the other order the reporter would sit on top and nothing would be
      // chained.
      struct sigaction sa {};
      sa.sa_sigaction = chaining_handler;
      sa.sa_flags = SA_SIGINFO;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_replaced);
      ::kill(::getpid(), sig);
      return std::string("still alive\n");
    });
    EXPECT_TRUE(crashed.killed_by(sig)) << sig << ": " << crashed.status << " " << crashed.problems;
    EXPECT_TRUE(std::filesystem::exists(pending())) << sig;
  }
}

TEST_F(Crash, AnExceptionEscapingAThreadIsReportedOnce) {
  store_consent(std::nullopt);
  // The expected texts follow escaped_message: a standard exception gives its what(), while an int
  // or a std::string carries no text and becomes "unknown panic". In the last case panic() has
  // already reported, so on_terminate skips the hook; its 604 characters are cut to the first 500,
  // which drops "tail" and 100 of the x's.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw std::runtime_error("worker failed"); }, "worker failed"},
      {[] { throw 42; }, "unknown panic"},
      {[] { throw std::string("boxed"); }, "unknown panic"},
      {[] { panic(std::string(600, 'x') + "tail"); }, std::string(500, 'x')},
  };
  for (const auto& [thrower, message] : cases) {
    std::filesystem::remove(pending());
    auto child = in_child([&] {
      install(settings(dir.path()));
      // The join does not return: the escaping exception reaches on_terminate, which aborts the
      // whole process. Before that it calls mark_fatal_reported(), without which the SIGABRT
      // handler could write its own report over the message checked below.
      std::thread(thrower).join();
      return std::string("survived\n");
    });
    EXPECT_TRUE(child.killed_by(SIGABRT)) << child.status << " " << child.problems;
    auto report = json_strict::read<PendingCrashReport>(test_support::read_bytes(pending()));
    ASSERT_TRUE(report) << message;
    EXPECT_EQ(report->message, message);
  }
}

TEST_F(Crash, DecidingAndSendingThePendingReport) {
  store_consent(std::nullopt);
  const PendingCrashReport report{.message = "m",
                                  .location = "a.cpp:1",
                                  .backtrace_lines = {"one", "two", "three"},
                                  .app_version = "lorvix-local@1.0",
                                  .timestamp_ms = 5};
  test_support::write_bytes(pending(), to_json_value(report).dump());
  // The first send meets the 500 and must keep both report and file; the second meets the 200 and
  // must clear both. The third call finds an empty slot and sends nothing, which is why two
  // requests are expected at the end.
  serve({500, 200});

  auto child = in_child([&] {
    Checks c;
    install(settings(dir.path()));
    c.equal(invoke("crash_set_consent", {{"consented", true}}), nullptr, "grant");
    c.expect(peek_pending_crash().has_value(), "granting dropped the report");
    c.expect(std::filesystem::exists(pending()), "granting removed the file");
    // The outer value() unwraps the result of the keychain call, and the inner value_or covers an
    // entry that is not there.
    c.equal(keyring_backend::get_password(keychain, kConsentAccount).value().value_or("<none>"), std::string("true"),
            "stored consent");
    c.equal(invoke("crash_send_pending"), false, "failed send");
    c.expect(std::filesystem::exists(pending()), "a failed send removed the file");
    c.equal(invoke("crash_send_pending"), true, "send");
    c.expect(!peek_pending_crash(), "a sent report stayed");
    c.expect(!std::filesystem::exists(pending()), "a sent report's file stayed");
    c.equal(invoke("crash_send_pending"), "没有未决的崩溃报告", "nothing pending");
    json refused = invoke("crash_set_consent", {{"consented", "yes"}});
    c.expect(refused.is_string() && refused.get<std::string>().find("invalid args `consented`") != std::string::npos,
             "a non-boolean was accepted: " + refused.dump());
    return c.out;
  });
  EXPECT_TRUE(child.exited_cleanly() && child.problems.empty()) << child.problems;
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  auto frames = json::parse(r[1]["body"].get<std::string>())["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i]["lineno"], i + 1);
    EXPECT_EQ(frames[i]["filename"], "[REDACTED]");
    EXPECT_EQ(frames[i]["in_app"], false);
  }
  EXPECT_EQ(frames[2]["function"], "three");
  EXPECT_EQ(json::parse(r[1]["body"].get<std::string>())["extra"]["location"], "a.cpp:1");
}

// Sends of the pending report while one of them waits for the service's
// answer, as the window's pool runs them side by side.
struct SendsAtOnce : Crash {
  const PendingCrashReport report{.message = "m", .location = "a.cpp:1", .backtrace_lines = {"one"},
                                  .app_version = "lorvix-local@1.0", .timestamp_ms = 5};

  // In a child: starts a send, waits until the service has its request,
  // runs `meanwhile`, lets the service answer; the first send's reply.
  json while_one_is_on_the_wire(Checks& c, const std::function<void()>& meanwhile) {
    install(settings(dir.path()));
    json first;
    std::thread sending([&] { first = invoke("crash_send_pending"); });
    // Once the request is in the log, the first send has taken the report, set the sending flag
    // and let go of the mutex, so `meanwhile` runs in exactly that state. A timeout is noted but
    // does not return early, since the thread still has to be joined.
    c.expect(test_support::wait_until([&] { return !fake->requests().empty(); }, test_support::budget::kServerStart),
             "the first send never reached the service");
    meanwhile();
    // The release must come before the join, because the sending thread is waiting for the held
    // answer. The join in turn makes it safe to read `first`, which that thread writes.
    fake->release();
    sending.join();
    return first;
  }
};

TEST_F(SendsAtOnce, TheSecondFindsTheReportTakenAndSendsNothing) {
  store_consent("true");
  test_support::write_bytes(pending(), to_json_value(report).dump());
  serve({200}, true);
  auto child = in_child([&] {
    Checks c;
    json second;
    // The second send is expected to fail at once on the sending flag. Should it send after all,
    // its answer would be held too; the wait then ends on the second logged request, and the
    // release below lets both threads finish so that the test fails without hanging.
    const json first = while_one_is_on_the_wire(c, [&] {
      std::atomic<bool> answered{false};
      std::thread again([&] {
        second = invoke("crash_send_pending");
        answered = true;
      });
      // Before it has its answer the service has the second request, if it sends one.
      test_support::wait_until([&] { return answered || fake->requests().size() > 1; },
                               test_support::budget::kServerStart);
      // crash_send_pending copies the report out of the slot and clears the slot only after a
      // successful answer, so the state still shows it.
      c.equal(invoke("crash_consent_state")["hasPendingCrash"], true, "the report is still offered while it is sent");
      fake->release();
      again.join();
    });
    c.equal(first, true, "first send");
    c.equal(second, "没有未决的崩溃报告", "second send");
    c.expect(!peek_pending_crash(), "a sent report stayed");
    return c.out;
  });
  EXPECT_TRUE(child.exited_cleanly() && child.problems.empty()) << child.problems;
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

// The service may already hold what is on the wire, so a decline cannot call
// it back; whatever the service answers, nothing of it is left here to send.
TEST_F(SendsAtOnce, ADeclineWhileTheReportIsOnTheWireLeavesNothingToSend) {
  for (int status : {500, 200}) {
    store_consent("true");
    // The decline removes the file in each round, so the report is written anew for the next
    // status.
    test_support::write_bytes(pending(), to_json_value(report).dump());
    serve({status}, true);
    auto child = in_child([&] {
      Checks c;
      const json first = while_one_is_on_the_wire(c, [&] {
        // The mutex is not held while a request is under way, so the decline completes although
        // the answer is still held back. It empties the slot and removes the file, and the sending
        // thread does not write either of them back.
        c.equal(invoke("crash_set_consent", {{"consented", false}}), nullptr, "decline");
        c.equal(invoke("crash_send_pending"), false, "send after declining");
      });
      // The first send reports the service's answer even after the decline: false for 500, true
      // for 200.
      c.equal(first, status < 400, "the send on the wire");
      c.expect(!peek_pending_crash(), "the declined report came back");
      // While consent is declined, a send returns false whatever the slot holds. Only with consent
      // granted again does the "nothing pending" error show that the slot is really empty.
      c.equal(invoke("crash_set_consent", {{"consented", true}}), nullptr, "grant again");
      c.equal(invoke("crash_send_pending"), "没有未决的崩溃报告", "send after granting again");
      return c.out;
    });
    EXPECT_TRUE(child.exited_cleanly() && child.problems.empty()) << status << ":\n" << child.problems;
    EXPECT_EQ(requests().size(), 1u) << status;
    EXPECT_FALSE(std::filesystem::exists(pending())) << status;
  }
}

TEST_F(Crash, DecliningDropsThePendingReportAndItsFile) {
  store_consent("true");
  // This report leaves out the optional location and has an extra member "x"; it must load all the
  // same.
  test_support::write_bytes(pending(), R"({"message":"m","backtraceLines":[],"appVersion":"v","timestampMs":1,"x":0})");
  auto child = in_child([&] {
    Checks c;
    install(settings(dir.path()));
    auto loaded = peek_pending_crash();
    c.expect(loaded && !loaded->location, "a report without location was not loaded");
    c.equal(invoke("crash_set_consent", {{"consented", false}}), nullptr, "decline");
    c.expect(!peek_pending_crash(), "the slot kept the report");
    c.equal(keyring_backend::get_password(keychain, kConsentAccount).value().value_or("<none>"), std::string("false"),
            "stored consent");
    c.equal(invoke("crash_send_pending"), false, "send after declining");
    return c.out;
  });
  EXPECT_TRUE(child.exited_cleanly() && child.problems.empty()) << child.problems;
  EXPECT_FALSE(std::filesystem::exists(pending()));
  EXPECT_TRUE(requests().empty());
}

TEST_F(Crash, AnUnreachableServiceKeepsTheReport) {
  store_consent("true");
  test_support::write_bytes(pending(), R"({"message":"m","location":null,"backtraceLines":[],"appVersion":"v","timestampMs":1})");
  auto child = in_child([&] {
    Checks c;
    auto s = settings(dir.path());
    // The route covers kHost alone, so this address goes past the fake and the connection itself
    // fails, unlike the case where the service answers with an error status.
    s.endpoint.host = "127.0.0.1:9";  // nothing listens there
    install(s);
    c.equal(invoke("crash_send_pending"), false, "send");
    c.expect(peek_pending_crash().has_value(), "the report was dropped");
    return c.out;
  });
  EXPECT_TRUE(child.exited_cleanly() && child.problems.empty()) << child.problems;
  EXPECT_TRUE(std::filesystem::exists(pending()));
}

TEST_F(Crash, ADamagedPendingFileIsIgnoredAndAFailedInstallationInstallsNothing) {
  store_consent(std::nullopt);
  // appVersion and timestampMs are required members, so reading fails and load_pending yields no
  // report. The file stays in place until the next panic overwrites it.
  test_support::write_bytes(pending(), R"({"message":"m","backtraceLines":[]})");
  auto child = in_child([&] {
    Checks c;
    ::testing::internal::CaptureStderr();
    // install() returns before it records anything or sets the installed flag. The next panic is
    // therefore printed to stderr, and a later install() still counts as the first.
    install(InstallSettings{.config_dir = []() -> Result<std::filesystem::path> { return fail("no window yet"); }});
    c.equal(::testing::internal::GetCapturedStderr(),
            std::string("[panic] 获取 app config 目录失败，跳过崩溃上报初始化：no window yet\n"), "message");
    ::testing::internal::CaptureStderr();
    caught_panic("nobody listens");
    c.expect(::testing::internal::GetCapturedStderr().find("nobody listens") != std::string::npos,
             "a panic without a reporter is not printed");

    install(settings(dir.path()));
    c.expect(!peek_pending_crash(), "a damaged file was loaded");
    // A second installation records nothing new.
    install(settings(dir.path() / "elsewhere", "2.0"));
    // The recorded settings keep their first value, so this report goes to the first directory
    // with version 9.9.9-1, not to "elsewhere" with 2.0.
    caught_panic("after two installs");
    return c.out;
  });
  EXPECT_TRUE(child.exited_cleanly() && child.problems.empty()) << child.problems;
  auto report = json_strict::read<PendingCrashReport>(test_support::read_bytes(pending()));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "after two installs");
  EXPECT_EQ(report->app_version, "lorvix-local@9.9.9-1");
}

TEST(CrashText, RedactionOfUserPaths) {
  // A marker includes its closing separator, so "/homework/x" is left alone. A closing parenthesis
  // does not end a path: in the last case the symbol offset and the ")" vanish with it, up to the
  // next space.
  const std::pair<const char*, const char*> cases[] = {
      {"   at /Users/ann/src/main.rs", "   at [REDACTED]"},
      {"/home/bob/a.cpp, line 3", "[REDACTED], line 3"},
      {"copy /home/a/x to /home/b/y", "copy [REDACTED] to [REDACTED]"},
      {"C:\\Users\\eve\\app.exe\tnext", "[REDACTED]\tnext"},
      {"\\home\\z q", "[REDACTED] q"},
      {"/homework/x and /usr/lib/y", "/homework/x and /usr/lib/y"},
      {"lib(/home/u/liblorvix.so+0x1f) [0x7f]", "lib([REDACTED] [0x7f]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_paths_in_line(in), out) << in;
}

TEST(CrashText, MessagesOfPayloadsAndLocations) {
  // The parameter is taken by value, so the literal "fixed" decays to const char* and meets the
  // handler for C strings.
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return panic_message(std::current_exception());
    }
  };
  EXPECT_EQ(of(PanicError("p")), "p");
  EXPECT_EQ(of("fixed"), "fixed");
  EXPECT_EQ(of(std::string("boxed")), "boxed");
  EXPECT_EQ(of(std::runtime_error("std")), "std");
  EXPECT_EQ(of(42), "非字符串 panic payload");
  EXPECT_EQ(panic_message(nullptr), "非字符串 panic payload");
  // The cut keeps all 300 x's and the first 200 y's.
  EXPECT_EQ(of(std::string(300, 'x') + std::string(300, 'y')).size(), 500u);
  EXPECT_EQ(of(std::string(600, 'x') + "题"), std::string(500, 'x'));
  EXPECT_EQ(of(std::string(600, 'x') + "题").size(), 500u);

  EXPECT_EQ(location_text({"/home/alice/src/main.rs", 10}), "main.rs:10");
  EXPECT_EQ(location_text({"main.rs", 3}), "main.rs:3");
  // Nothing follows the last slash, so the name is empty and the placeholder takes its place; the
  // line number is kept.
  EXPECT_EQ(location_text({"/src/", 3}), "[REDACTED]:3");
}

}  // namespace
}  // namespace lorvix::panic
