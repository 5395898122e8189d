// The writers of one library racing for a minute in one process: background
// scans, pushes with their duplicate check, creates through the REST server
// over loopback and through the MCP tools, and saves. Every call succeeds,
// no push finds a duplicate id, and afterwards the index holds exactly what
// a fresh scan of the same files makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app/base/net/http_agent.hpp"
#include "app/base/os/clock.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "app/http_api/server.hpp"
#include "app/http_api/tokens.hpp"
#include "app/index/index.hpp"
#include "app/library/question_cmds.hpp"
#include "app/mcp/test_library.hpp"
#include "app/mcp/tools.hpp"
#include "app/storage/library.hpp"
#include "app/sync_engine/commands.hpp"
#include "app/sync_engine/detect.hpp"
#include "app/sync_engine/push.hpp"

namespace lorvix::http_api::server {
namespace {

using namespace mcp_test;

std::chrono::seconds race_length() {
  const char* v = std::getenv("LORVIX_INDEX_RACE_SECONDS");
  return std::chrono::seconds(v && *v ? std::atoi(v) : 60);
}

// A question as the creates and saves take it (the current META version).
std::string source(std::string_view id, std::string_view subject, std::string_view body) {
  return fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: {}\n%%END-META\n\n"
                     "\\begin{{question}}\n{}\n\\end{{question}}\n",
                     id, subject, body);
}

// Every row the index holds that a scan derives from the files, in one order.
std::vector<std::string> index_rows(const fs::path& root) {
  auto idx = index::Index::open(root);
  EXPECT_TRUE(idx) << idx.error();
  if (!idx) return {};
  std::vector<std::string> out;
  for (std::string_view sql :
       {"SELECT 'q', qid, subject, qtype, kind, choice_arity, chapter, tags, src_file, body, search_meta "
        "FROM questions ORDER BY src_file, qid",
        "SELECT 'j', qid, subject, src_file, body_jieba FROM questions_jieba ORDER BY src_file, qid",
        "SELECT 'd', qid, src_file, raw, content_hash, content_flags FROM docs ORDER BY qid",
        "SELECT 'h', qid, scheme, value FROM docs_hashes ORDER BY qid, scheme",
        "SELECT 'f', path, hash, tombstoned FROM files ORDER BY path"}) {
    auto stmt = idx->conn().prepare_uncached(sql);
    EXPECT_TRUE(stmt);
    if (!stmt) return {};
    while (*stmt->step() == sqlite::Step::row) {
      std::string row;
      for (int c = 0; c < stmt->column_count(); ++c) row += stmt->column_text(c) + "\x1f";
      out.push_back(std::move(row));
    }
  }
  return out;
}

struct Race {
  TempDir dir;
  fs::path root = dir / "题库";
  std::atomic<bool> stop{false};
  std::mutex failures_mutex;
  std::vector<std::string> failures;  // guarded by failures_mutex
  std::atomic<int> rounds{0};

  void failed(std::string what) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
  // Runs `step` until the race ends; a step's failure is recorded.
  std::thread runner(std::string name, std::function<Result<void, std::string>(int)> step) {
    return std::thread([this, name = std::move(name), step = std::move(step)] {
      for (int n = 0; !stop.load(); ++n) {
        if (auto r = step(n); !r) failed(name + " " + std::to_string(n) + ": " + r.error());
        ++rounds;
      }
    });
  }
};

TEST(IndexWriters, RacingWritersLeaveTheIndexAFreshScanWouldMake) {
  Race race;
  const fs::path& root = race.root;
  fs::create_directories(root);
  auto made = library::create_library(root, "题库", "数学", "高中");
  ASSERT_TRUE(made) << made.error();
  for (int i = 0; i < 40; ++i) write_bytes(root / "items" / fmt::format("s{:03}.q", i) / "source.lrq",
                source(fmt::format("s{:03}", i), "数学", fmt::format("第 {} 题：求导。", i)));
  scan(root);

  // The REST server on loopback with a writing token.
  runtime::Runtime rt{4};
  auto store = tokens::TokenStore::open(config_dir());
  ASSERT_TRUE(store);
  const std::string token = *tokens::generate_token();
  ASSERT_TRUE(store->create("writer", tokens::token_digest(token), tokens::TokenScope::ReadWrite, os::now_rfc3339()));
  // A clock a second further on at every look: the limiter never holds the creates back.
  std::atomic<std::int64_t> clock_ns{0};
  const StartOptions options{.clock = [&] { return rate_limit::Nanos(clock_ns += 1'000'000'000); }};
  auto server = start(root, config_dir(), "127.0.0.1", std::nullopt, rt, options);
  ASSERT_TRUE(server) << server.error();
  const std::string create_url = "http://" + server->addr() + "/api/v1/libraries/%E9%A2%98%E5%BA%93/questions";

  // The sync service's fake, a library there and this device's sync database.
  cloud_sync::testing::SyncFake fake;
  fake.set_logging(false);
  const std::string sync_token = fake.issue_token("teacher");
  fake.seed_library("teacher", "lib-1", "题库");
  auto api = fake.client(sync_token);
  const cloud_sync::commands::SyncPaths paths{
      .app_data_dir = [&]() -> Result<fs::path> { return race.dir / "data"; },
      .app_config_dir = [&]() -> Result<fs::path> { return race.dir / "config"; },
      .stable_device_id = [](const fs::path&) -> Result<std::string> { return std::string("device-1"); }};
  auto sync_db = cloud_sync::commands::open_db(paths, *made->uuid);
  ASSERT_TRUE(sync_db) << sync_db.error().to_string();

  std::vector<std::thread> threads;
  threads.push_back(race.runner("scan", [&](int) -> Result<void, std::string> {
    auto r = scan_cmds::build_index(root);
    if (!r) return fail(r.error().message);
    return {};
  }));
  threads.push_back(race.runner("push", [&](int) -> Result<void, std::string> {
    if (auto r = cloud_sync::detect::ensure_no_duplicate_ids(root); !r) return fail(r.error().to_string());
    if (auto r = cloud_sync::push::push_library(api, "lib-1", "device-1", root, *sync_db); !r)
      return fail(r.error().to_string());
    return {};
  }));
  threads.push_back(race.runner("rest create", [&](int n) -> Result<void, std::string> {
    auto agent = http_agent::configured_agent(30, false);
    const std::string body =
        nlohmann::json{{"source", source(fmt::format("r{:05}", n), "物理", "REST 建的题。")}}.dump();
    auto reply = agent.call(http_agent::Request::post(create_url, body)
                                .set("Authorization", "Bearer " + token)
                                .set("Content-Type", "application/json"));
    if (!reply) return fail(reply.error().message);
    if (const auto status = reply->status(); status != 200)
      return fail(fmt::format("{} {}", status, std::move(*reply).into_string().value_or("")));
    return {};
  }));
  threads.push_back(race.runner("mcp create", [&](int n) -> Result<void, std::string> {
    const nlohmann::json args{{"source", source(fmt::format("m{:05}", n), "化学", "MCP 建的题。")}};
    auto r = mcp::tools::dispatch(root, "create_question", &args);
    if (!r || !*r) return fail(r ? r->error().text() : std::string("no such tool"));
    return {};
  }));
  threads.push_back(race.runner("save", [&](int n) -> Result<void, std::string> {
    const std::string id = fmt::format("s{:03}", n % 40);
    auto idx = index::Index::open(root);
    if (!idx) return fail(idx.error().message);
    auto saved =
        question_cmds::do_save_question(root, id, source(id, "数学", fmt::format("第 {} 次改写：求导。", n)), *idx);
    if (!saved) return fail(saved.error().text());
    return {};
  }));

  std::this_thread::sleep_for(race_length());
  race.stop = true;
  for (auto& t : threads) t.join();
  server->stop_and_join();
  for (const auto& f : race.failures) ADD_FAILURE() << f;
  EXPECT_GT(race.rounds.load(), 50);

  // A fresh scan of a copy of the files, beside the index the race left.
  const fs::path copy = race.dir / "copy" / "题库";
  fs::create_directories(copy.parent_path());
  fs::copy(root, copy, fs::copy_options::recursive);
  fs::remove_all(copy / ".index");
  scan(copy);
  const auto raced = index_rows(root);
  const auto fresh = index_rows(copy);
  EXPECT_GT(fresh.size(), 40u * 5);
  EXPECT_EQ(raced, fresh);
}

}  // namespace
}  // namespace lorvix::http_api::server
