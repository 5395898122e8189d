// The engine on real modules: the WAT test plugins of tests/fixtures/plugins,
// built by wat2wasm with the tests.
#include "app/plugin_host/wasm_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/plugin_host/wasm_tick.hpp"

namespace lorvix::wasm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// plugin("echo") is <binary dir>/test-plugins/echo.wasm; the file need not exist, which the
// unreadable case relies on.
fs::path plugin(std::string_view name) {
  return fs::path(LORVIX_BINARY_DIR) / "test-plugins" / (std::string(name) + ".wasm");
}

// A clock that moves on by `step` at every reading.
struct SteppingClock {
  // Shared, because the engine keeps its own copy of the clock function: a test can still read the
  // time it reached, or push it forward from inside a host function.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::nanoseconds step;
  Clock clock() const {
    // fetch_add answers the old value, so step is added once more to return the new one: with a
    // step of 1 ms the first reading is 1 ms, the second 2 ms.
    return [now = now, step = step] { return std::chrono::nanoseconds(now->fetch_add(step.count()) + step.count()); };
  }
};

Result<Engine, Error> compile(std::string_view name, std::vector<HostFunction> host = {}, Limits limits = {}) {
  return Engine::compile(plugin(name), std::move(host), std::move(limits));
}

TEST(WasmEngine, EchoesAndRewritesTheInput) {
  auto echo = compile("echo");
  ASSERT_TRUE(echo) << echo.error();
  const std::string big(200000, 'x');  // past the module's first page: it grows its memory
  // One engine serves all three inputs, so an input left over from the call before would show. The
  // big one needs four pages of 65536 bytes, as three hold 196608.
  for (const std::string& input : {std::string(R"({"content":"题目","qid":"q-1"})"), std::string(), big}) {
    auto out = echo->call("question_before_save", input);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, input);
  }
  auto rewrite = compile("rewrite");
  ASSERT_TRUE(rewrite) << rewrite.error();
  EXPECT_EQ(rewrite->call("question_before_save", "a TODO and TODO").value(), "a DONE and DONE");
}

// Each failing plugin with the text its call fails with.
TEST(WasmEngine, FailedCallsSayWhy) {
  struct Case {
    const char* plugin;
    const char* starts;
  };
  // The four failures take different paths: a non-zero status with the text from error_set, a trap
  // raised by the guest, the UTF-8 check on the output after a normal return, and the
  // interpreter's own limit on call depth. All must come out as Kind::failed, not timed_out.
  const Case cases[] = {
      {"status", "plugin says no"},
      {"trap", "wasm trap: unreachable"},
      {"nonutf8", "output is not valid UTF-8"},
      {"recurse", "wasm trap: call stack exhausted"},
  };
  for (const auto& c : cases) {
    auto engine = compile(c.plugin);
    ASSERT_TRUE(engine) << c.plugin << ": " << engine.error();
    auto out = engine->call("question_before_save", "{}");
    ASSERT_FALSE(out) << c.plugin;
    // A prefix is enough, since some texts go on with details such as the byte of the first
    // invalid sequence.
    EXPECT_TRUE(out.error().text.starts_with(c.starts)) << c.plugin << ": " << out.error();
    EXPECT_EQ(out.error().kind, Error::Kind::failed) << c.plugin;
    // The instance stays usable after its failure.
    EXPECT_FALSE(engine->call("question_before_save", "{}")) << c.plugin;
  }
  auto notjson = compile("notjson");
  EXPECT_EQ(notjson->call("question_before_save", "{}").value(), "not json");  // the engine does not parse
  // A missing export is an error of the call, not of compile, so a host can load a plugin that
  // lacks some hooks.
  EXPECT_FALSE(notjson->call("no_such_export", "{}"));
}

TEST(WasmEngine, RefusesModulesItCannotRun) {
  struct Case {
    const char* plugin;
    const char* starts;
    Error::Kind kind;
  };
  // The first module is one page above the default limit of 512. The last case fails before there
  // are any bytes to check, which is why its kind differs.
  const Case cases[] = {
      {"big_memory", "memory of 513 pages exceeds the limit of 512 pages", Error::Kind::refused},
      {"unknown_import", "unknown import lorvix.no_such_function", Error::Kind::refused},
      {"no-such-file", "cannot read ", Error::Kind::unreadable},
  };
  for (const auto& c : cases) {
    auto engine = compile(c.plugin);
    ASSERT_FALSE(engine) << c.plugin;
    EXPECT_TRUE(engine.error().text.starts_with(c.starts)) << c.plugin << ": " << engine.error();
    EXPECT_EQ(engine.error().kind, c.kind) << c.plugin;
  }
  const std::uint8_t garbage[] = {0, 'a', 's', 'm', 1, 0, 0, 0, 10, 5, 1, 3, 0, 0xe0, 0x0b};
  auto bad = Engine::compile_bytes(garbage, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::refused);
  // load says "invalid module: ", so this prefix shows that tick::instrument turned the bytes down
  // before the interpreter saw them.
  EXPECT_TRUE(bad.error().text.starts_with("malformed module: ")) << bad.error();
  // A host function the module imports with another type than the host gives.
  auto mistyped = compile("slow_host", {HostFunction{"slow", 1, false, [](auto) { return std::string(); }}});
  // One text parameter makes the host's signature (i32, i32) -> (), while the module imports slow
  // without parameters, as the time-out test below uses it. Linking compares the two and refuses
  // at compile time, not at the first call.
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error(), (Error{Error::Kind::refused, "import lorvix.slow has the wrong type"}));
}

TEST(WasmEngine, KeepsMemoryAndTablesWithinTheirLimits) {
  for (const char* name : {"grow", "table_grow"}) {
    auto engine = compile(name);
    ASSERT_TRUE(engine) << engine.error();
    auto out = engine->call("question_before_save", "in");
    // The module gives the verdict through its status: a trap or a non-zero status would make out
    // an error.
    EXPECT_TRUE(out) << name << ": " << out.error();
  }
}

TEST(WasmEngine, ExportsHookOnlyForParameterlessFunctionsReturningNothingOrI32) {
  auto status = compile("status");
  EXPECT_TRUE(status->exports_hook("question_before_save"));  // returns i32
  EXPECT_TRUE(compile("echo")->exports_hook("export_before_render"));
  EXPECT_FALSE(compile("wrong_type")->exports_hook("question_before_save"));
  EXPECT_FALSE(compile("missing_export")->exports_hook("question_before_save"));
  // The export exists but is a memory; export_func matches the kind as well as the name, so this
  // answers false and does not treat it as a function.
  EXPECT_FALSE(compile("echo")->exports_hook("memory"));
}

TEST(WasmEngine, AnEndlessLoopTimesOutOnGuestTimeOnly) {
  // Each reading moves time on by 1 ms, so the 5 s limit is passed after some 5000 readings
  // however fast the machine is, without waiting for real time.
  SteppingClock fast{.step = 1ms};
  auto loop = compile("loop", {}, Limits{.time = 5000ms, .clock = fast.clock()});
  ASSERT_TRUE(loop) << loop.error();
  auto out = loop->call("question_before_save", "{}");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Error::Kind::timed_out) << out.error();
  // 5000 ms in nanoseconds. A time-out needs a reading beyond the start of the call plus the
  // limit, so the clock must have come at least this far.
  EXPECT_GE(*fast.now, 5'000'000'000);

  // Host functions that take 10 s each (by the clock) cost the guest nothing.
  SteppingClock clock{.step = 1us};
  auto now = clock.now;
  // Jumps the clock by 10 s between the two readings the interpreter takes around a host function,
  // so the whole jump lands in host_ns and is subtracted from guest time.
  std::vector<HostFunction> host = {HostFunction{"slow", 0, false, [now](auto) {
                                                   *now += 10'000'000'000;
                                                   return std::string();
                                                 }}};
  auto slow = compile("slow_host", std::move(host), Limits{.time = 5000ms, .clock = clock.clock()});
  ASSERT_TRUE(slow) << slow.error();
  auto ran = slow->call("run", "in");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, "in");
  // The clock moved more than six times the limit and the call still succeeded; had host time
  // counted, the first jump alone would have used up the 5 s.
  EXPECT_GT(*now, 30'000'000'000);
}

TEST(WasmEngine, OffersTheSystemInterfaceWithoutFilesOrEnvironment) {
  auto wasi = compile("wasi");
  ASSERT_TRUE(wasi) << wasi.error();
  auto out = wasi->call("question_before_save", "in");
  EXPECT_TRUE(out) << out.error();
  auto exited = wasi->call("exit", "in");
  ASSERT_FALSE(exited);
  // The text stands without "wasm trap: " because proc_exit ends the call as a failing host
  // function, whose own text is passed on as it is.
  EXPECT_EQ(exited.error(), (Error{Error::Kind::failed, "proc_exit(3)"}));
}

TEST(WasmEngine, HostFunctionsGetTheirTextsAndHandBackResults) {
  std::vector<std::vector<std::string>> seen;
  // Builds a stub that logs its name and arguments in seen, in call order. question_save fails;
  // the others answer their last argument wrapped as {"value":"..."} or, without a text result, an
  // empty string. The stubs refer to seen, so it is declared before the engine that holds them.
  auto record = [&](std::string name, std::size_t params, bool result) {
    return HostFunction{name, params, result, [&seen, name, result](std::span<const std::string> args) -> Result<std::string> {
                          seen.emplace_back(args.begin(), args.end());
                          seen.back().insert(seen.back().begin(), name);
                          if (name == "question_save") return fail("E-PLUGIN-IO: 保存失败");
                          return result ? "{\"value\":\"" + (args.empty() ? "" : args.back()) + "\"}" : "";
                        }};
  };
  std::vector<HostFunction> host = {record("kv_get", 1, true),          record("kv_set", 2, false),
                                    record("log", 2, false),            record("question_get", 1, true),
                                    record("question_search", 1, true), record("question_save", 2, false),
                                    record("net_fetch", 1, true)};
  auto driver = compile("host_driver", std::move(host));
  ASSERT_TRUE(driver) << driver.error();
  EXPECT_EQ(driver->call("call_kv_get", "键").value(), R"({"value":"键"})");
  // The driver splits its input at the byte 0x1f into key and value. The empty answer means it set
  // an empty output; with none set, the input would have come back.
  EXPECT_EQ(driver->call("call_kv_set", "k\x1fv").value(), "");
  // The stub stores nothing and echoes the key it was asked for, hence "last" and not the text
  // just set.
  EXPECT_EQ(driver->call("kv_roundtrip", "文本").value(), R"({"value":"last"})");
  auto failed = driver->call("call_question_save", "q\x1ftext");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (Error{Error::Kind::failed, "E-PLUGIN-IO: 保存失败"}));
  const std::vector<std::vector<std::string>> expected = {
      {"kv_get", "键"}, {"kv_set", "k", "v"}, {"kv_set", "last", "文本"}, {"kv_get", "last"}, {"question_save", "q", "text"}};
  EXPECT_EQ(seen, expected);
  // texts() refuses the argument before the stub runs; the number in the message counts from 1.
  auto invalid = driver->call("call_kv_get", "\xff");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), (Error{Error::Kind::failed, "kv_get: argument 1 is not valid UTF-8"}));
}

TEST(WasmTick, RewrittenModulesKeepTheirMeaning) {
  // The same checks pass in wabt's own interpreter and after the rewrite.
  auto indices = compile("indices");
  // The module checks itself and sets "ok" as its output, so a wrongly shifted index in the
  // rewrite would show as another text or a trap.
  ASSERT_TRUE(indices) << indices.error();
  auto out = indices->call("question_before_save", "in");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "ok");

  // The tick import comes last among the function imports and is called
  // at the entry of the one function and at its loop.
  const std::uint8_t module[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
                                 0x01, 0x04, 0x01, 0x60, 0x00, 0x00,         // type () -> ()
                                 0x03, 0x02, 0x01, 0x00,                     // one function
                                 0x07, 0x05, 0x01, 0x01, 'f', 0x00, 0x00,    // export "f" = func 0
                                 0x0a, 0x09, 0x01, 0x07, 0x00, 0x03, 0x40, 0x0b, 0x10, 0x00, 0x0b};  // loop end; call 0
  // The inserted import takes function index 0 and pushes the module's own function to 1. The
  // export and the function's call to itself must both follow; a reference left at 0 would reach
  // the tick instead.
  auto rewritten = tick::instrument(module);
  ASSERT_TRUE(rewritten) << rewritten.error().text();
  const std::vector<std::uint8_t> expected = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
      0x01, 0x07, 0x02, 0x60, 0x00, 0x00, 0x60, 0x00, 0x00,  // the tick's type appended
      0x02, 0x16, 0x01, 0x0d, 'l', 'o', 'r', 'v', 'i', 'x', ':', 'e', 'n', 'g', 'i', 'n', 'e',
      0x04, 't', 'i', 'c', 'k', 0x00, 0x01,                     // the import, function 0
      0x03, 0x02, 0x01, 0x00,
      0x07, 0x05, 0x01, 0x01, 'f', 0x00, 0x01,                  // the export moved to 1
      0x0a, 0x0d, 0x01, 0x0b, 0x00, 0x10, 0x00, 0x03, 0x40, 0x10, 0x00, 0x0b, 0x10, 0x01, 0x0b};
  EXPECT_EQ(*rewritten, expected);
}

}  // namespace
}  // namespace lorvix::wasm
