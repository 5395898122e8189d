// The read commands through the command table: replies with their key order,
// the refusal without a loaded index, a poisoned lock, argument reading and
// the search duration record.
#include "app/index/search_cmds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/index/test_index.hpp"
#include "app/telemetry/test_support.hpp"

namespace lorvix::search_cmds {
namespace {

using commands::json;

// Each test gets a fresh fixture with its own library and state, so a dropped table or a poisoned
// lock does not leak into the next test.
struct SearchCommands : ::testing::Test {
  index::testing::TestIndex idx;
  // Must be declared before `app`, which is initialised from it.
  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  commands::Registry reg;

  void SetUp() override {
    commands::register_search_commands(reg);
    // The state starts without an index. Tests of the refusal rely on this, and the others call
    // load() first.
    states.emplace<SearchState>();
    // q1 carries a p value and a point but no attempts and no assessment date, so it counts as low
    // confidence and is absent from the trend. q2 has no statistics at all.
    idx.add({.qid = "q1", .chapter = "第一章", .tags = {"几何"}, .body = "三角函数的图像",
             .raw = "%%LORVIX-META v=0.1\n%% id: q1\n%% p_value: 0.5\n%% points: [函数]\n%%END-META\n"});
    idx.add({.qid = "q2", .subject = "物理", .body = "速度"});
  }
  // Opens a second Index on the folder of `idx` and puts it into the state without publishing it.
  // The next read finds the writer free and publishes it then. A failed ASSERT here leaves only
  // this helper, not the calling test.
  void load() {
    auto opened = index::Index::open(idx.root());
    ASSERT_TRUE(opened) << opened.error();
    auto guard = states.find<SearchState>()->index.lock();
    ASSERT_TRUE(guard);
    **guard = std::move(*opened);
  }
  // Folds success and failure into one string, so a test can compare either. The comparison is on
  // the dumped text, which makes key order part of what is checked.
  std::string reply(std::string_view name, json args) {
    auto r = reg.invoke(name, commands::Payload{std::move(args)}, app);
    if (!r) return "rejected: " + r.error().payload().dump();
    return r->dump();
  }
};

TEST_F(SearchCommands, Replies) {
  load();
  EXPECT_EQ(reply("search", {{"query", {{"query", "三角函数"}}}}), R"(["q1"])");
  // The request may also be an array. The match comes from q2's subject, since its body holds only
  // 速度.
  EXPECT_EQ(reply("search", {{"query", json::array({"物理"})}}), R"(["q2"])");
  // Unknown ids are skipped, and an id asked for twice is answered twice.
  EXPECT_EQ(reply("get_questions", {{"ids", {"q2", "zz", "q2"}}}),
            R"([{"qid":"q2","raw":"%META\nid: q2\n%END\n速度"},{"qid":"q2","raw":"%META\nid: q2\n%END\n速度"}])");
  EXPECT_EQ(reply("get_questions", {{"ids", json::array()}}), "[]");
  EXPECT_EQ(reply("subjects", json::object()), R"([{"name":"数学","count":1},{"name":"物理","count":1}])");
  EXPECT_EQ(reply("facets", {{"subject", "数学"}, {"excludeIds", json::array()}}),
            R"({"chapters":[{"path":"第一章","count":1}],"tags":[{"name":"几何","count":1}],"sources":[],)"
            R"("points":[],"counts":{"all":1,"unchaptered":0,"untagged":0,"trash":0}})");
  auto dist = reply("accuracy_distribution", {{"subject", "数学"}});
  EXPECT_TRUE(dist.starts_with(R"({"buckets":[{"lo":0.0,"hi":0.1,"count":0,"lowConfidence":0},)")) << dist;
  EXPECT_TRUE(dist.ends_with(R"(],"total":1,"withStats":1})")) << dist;
  // Empty because q1 has no `last_assessed`, and a trend point needs both a date and a p value.
  EXPECT_EQ(reply("knowledge_point_trend", {{"subject", "数学"}, {"chapter", nullptr}}), "[]");
  EXPECT_EQ(reply("knowledge_point_aggregation", {{"subject", "数学"}, {"chapter", "第一章"}}),
            R"([{"point":"函数","count":1,"withStats":1,"avgPValue":0.5,"lowConfidence":1,"lastAssessed":null}])");
  // q2 is left out because it has neither a p value nor a discrimination.
  EXPECT_EQ(reply("quality_matrix", json::object()),
            R"([{"id":"q1","pValue":0.5,"discrimination":null,"attempts":null}])");
}

TEST_F(SearchCommands, RefusalsAndErrors) {
  const std::string not_loaded = "题库尚未加载";
  // The arguments of each call are valid, so the refusal comes from the missing index and not from
  // argument reading. Optional ones such as `chapter` are omitted on purpose.
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"search", {{"query", json::object()}}},
           {"get_questions", {{"ids", json::array()}}},
           {"subjects", json::object()},
           {"facets", {{"excludeIds", json::array()}}},
           {"accuracy_distribution", {{"subject", "数学"}}},
           {"knowledge_point_trend", {{"subject", "数学"}}},
           {"knowledge_point_aggregation", {{"subject", "数学"}}},
           {"quality_matrix", json::object()}}) {
    auto r = reply(name, args);
    EXPECT_NE(r.find("E-CMD-IO"), std::string::npos) << name << ": " << r;
    EXPECT_NE(r.find(not_loaded), std::string::npos) << name << ": " << r;
  }
  // Arguments are refused before the body runs.
  EXPECT_TRUE(reply("search", json::object()).starts_with("rejected"));
  EXPECT_TRUE(reply("search", {{"query", {{"selKind", nullptr}}}}).starts_with("rejected"));
  EXPECT_NE(reply("search", {{"query", "x"}}).find("struct BrowseQuery"), std::string::npos);
  EXPECT_TRUE(reply("facets", json::object()).starts_with("rejected"));
  EXPECT_TRUE(reply("accuracy_distribution", {{"subject", 3}}).starts_with("rejected"));

  load();
  // The table is dropped through the fixture's own connection to the same database, so the index
  // still counts as loaded and the failure arises inside the query. This covers the path where
  // with_index converts the error of `op`.
  ASSERT_TRUE(idx.conn().exec("DROP TABLE docs"));
  auto broken = reply("get_questions", {{"ids", {"q1"}}});
  EXPECT_NE(broken.find("no such table: docs"), std::string::npos) << broken;
  EXPECT_NE(broken.find("E-CMD-IO"), std::string::npos) << broken;
}

TEST_F(SearchCommands, PoisonedLock) {
  auto& state = *states.find<SearchState>();
  try {
    auto guard = state.index.lock();
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock. No
    // index is loaded here either, but read_loaded tests for poison first, so the reply is
    // E-CMD-LOCK and not the refusal for a missing index.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = reply("subjects", json::object());
  EXPECT_NE(r.find("E-CMD-LOCK"), std::string::npos) << r;
  EXPECT_NE(r.find("题库锁已被污染：poisoned lock: another task failed inside"), std::string::npos) << r;
}

TEST_F(SearchCommands, SearchRecordsItsDurationAsADailySample) {
  auto& telemetry = telemetry_test::installed_telemetry();
  const auto now = telemetry.state->clock.wall_ms();
  // Taken before the searches, so that the last check sees only events captured after this point.
  const auto mark = telemetry_test::last_history_id(*telemetry.state);
  reply("search", {{"query", json::object()}});  // no index: still recorded
  load();
  reply("search", {{"query", json::object()}});
  auto samples = json::parse(telemetry_test::stored_samples(*telemetry.state, "search", now));
  // One sample comes from the refused search and one from the search that succeeded.
  ASSERT_EQ(samples.size(), 2u) << samples;
  for (const auto& ms : samples) EXPECT_TRUE(ms.is_number_unsigned()) << samples;
  // A sample is not an analytics event of its own.
  EXPECT_TRUE(telemetry_test::captured_since(*telemetry.state, mark).empty());
}

// Reads go through read connections: they answer while a writer holds the
// index (a save, a conflict command, a scan installing its index) and while a
// scan's batch holds the database's write lock, and they see what the writer
// committed once it has.
TEST_F(SearchCommands, ReadsAnswerWhileAWriterHoldsTheIndex) {
  load();
  // This read also publishes the index while the writer is free. Without it the readers would have
  // no view, and the reads below would wait for the lock this test holds.
  EXPECT_EQ(reply("search", {{"query", {{"query", "三角函数"}}}}), R"(["q1"])");

  auto& state = *states.find<SearchState>();
  std::future<std::vector<std::string>> answer;  // outlives the writer, which a failed read waits for
  // Declared after `answer` and so released before it. When an ASSERT returns early, a read stuck
  // on the lock can then finish, and the future's destructor, which waits for the task, does not
  // hang.
  auto writer = state.index.lock();
  ASSERT_TRUE(writer);
  auto scan_batch = sqlite::Connection::open((idx.root() / ".index/lib.db").string());
  ASSERT_TRUE(scan_batch);
  // BEGIN IMMEDIATE takes the database's write lock at once instead of at the first write, and the
  // delete stays uncommitted until the COMMIT below.
  ASSERT_TRUE(scan_batch->exec("BEGIN IMMEDIATE; DELETE FROM questions WHERE qid='q2'"));

  // The reads run on another thread so that the wait for them can be limited. A read that blocks
  // then fails the test instead of hanging it here.
  answer = std::async(std::launch::async, [&] {
    return std::vector{reply("search", {{"query", json::array({"物理"})}}), reply("subjects", json::object()),
                       reply("quality_matrix", json::object())};
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the read waited for the writer";
  EXPECT_EQ(answer.get(), (std::vector<std::string>{R"(["q2"])", R"([{"name":"数学","count":1},{"name":"物理","count":1}])",
                                                    R"([{"id":"q1","pValue":0.5,"discrimination":null,"attempts":null}])"}))
      << "the uncommitted delete is not seen";

  ASSERT_TRUE(scan_batch->exec("COMMIT"));
  EXPECT_EQ(reply("search", {{"query", json::array({"物理"})}}), "[]") << "committed work is seen at once";
  writer->unlock();
}

// A rebuild retires the read connections: readers wait for the new index and
// never read the files it deletes.
TEST_F(SearchCommands, ARebuiltIndexIsReadAfresh) {
  load();
  // Makes the readers open connections to the old index, so that there is something to retire.
  EXPECT_EQ(reply("subjects", json::object()), R"([{"name":"数学","count":1},{"name":"物理","count":1}])");
  auto& state = *states.find<SearchState>();
  {
    auto writer = state.index.lock();
    ASSERT_TRUE(writer);
    // Retiring comes before the writer is emptied. From here on the readers have no view and queue
    // on the lock, instead of using a connection to the index that is going away.
    state.readers.retire();
    (*writer)->reset();
    auto answer = std::async(std::launch::async, [&] { return reply("subjects", json::object()); });
    // A timeout is the passing result: the read must still be waiting while the lock is held.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "read during a rebuild";
    // Its single subject differs from those of the first index, so the final reply shows which
    // index was read.
    index::testing::TestIndex other;
    other.add({.qid = "z1", .subject = "化学", .body = "反应"});
    auto opened = index::Index::open(other.root());
    ASSERT_TRUE(opened) << opened.error();
    **writer = std::move(*opened);
    search_state::publish(state, *writer);
    // The waiting read gets the lock only now, so get() has to come after this line, or both
    // threads would wait for each other.
    writer->unlock();
    EXPECT_EQ(answer.get(), R"([{"name":"化学","count":1}])");
  }
}

}  // namespace
}  // namespace lorvix::search_cmds
