// The command table: look-up, argument binding with its rejection texts,
// managed state, events and replies.
#include "app/commands/registry.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace lorvix::commands {
namespace {

// Managed state that command bodies take by reference. The counter is raised by one command and
// read by another, so its value shows whether both reach the same object.
struct SearchState {
  int opened = 0;
};

// Keeps events in order of arrival. There is no lock, so bodies that emit to it must run on the
// test's own thread. Payloads are turned from ordered_json into plain json, which lets tests
// compare them with json literals whatever the key order.
struct Recorder final : EventSink {
  std::vector<std::pair<std::string, json>> events;
  void emit(std::string_view event, nlohmann::ordered_json payload) override { events.emplace_back(event, json(payload)); }
};

struct Unwritable {};
// Overloaded for plain json only, so to_reply takes its json(...) branch. The exception is caught
// there and its what() becomes a plain-text Failure. The function must stay in the type's
// namespace to be found by argument-dependent lookup.
void to_json(json&, const Unwritable&) { throw std::runtime_error("cannot write Unwritable"); }

// Each test gets a fresh table, state registry and recorder. `app` is initialised from `states`
// and `recorder`, so both must stay declared before it. No runtime is registered here, so even the
// Async command runs its body on the calling thread.
struct CommandRegistry : ::testing::Test {
  StateRegistry states;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  AppHandle app{states, recorder};
  Registry reg;
  // Written by the bodies of `log` and `inbox_list`; an empty list after a rejected call shows
  // that binding failed before either body ran.
  std::vector<std::string> calls;

  void SetUp() override {
    // A void body, which is answered with null. Absent `fields` are logged as "-", so a call with
    // level "info" and message "m" leaves "info|m|-".
    reg.add("log", Mode::Sync, {"level", "message", "fields"},
            [this](std::string level, std::string message, std::optional<json> fields) {
              calls.push_back(level + "|" + message + "|" + (fields ? fields->dump() : "-"));
            });
    reg.add("lint_text", Mode::Sync, {"text"}, [](const std::string& text) { return json::array({text}); });
    // "state" has to be named although it never comes from the JSON: add() counts every parameter
    // except the AppHandle and refuses a list of another length. The name serves the rejection
    // text when the state is missing.
    reg.add("inbox_list", Mode::Sync, {"lib_path", "state"},
            [this](std::string lib_path, SearchState& s) -> Result<std::vector<std::string>, AppError> {
              calls.push_back("inbox " + lib_path);
              ++s.opened;
              return std::vector<std::string>{lib_path};
            });
    reg.add("knowledge_point_aggregation", Mode::Sync, {"subject", "chapter", "state"},
            [](std::string subject, std::optional<std::string> chapter, SearchState& s) {
              return json{{"subject", subject}, {"chapter", chapter ? json(*chapter) : json(nullptr)},
                          {"opened", s.opened}};
            });
    // Three required strings bound left to right, stopping at the first failure, so an empty
    // object is rejected for `id` and the other two are not looked at.
    reg.add("restore_question", Mode::Sync, {"id", "timestamp", "lib_path"},
            [](std::string, std::string, std::string) {});
    // The parameter's type decides the rejection texts: for std::uint32_t the reader names the
    // expected type "u32".
    reg.add("fail_body", Mode::Async, {"question_id"}, [](std::uint32_t) -> Result<void, AppError> {
      return fail(AppError::command("E-CMD-IO", "errors.cmd.io", "读失败"));
    });
    // The error type is a string, not an AppError, so the call is rejected with a JSON string
    // instead of an object.
    reg.add("plain_error", Mode::Sync, {}, []() -> Result<int, std::string> { return fail("E-CMD-EXPORTLOGS: 失败"); });
    // The handle takes no name, hence the empty parameter list.
    reg.add("emit_twice", Mode::Sync, {}, [](AppHandle& a) {
      a.emit("import://progress", json{{"n", 1}});
      a.emit("import://progress", json{{"n", 2}});
      return 7;
    });
    reg.add("unwritable", Mode::Sync, {}, [] { return Unwritable{}; });
    // The vector converts to a Reply without complaint; the lone 0xff byte is only noticed by the
    // writable() check in to_reply, which turns the result into a rejection.
    reg.add("stray_bytes", Mode::Sync, {}, [] { return std::vector<std::string>{"ok", "a\xff"}; });
    // The keys are in reverse alphabetical order on purpose: a detour through plain json would
    // sort them and put alpha first.
    reg.add("ordered", Mode::Sync, {}, [] { return Reply{{"zeta", 1}, {"alpha", 2}}; });
    reg.add("pdf_bytes", Mode::Sync, {"size"}, [](std::uint32_t size) {
      return Result<RawBytes, AppError>(RawBytes{std::vector<std::uint8_t>(size, 0xff)});
    });
  }

  Result<Reply, Failure> call(std::string_view name, json args) { return reg.invoke(name, Payload{args}, app); }
  // Returns the rejection as JSON text, so a plain message comes back in quotes. The bare word
  // "accepted" has none and cannot equal an expected message.
  std::string rejection(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    if (r) return "accepted";
    return r.error().payload().dump();
  }
};

TEST(CamelCase, Keys) {
  EXPECT_EQ(camel_case("lib_path"), "libPath");
  EXPECT_EQ(camel_case("question_id"), "questionId");
  EXPECT_EQ(camel_case("text"), "text");
  EXPECT_EQ(camel_case("spacing_after_mm"), "spacingAfterMm");
}

TEST_F(CommandRegistry, ResultsKeepTheirKeyOrder) {
  auto r = call("ordered", json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"zeta":1,"alpha":2})");
}

// A byte buffer stays bytes (the transport sends it as such), stray bytes included.
TEST_F(CommandRegistry, ByteResultsAreBinaryReplies) {
  auto r = call("pdf_bytes", json{{"size", 3}});
  ASSERT_TRUE(r) << r.error().payload();
  ASSERT_TRUE(r->is_binary());
  EXPECT_EQ(r->get_binary(), (std::vector<std::uint8_t>{0xff, 0xff, 0xff}));
}

TEST_F(CommandRegistry, NamesMatchExactly) {
  // Covers differences in case, a trailing space, a prefix of a real name and a real name with
  // something added.
  for (const char* name : {"Log", "log ", "lo", "LOG", "log_"}) {
    auto r = call(name, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(), json(fmt::format("Command {} not found", name)));
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(reg.find("log"), nullptr);
  EXPECT_EQ(reg.find("log")->keys, (std::vector<std::string>{"level", "message", "fields"}));
}

// What the interface must send: the payload's keys only, managed state and
// the handle left out, each marked optional or not.
TEST_F(CommandRegistry, ArgumentsLeaveStateOut) {
  using Args = std::vector<std::pair<std::string, bool>>;
  // Dereferences the look-up directly, so the name must already be registered.
  auto args_of = [&](std::string_view name) {
    Args out;
    for (const auto& a : reg.find(name)->args) out.emplace_back(a.key, a.optional);
    return out;
  };
  EXPECT_EQ(args_of("log"), (Args{{"level", false}, {"message", false}, {"fields", true}}));
  EXPECT_EQ(args_of("inbox_list"), (Args{{"libPath", false}}));
  EXPECT_EQ(args_of("knowledge_point_aggregation"), (Args{{"subject", false}, {"chapter", true}}));
  EXPECT_EQ(args_of("emit_twice"), Args{});
  // The handle uses up no name, while the state uses one without being listed. The names therefore
  // bind as first = 0, state = 1, last_one = 2; if the state did not advance the index, the
  // optional list would be reported under the key "state".
  reg.add("state_between", Mode::Sync, {"first", "state", "last_one"},
          [](AppHandle&, const std::string&, SearchState&, std::optional<std::vector<int>>) {});
  EXPECT_EQ(args_of("state_between"), (Args{{"first", false}, {"lastOne", true}}));
}

TEST_F(CommandRegistry, RejectionTexts) {
  states.emplace<SearchState>();
  struct Case { const char* name; json args; std::string text; };
  // An array payload has no members, so it gives the same text as a missing key. -1 is an integer
  // outside u32 and gives "invalid value", whereas 1.5 is no integer at all and gives "invalid
  // type". A null is refused for a plain string because only optional parameters accept it.
  const Case cases[] = {
      {"inbox_list", json::object(),
       "invalid args `libPath` for command `inbox_list`: command inbox_list missing required key libPath"},
      {"inbox_list", json::array({"x"}),
       "invalid args `libPath` for command `inbox_list`: command inbox_list missing required key libPath"},
      {"inbox_list", json{{"libPath", 3}},
       "invalid args `libPath` for command `inbox_list`: invalid type: integer `3`, expected a string"},
      {"inbox_list", json{{"libPath", nullptr}},
       "invalid args `libPath` for command `inbox_list`: invalid type: null, expected a string"},
      {"knowledge_point_aggregation", json{{"subject", "数学"}, {"chapter", 5}},
       "invalid args `chapter` for command `knowledge_point_aggregation`: invalid type: integer `5`, expected a string"},
      {"restore_question", json::object(),
       "invalid args `id` for command `restore_question`: command restore_question missing required key id"},
      {"fail_body", json{{"questionId", -1}},
       "invalid args `questionId` for command `fail_body`: invalid value: integer `-1`, expected u32"},
      {"fail_body", json{{"questionId", 1.5}},
       "invalid args `questionId` for command `fail_body`: invalid type: floating point `1.5`, expected u32"},
      {"log", json{{"level", true}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid type: boolean `true`, expected a string"},
  };
  // The expected text is dumped as JSON too, so quotes and escapes match what rejection() returns.
  for (const auto& c : cases) EXPECT_EQ(rejection(c.name, c.args), json(c.text).dump()) << c.args.dump();
  EXPECT_TRUE(calls.empty()) << "no body ran";
}

TEST_F(CommandRegistry, RawBytesPayloadIsRefusedForJsonParameters) {
  // The payload's kind is tested before the key is looked up, so any JSON parameter, even an
  // optional one, refuses raw bytes.
  auto r = reg.invoke("lint_text", Payload{RawBytes{{1, 2}}}, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(),
            "invalid args `text` for command `lint_text`: command lint_text expected a value for key text but the IPC "
            "call used a bytes payload");
}

TEST_F(CommandRegistry, OptionalMissingOrNullAndExtraMembers) {
  // The aggregation command takes SearchState&, and without a registered value its binding would
  // fail after the JSON parameters.
  states.emplace<SearchState>();
  for (json args : {json{{"subject", "数学"}}, json{{"subject", "数学"}, {"chapter", nullptr}}}) {
    auto r = call("knowledge_point_aggregation", args);
    ASSERT_TRUE(r) << r.error().payload();
    EXPECT_TRUE((*r)["chapter"].is_null());
  }
  // Members that match no parameter, here libPath, are ignored.
  EXPECT_EQ(*call("lint_text", json{{"text", "题"}, {"libPath", "/x"}}), json::array({"题"}));
  EXPECT_EQ(*call("log", json{{"level", "info"}, {"message", "m"}}), json(nullptr));
  EXPECT_EQ(calls, (std::vector<std::string>{"info|m|-"}));
}

TEST_F(CommandRegistry, ManagedStateLivesAcrossCallsAndMustBeRegistered) {
  // libPath binds, then the state look-up fails. The message names the parameter as registered,
  // "state", not the C++ type.
  auto missing = call("inbox_list", json{{"libPath", "/lib"}});
  ASSERT_FALSE(missing);
  const std::string& text = *missing.error().text();
  EXPECT_NE(text.find("`state`"), std::string::npos) << text;
  EXPECT_NE(text.find("`inbox_list`"), std::string::npos) << text;
  EXPECT_TRUE(calls.empty());

  EXPECT_TRUE(states.emplace<SearchState>());
  EXPECT_FALSE(states.emplace<SearchState>()) << "a second value of the same type is released";
  EXPECT_EQ(*call("inbox_list", json{{"libPath", "/lib"}}), json::array({"/lib"}));
  EXPECT_TRUE(call("inbox_list", json{{"libPath", "/lib"}}));
  // The two inbox_list calls above raised the counter from 0 to 2, and another command reads that
  // same object.
  EXPECT_EQ((*call("knowledge_point_aggregation", json{{"subject", "s"}}))["opened"], 2);
}

TEST_F(CommandRegistry, BodyFailuresAndReplies) {
  auto r = call("fail_body", json{{"questionId", 4}});
  ASSERT_FALSE(r);
  // An AppError keeps its structure and is rejected as its JSON object.
  EXPECT_EQ(r.error().payload(), AppError::command("E-CMD-IO", "errors.cmd.io", "读失败").to_json());

  auto plain = call("plain_error", json::object());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().payload(), json("E-CMD-EXPORTLOGS: 失败"));

  auto unwritable = call("unwritable", json::object());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().payload(), json("cannot write Unwritable"));

  // A result that cannot become JSON text is a rejection, not a reply that
  // fails later in the transport, and it is told in our words with a code,
  // not in the JSON writer's.
  auto stray = call("stray_bytes", json::object());
  ASSERT_FALSE(stray);
  ASSERT_NE(stray.error().app_error(), nullptr) << stray.error().payload().dump();
  const json told = stray.error().payload();
  EXPECT_EQ(told.value("kind", ""), "fileEvent");
  EXPECT_EQ(told.value("event", ""), "invalidUtf8");
  EXPECT_EQ(told.value("code", ""), "E-FILE-INVALID-UTF8");
  EXPECT_EQ(told.value("detail", ""), "结果里有不是 UTF-8 的文字（读到的文件或名称可能已损坏），无法显示");
  // Nor does a rejection's own text fail on them: they are replaced.
  auto unknown = call("no\xff", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().payload(), json("Command no\uFFFD not found"));

  EXPECT_EQ(*call("emit_twice", json::object()), json(7));
  // Must be an ASSERT, since the next lines index the second event.
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[1].first, "import://progress");
  EXPECT_EQ(recorder->events[1].second, (json{{"n", 2}}));
}

// With a runtime in managed state, an asynchronous body runs on the pool and
// a synchronous one on the caller; dispatch answers asynchronous calls later
// from the pool, binding failures included.
TEST(CommandExecution, AsyncBodiesRunOnThePool) {
  StateRegistry states;
  // Without this the asynchronous body would run on the caller and `onWorker` would be false.
  ensure_runtime(states);
  // A null sink is allowed: AppHandle::emit does nothing without one.
  AppHandle app{states, nullptr};
  Registry reg;
  reg.add("where_sync", Mode::Sync, {}, [] { return runtime::Runtime::on_worker_thread(); });
  reg.add("where_async", Mode::Async, {"n"}, [](std::uint32_t n) {
    return json{{"n", n}, {"onWorker", runtime::Runtime::on_worker_thread()}};
  });
  EXPECT_EQ(*reg.invoke("where_sync", json::object(), app), json(false));
  EXPECT_EQ(*reg.invoke("where_async", json{{"n", 1}}, app), (json{{"n", 1}, {"onWorker", true}}));

  // Shared by the test thread and the pool, so `got` is only touched under the mutex. The reply
  // callback holds it by reference, and the wait below keeps it in scope until the last answer has
  // arrived.
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::thread::id, std::string>> got;
  } answers;
  auto reply = [&](Result<Reply, Failure> r) {
    std::lock_guard lock(answers.mutex);
    answers.got.emplace_back(std::this_thread::get_id(), r ? r->dump() : r.error().payload().dump());
    answers.changed.notify_all();
  };
  EXPECT_FALSE(reg.dispatch("nope", json::object(), app, reply));
  EXPECT_TRUE(reg.dispatch("where_sync", json::object(), app, reply));
  {
    // Held only for this block: replies from the pool need the same mutex, and this thread locks
    // it again before waiting.
    std::lock_guard lock(answers.mutex);
    ASSERT_EQ(answers.got.size(), 1u) << "a synchronous command has answered when dispatch returns";
    EXPECT_EQ(answers.got[0], std::pair(std::this_thread::get_id(), std::string("false")));
  }
  EXPECT_TRUE(reg.dispatch("where_async", json{{"n", 2}}, app, reply));
  // The result only tells whether the name is known, so it is true here, and the rejection of -1
  // arrives through `reply`.
  EXPECT_TRUE(reg.dispatch("where_async", json{{"n", -1}}, app, reply)) << "bad arguments are found on the pool";
  std::unique_lock lock(answers.mutex);
  // Three answers are due: one synchronous and two from the pool. The predicate also covers
  // answers that came in before the wait began, whose notification would otherwise be missed.
  ASSERT_TRUE(answers.changed.wait_for(lock, std::chrono::seconds(10), [&] { return answers.got.size() == 3; }));
  std::set<std::string> texts;
  // Starts at 1 because entry 0 is the synchronous answer. The other two may arrive in either
  // order, so their texts are compared as a set.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(answers.got[i].first, std::this_thread::get_id());
    texts.insert(answers.got[i].second);
  }
  EXPECT_EQ(texts, (std::set<std::string>{
                       R"({"n":2,"onWorker":true})",
                       json("invalid args `n` for command `where_async`: invalid value: integer `-1`, expected u32").dump()}));
}

// A reply's shape shows the records inside its lists and optional members:
// a tree that holds itself ends at its first children, an optional list
// inside an optional record is seen, and so is each alternative a variant
// can hold.
struct Leaf {
  std::string text;
  std::optional<std::vector<int>> marks;
};
// The vector may hold the still incomplete Tree, but optional and variant need a complete Leaf,
// which is why Leaf is defined first.
struct Tree {
  std::string name;
  std::vector<Tree> children;
  std::optional<Leaf> leaf;
  std::variant<Leaf, int> either;
};
void to_json(json& j, const Leaf& l) { j = {{"text", l.text}, {"marks", l.marks ? json(*l.marks) : json(nullptr)}}; }
void to_json(json& j, const Tree& t) {
  // `children` starts as an explicit empty array, so a tree without children writes [] and not
  // null.
  j = {{"name", t.name}, {"children", json::array()}, {"leaf", t.leaf ? json(*t.leaf) : json(nullptr)}};
  for (const auto& child : t.children) j["children"].push_back(child);
  // The held alternative is written without a tag: an object for a Leaf, a bare number for an int.
  std::visit([&](const auto& held) { j["either"] = held; }, t.either);
}

TEST(ReplyShape, ListsAndOptionalMembersShowTheirRecords) {
  Registry reg;
  // Neither body is run; the shape comes from the return type and from samples of it.
  reg.add("tree", Mode::Sync, {}, [] { return Tree{}; });
  reg.add("forest", Mode::Sync, {}, [] { return std::optional<std::vector<Tree>>{}; });
  // `marks` appears as a plain array, not as nullable: a record's shape is read from a written
  // sample, in which optional members hold a value.
  const json leaf = {{"object", {{"text", "string"}, {"marks", {{"array", "number"}}}}}};
  // The variant has two alternatives, so the tree is sampled twice, and the differing shapes of
  // `either` are joined as "oneOf" in the order of the alternatives.
  const json either = {{"oneOf", {leaf, "number"}}};
  const json tree = {{"object", {{"name", "string"}, {"children", {{"array", "any"}}}, {"leaf", leaf}, {"either", either}}}};
  EXPECT_EQ(reg.find("tree")->reply_shape(), tree);
  // Here the optional and the list are the return type itself, so they are read from the type and
  // "nullable" does appear.
  EXPECT_EQ(reg.find("forest")->reply_shape(), (json{{"nullable", {{"array", tree}}}}));
}

// Writes its name to the log when shut down. The log is held by reference and must outlive the
// registry that owns the value.
struct Stoppable {
  explicit Stoppable(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void shutdown() { log.push_back(name); }
  std::vector<std::string>& log;
  std::string name;
};
// Managed state is looked up by type, so two separate types are needed to have two such values
// side by side.
struct First : Stoppable { using Stoppable::Stoppable; };
struct Second : Stoppable { using Stoppable::Stoppable; };

TEST(ManagedState, ShutdownRunsNewestFirstBeforeAnyValueGoes) {
  // Declared outside the block because shutdown() writes to it while the registry is being
  // destroyed at the closing brace.
  std::vector<std::string> log;
  {
    StateRegistry states;
    states.emplace<First>(log, "first");
    // A value with no shutdown() of its own, placed between the two that have one; it leaves no
    // entry in the log.
    states.emplace<SearchState>();
    states.emplace<Second>(log, "second");
    EXPECT_FALSE(states.emplace<First>(log, "again")) << "a second value is released, not shut down";
  }
  // Reverse order of registration. "again" is absent because the refused duplicate never became
  // managed state.
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

}  // namespace
}  // namespace lorvix::commands
