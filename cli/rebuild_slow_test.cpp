// A rebuild of a 10,000-question library while the window's commands and
// another process's `lorvix compose` and `lorvix search` keep coming: every
// one answers from the old index, none is told a question is missing or a
// disk failed, and what is saved or filed meanwhile is there after it.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include <fmt/format.h>

#include "app/command_table/all.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/scan_library.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library.hpp"
#include "bench/library_gen.hpp"
#include "cli/cli_test_fixture.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/window_thread_calls.hpp"

namespace lorvix::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;

// Generates a library, publishes its index, then runs rebuild_index on a second thread while the
// test's own thread goes round a table of calls until the rebuild is done. Each call reports its
// failure as a text, empty for success, so one loop can check them all. Both threads work on the
// same states_, while the two command-line rows start separate processes on the same folder. What
// the calls saved or created is looked up once the rebuild has replied.
constexpr int kQuestions = 10'000;

// Pads to five digits, so 42 becomes "q00042" and each number below 10,000 gives an id beginning
// with "q0", which the command-line search row looks for.
std::string qid(int n) { return fmt::format("q{:05}", n); }

// Every question is worth 5 points and totalScore is computed from the count, so the two agree:
// three picks give 15.
json exam_plan(const std::vector<int>& picked) {
  json items = json::array();
  for (int n : picked) items.push_back({{"qid", qid(n)}, {"score", 5}});
  return {{"name", "重建时组的卷"},   {"subject", "数学"}, {"totalScore", 5 * static_cast<int>(picked.size())},
          {"durationMin", 90},       {"variant", "student"}, {"allowMissing", false},
          {"layout", {{"paper", "a4"}, {"titlePreset", "standard"}, {"sealline", false}}},
          {"groups", json::array({{{"title", "一、解答题"}, {"items", items}}})}};
}

class RebuildBeside : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    lib_ = root_ / "work" / "lib";
    fs::create_directories(lib_);
    ASSERT_TRUE(library::create_library(lib_, "大库", "数学", "高中"));
    bench_library::Generator gen{bench_library::load_corpus(fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/segment/corpus.txt")};
    bench_library::generate(gen, lib_, kQuestions, bench_library::question_folder_path);
    // Commands invoked in this process read the environment directly, so these are set before the
    // states and commands below are created.
    home_.emplace("HOME", (root_ / "home").string());
    config_.emplace("XDG_CONFIG_HOME", (root_ / "xdg").string());
    data_.emplace("XDG_DATA_HOME", (root_ / "data").string());
    cli_config_.emplace("LORVIX_APP_CONFIG_DIR", (root_ / "appcfg").string());
    commands::manage_all_states(states_);
    test_support::manage_desktop_states(states_, root_ / "app");
    commands::register_all_commands(all_);
    auto scanned = scan_cmds::build_index(lib_);
    ASSERT_TRUE(scanned) << scanned.error();
    auto& search = *states_.find<SearchState>();
    // The lock is held from replacing the index through publish, which takes the guard as well, so
    // no other holder of the lock sees the new index unpublished.
    auto guard = search.index.lock_or_recover();
    *guard = std::move(scanned->index);
    search_state::publish(search, guard);
    // A library without a folder tree: the rebuild derives one from the
    // chapters while the folder commands below write it.
    fs::remove(lib_ / "folders.json");
    // For the compose row, whose process names this file and the library by paths relative to the
    // work folder.
    write_file(root_ / "work" / "plan.json", exam_plan({1, 5000, 9999}).dump());
  }


 public:
  // Public, with run and lib_, because the table's lambdas sit in the class TEST_F derives from
  // this one and hold a plain RebuildBeside&, through which that class may not reach protected
  // members.
  Result<json, commands::Failure> invoke(std::string_view name, json args) {
    return all_.invoke(name, commands::Payload{std::move(args)}, app_);
  }
  ProcessResult run(const std::vector<std::string>& args) const { return lorvix(args); }

  fs::path lib_;

 protected:
  // Optional because their values depend on root_ and are only filled in by SetUp.
  std::optional<ScopedEnv> home_, config_, data_, cli_config_;
  commands::StateRegistry states_;
  // Built from states_, so it must stay declared after it: members are initialized in the order of
  // declaration.
  commands::AppHandle app_{states_, nullptr};
  commands::Registry all_;
};

// Keeps the whole error payload, so a failed expectation shows what the command answered.
std::string failure_text(const Result<json, commands::Failure>& r) {
  return r ? std::string() : r.error().payload().dump();
}

// One row per kind of call that reads or writes the index while it is
// rebuilt; each must answer as it does without a rebuild.
struct During {
  const char* name;
  std::function<std::string(RebuildBeside& t, int round)> call;  // empty: as without a rebuild
};

TEST_F(RebuildBeside, EveryCallDuringARebuildAnswersFromTheOldIndexAndWhatItSavesStays) {
  // The lambdas capture this and saved by reference, so both are declared before the table. Only
  // the test's own thread touches them.
  std::vector<std::string> made_folders;
  bool saved = false;
  const std::vector<During> rows = {
      {"compose_exam",
       [](RebuildBeside& t, int round) {
         // The first pick cycles through 0 to 49 while 7777 stays: round 51 asks for q00001 and
         // q07777, 10 points in total.
         auto r = t.invoke("compose_exam", {{"libraryRoot", t.lib_.string()}, {"plan", exam_plan({round % 50, 7777})}});
         return failure_text(r);
       }},
      {"compose_handout",
       [](RebuildBeside& t, int round) {
         json plan = {{"documentKind", "handout"}, {"title", "复习"}, {"subject", "数学"}, {"answerDisplay", "hidden"},
                      {"blocks", json::array({{{"kind", "practice"}, {"qids", json::array({qid(round + 100)})}}})}};
         return failure_text(t.invoke("compose_handout", {{"libraryRoot", t.lib_.string()}, {"plan", plan}}));
       }},
      {"search",
       [](RebuildBeside& t, int) {
         auto r = t.invoke("search", {{"query", {{"query", "洛必达法则"}, {"limit", 20}}}});
         if (!r) return failure_text(r);
         // An empty answer is a failure too: a half-built index could answer without an error and
         // still find nothing.
         return r->empty() ? std::string("no question found") : std::string();
       }},
      {"get_questions",
       [](RebuildBeside& t, int round) {
         auto r = t.invoke("get_questions", {{"ids", json::array({qid(round + 300)})}});
         if (!r) return failure_text(r);
         // One id was asked for, so any other size means the question was not found as it should
         // be.
         return r->size() == 1 ? std::string() : "got " + r->dump();
       }},
      {"folder_create",
       [&made_folders](RebuildBeside& t, int round) {
         const std::string name = fmt::format("重建时建的夹-{}", round);
         auto r = t.invoke("folder_create", {{"library", t.lib_.string()}, {"name", name}});
         // Only folders the command reported as created are looked for at the end; the round
         // number keeps their names distinct.
         if (r) made_folders.push_back(name);
         return failure_text(r);
       }},
      {"save_question",
       [&saved](RebuildBeside& t, int) {
         // Once a save has succeeded, later rounds pass without sending one; after a failure the
         // next round tries again.
         if (saved) return std::string();
         // The generator gets this one sentence as its whole corpus, so the search after the
         // rebuild can recognize the edited question by it.
         std::string text = bench_library::Generator{{"重建时保存的改动，只此一处。"}}.question(42);
         // Saves write the current schema.
         text.replace(text.find("v=0.2"), 5, "v=0.1");
         auto r = t.invoke("save_question", {{"id", qid(42)}, {"content", text}, {"libPath", t.lib_.string()}});
         saved = r.has_value();
         return failure_text(r);
       }},
      {"lorvix compose (another process)",
       [](RebuildBeside& t, int) {
         auto r = t.run({"compose", "--lib", "lib", "--plan", "plan.json"});
         return r.status == 0 ? std::string() : r.err;
       }},
      {"lorvix search (another process)",
       [](RebuildBeside& t, int) {
         auto r = t.run({"search", "柯西不等式", "--lib", "lib", "--json"});
         if (r.status != 0) return r.err;
         return r.out.find("q0") == std::string::npos ? "no question found: " + r.out : std::string();
       }},
  };

  // The async policy matters: a deferred task would never become ready in the loop below, which
  // would then not end. The future's destructor also waits for the task, so a failed assertion
  // does not tear the fixture down under a running rebuild.
  auto rebuilt = std::async(std::launch::async, [&] { return invoke("rebuild_index", {{"libPath", lib_.string()}}); });
  auto& rebuilding = *states_.find<scan_library::RebuildInFlight>();
  // Waits until the rebuild has entered its key, or the first round could be answered before it
  // had begun.
  ASSERT_TRUE(test_support::wait_until([&] { return !rebuilding.keys.lock_or_recover()->empty(); },
                                       test_support::budget::kServerStart));
  std::map<std::string, int> answered;
  int round = 0;
  // The zero wait only polls. It is checked between rounds, so a round once begun sends every row
  // even if the rebuild ends midway.
  while (rebuilt.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    for (const auto& row : rows) {
      const std::string failure = row.call(*this, round);
      EXPECT_EQ(failure, "") << row.name << " in round " << round;
      ++answered[row.name];
    }
    ++round;
  }
  auto reply = rebuilt.get();
  ASSERT_TRUE(reply) << failure_text(reply);
  // Saving question 42 replaces an existing one, so the count stays at 10,000.
  EXPECT_EQ((*reply)["count"], kQuestions);
  // Guards against an empty pass: had the rebuild ended before the first poll, the loop would not
  // have run and operator[] would give 0 here.
  for (const auto& row : rows) EXPECT_GE(answered[row.name], 1) << row.name << " was never sent during the rebuild";

  // After it: the save is found, every folder made meanwhile is there.
  auto found = invoke("search", {{"query", {{"query", "重建时保存的改动"}}}});
  ASSERT_TRUE(found) << failure_text(found);
  // Exactly one hit: the saved text is found, and under no other question.
  EXPECT_EQ(*found, json::array({qid(42)}));
  auto tree = folders::read_folders(lib_);
  ASSERT_TRUE(tree);
  std::vector<std::string> names;
  for (const auto& node : tree->folders) names.push_back(node.name);
  // Checks only that the created folders are contained, since the tree may also hold those derived
  // from the chapters.
  for (const auto& made : made_folders)
    EXPECT_NE(std::find(names.begin(), names.end(), made), names.end()) << made << " was answered but not stored";
}

}  // namespace
}  // namespace lorvix::testing
