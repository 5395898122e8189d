// The REST server for real: 127.0.0.1, port 0, a scanned library whose
// folder name is Chinese, called with curl, the application's HTTP agent and
// a raw loopback client. Routes and their edge cases, the gate, both 413
// paths, the rows each answer leaves, and the server's lifecycle.
#include "app/http_api/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "app/base/net/http_agent.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/sqlite.hpp"
#include "app/http_api/log.hpp"
#include "app/http_api/tokens.hpp"
#include "app/interface_log/interface_log.hpp"
#include "app/mcp/loopback_client.hpp"
#include "app/mcp/test_library.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/run_process.hpp"

namespace lorvix::http_api::server {
namespace {

using namespace mcp_test;
using nlohmann::json;

constexpr std::string_view kLib = "%E9%A2%98%E5%BA%93";  // 题库

struct Fixture {
  TempDir dir;
  fs::path root = dir / "题库";
  runtime::Runtime rt{4};
  std::atomic<std::int64_t> clock_ns{1'000'000'000};
  StartOptions options{.head_timeout = std::chrono::milliseconds(300),
                       .clock = [this] { return rate_limit::Nanos(clock_ns.load()); }};
  std::string rw, ro;  // tokens
  std::int64_t rw_id = 0;

  Fixture() {
    fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root, fs::copy_options::recursive);
    scan(root);
    fs::remove(config_dir() / "rest-api-tokens.db");
    auto store = tokens::TokenStore::open(config_dir());
    rw = *tokens::generate_token();
    ro = *tokens::generate_token();
    rw_id = *store->create("writer", tokens::token_digest(rw), tokens::TokenScope::ReadWrite, os::now_rfc3339());
    (void)*store->create("reader", tokens::token_digest(ro), tokens::TokenScope::Read, os::now_rfc3339());
  }

  RestApiServerHandle start_server() {
    auto started = start(root, config_dir(), "127.0.0.1", std::nullopt, rt, options);
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
  }

  std::uint64_t rows() {
    auto log = log::HttpApiCallLog::open(root);
    return log ? log->count().value_or(0) : 0;
  }
  // Log writes are not awaited by the answers: wait for them to land.
  std::uint64_t rows_settled(std::uint64_t expected) {
    test_support::wait_until([&] { return rows() >= expected; }, test_support::budget::kServerStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return rows();
  }
};

struct Answer {
  int status = 0;
  std::string body;
};

Answer curl(const RestApiServerHandle& server, std::vector<std::string> args) {
  std::vector<std::string> all{"-sS", "-g", "--path-as-is", "-w", "\n%{http_code}"};
  for (auto& a : args) {
    if (a.starts_with('/')) a = "http://" + server.addr() + a;
    all.push_back(std::move(a));
  }
  auto run = testing::run_process("/usr/bin/curl", all, {}, fs::current_path());
  const auto cut = run.out.rfind('\n');
  if (cut == std::string::npos) {
    ADD_FAILURE() << "curl: " << run.status << " " << run.err;
    return {};
  }
  const int status = std::stoi(run.out.substr(cut + 1));
  if (status == 0) ADD_FAILURE() << "curl: " << run.err;
  return Answer{status, run.out.substr(0, cut)};
}

std::string error_body(std::string_view code, std::string_view message) {
  return nlohmann::ordered_json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

TEST(RestServer, RoutesAnswerAsTheirToolsAndEveryOutcomeMaps) {
  Fixture f;
  auto server = f.start_server();
  const std::string lib = "/api/v1/libraries/" + std::string(kLib);
  const std::string rw = bearer(f.rw), ro = bearer(f.ro);
  const std::string new_question = json{{"source",
                                          "%%LORVIX-META v=0.1\n%% id: q-new\n%% type: 解答题\n%% subject: 数学\n"
                                          "%%END-META\n\n\\begin{question}\n2+2=?\n\\end{question}\n"}}
                                         .dump();
  const std::string bad_question = json{{"source", "\\begin{question}\n\\end{question}\n"}}.dump();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;  // exact when not empty
    std::string contains = {};
  } cases[] = {
      // Unknown routes: an empty 404 before any token check.
      {{"/api/nothing"}, 404, ""},
      {{"/API/v1/libraries", "-H", rw}, 404, ""},
      {{"/api//v1/libraries", "-H", rw}, 404, ""},
      {{"-X", "PUT", "/api/v1/libraries", "-H", rw}, 404, ""},
      {{"-X", "POST", "/api/v1/libraries", "-H", rw}, 404, ""},
      {{lib + "/search", "-H", rw}, 404, ""},
      // The header and the token.
      {{"/api/v1/libraries"}, 401, error_body("E-CMD-IFACE-AUTH", "缺少 Authorization: Bearer <token> 头")},
      {{"/api/v1/libraries", "-H", "Authorization: bearer " + f.rw}, 401,
       error_body("E-CMD-IFACE-AUTH", "缺少 Authorization: Bearer <token> 头")},
      {{"/api/v1/libraries", "-H", "Authorization: Bearer " + f.rw + "é"}, 401,
       error_body("E-CMD-IFACE-AUTH", "缺少 Authorization: Bearer <token> 头")},
      {{"/api/v1/libraries", "-H", "Authorization: Bearer x"}, 401,
       error_body("E-CMD-IFACE-AUTH", "token 不匹配或已吊销")},
      // The routes.
      {{"/api/v1/libraries/", "-H", ro}, 200, "", "\"meta\""},
      {{"//api/v1/libraries", "-H", ro}, 200, "", "\"error\":null"},
      {{lib + "/questions/chn-idiom-001", "-H", ro}, 200, "", "\"qid\":\"chn-idiom-001\""},
      {{lib + "/questions?type=%E5%88%A4%E6%96%AD%E9%A2%98&limit=5&q=x", "-H", ro}, 200, "", "type: 判断题"},
      {{"/api/v1/libraries/%E9%A2%98%E5%BA%93x/questions", "-H", ro}, 404,
       error_body("E-CMD-IFACE-NOT_FOUND", "库不存在")},
      {{lib + "/questions/nope", "-H", ro}, 404, "", "\"code\":\"E-CMD-IFACE-DISPATCH\""},
      {{"-X", "POST", lib + "/search", "-H", ro}, 400, "", "E-MCP-ARGS"},
      {{"-X", "POST", lib + "/search", "-H", ro, "--data-binary", "[]"}, 400, "", "E-MCP-ARGS"},
      {{"-X", "POST", lib + "/search", "-H", ro, "--data-binary", "{"}, 400, "",
       "\"code\":\"E-CMD-IFACE-BAD_REQUEST\",\"message\":\"请求体不是合法 JSON："},
      {{"-X", "POST", lib + "/search", "-H", ro, "--data-binary", R"({"query":"成语"})"}, 200, "", "chn-idiom"},
      {{"-X", "POST", lib + "/lint", "-H", ro, "--data-binary", R"({"source":"x"})"}, 200, "", "["},
      {{"-X", "POST", lib + "/questions", "-H", ro, "--data-binary", new_question}, 403,
       error_body("E-CMD-IFACE-SCOPE", "token scope 不足，该端点需要 read_write")},
      {{"-X", "POST", lib + "/questions", "-H", rw, "--data-binary", new_question}, 200, "", "\"qid\":\"q-new\""},
      {{"-X", "POST", lib + "/questions", "-H", rw, "--data-binary", new_question}, 422, "", "已存在于题库"},
      {{"-X", "POST", lib + "/questions", "-H", rw, "--data-binary", bad_question}, 422, "",
       "\"code\":\"E-CMD-IFACE-LINT_FAILED\""},
  };
  std::uint64_t logged = 0;
  for (auto& c : cases) {
    const auto shown = json(c.args).dump();
    const Answer a = curl(server, c.args);
    EXPECT_EQ(a.status, c.status) << shown << " " << a.body;
    if (c.contains.empty()) {
      EXPECT_EQ(a.body, c.body) << shown;
    } else {
      EXPECT_NE(a.body.find(c.contains), std::string::npos) << shown << " " << a.body;
    }
    if (!(c.status == 404 && c.body.empty() && c.contains.empty())) ++logged;
  }
  EXPECT_TRUE(fs::exists(f.root / "items/q-new.q/source.lrq"));

  // One row per answer but the unknown routes, with the token's name.
  EXPECT_EQ(f.rows_settled(logged), logged);
  auto conn = sqlite::Connection::open((f.root / ".index/http-api-call-log.db").string());
  auto names = conn->prepare(
      "SELECT group_concat(DISTINCT token_name) FROM (SELECT token_name FROM http_api_call_log ORDER BY token_name)");
  ASSERT_TRUE(names && *names->step() == sqlite::Step::row);
  EXPECT_EQ(names->column_text(0), "reader,unknown,writer");
  auto forbidden = conn->prepare("SELECT token_name, method, path FROM http_api_call_log WHERE status = 403");
  ASSERT_TRUE(forbidden && *forbidden->step() == sqlite::Step::row);
  EXPECT_EQ(forbidden->column_text(0), "reader");
  EXPECT_EQ(forbidden->column_text(1), "POST");
  EXPECT_EQ(forbidden->column_text(2), "/api/v1/libraries/" + std::string(kLib) + "/questions");
  auto audit = interface_log::InterfaceLog::open(f.root)->recent(100);
  EXPECT_EQ(audit->size(), logged);
  EXPECT_EQ(audit->back().source, "http_api");

  // The use is stamped; a revoked token stops working at the next request.
  auto store = tokens::TokenStore::open(config_dir());
  auto listed = store->list();
  for (const auto& t : *listed) EXPECT_TRUE(t.last_used_at) << t.name;
  ASSERT_TRUE(store->revoke(f.rw_id, os::now_rfc3339()));
  EXPECT_EQ(curl(server, {"/api/v1/libraries", "-H", rw}).body, error_body("E-CMD-IFACE-AUTH", "token 不匹配或已吊销"));
}

TEST(RestServer, BodiesOverTheLimitAnswer413BothWays) {
  Fixture f;
  auto server = f.start_server();
  const std::string search = "/api/v1/libraries/" + std::string(kLib) + "/search";

  // Announced: refused before a byte of the body is read, message without code.
  Conn announced(server.port());
  announced.send("POST " + search + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + f.ro +
                 "\r\nContent-Length: 4194305\r\n\r\n");
  auto reply = announced.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, error_body("E-CMD-IFACE-PAYLOAD_TOO_LARGE", "请求体超过大小上限（4194304 字节）"));
  // The same announcement without a token is a 401: the gate comes first.
  Conn anonymous(server.port());
  anonymous.send("POST " + search + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n");
  EXPECT_EQ(anonymous.read()->status, 401);

  // Chunked: the body grows past the limit while it is read. (curl would
  // wait a second for a "100 Continue" first, longer than this test's head
  // time-out.)
  const fs::path big = f.dir / "big.json";
  write_bytes(big, std::string(4194305, ' '));
  const Answer a = curl(server, {"-X", "POST", search, "-H", bearer(f.ro), "-H", "Transfer-Encoding: chunked", "-H", "Expect:",
                                 "--data-binary", "@" + big.string()});
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, error_body("E-CMD-IFACE-PAYLOAD_TOO_LARGE",
                               "E-CMD-IFACE-PAYLOAD_TOO_LARGE：请求体超过大小上限（4194304 字节）"));
  // A body of exactly the limit is read (and is not JSON).
  write_bytes(big, std::string(4194304, ' '));
  EXPECT_EQ(curl(server, {"-X", "POST", search, "-H", bearer(f.ro), "-H", "Expect:", "--data-binary", "@" + big.string()}).status, 400);
}

TEST(RestServer, ThrottleAndLimiterCountPerAddressOnTheirClock) {
  Fixture f;
  f.options.head_timeout = kHeadTimeout;  // the connection waits idle for the log rows
  auto server = f.start_server();
  Conn c(server.port());
  auto get = [&](std::string_view path, bool with_token) {
    c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" +
           (with_token ? "Authorization: Bearer " + f.ro + "\r\n" : std::string()) + "\r\n");
    return c.read();
  };
  // The clock stands still: 100 authenticated requests pass, the next is limited.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(get("/api/v1/libraries", true)->status, 200) << i;
  auto limited = get("/api/v1/libraries", true);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->header("retry-after"), "1");
  EXPECT_EQ(limited->body, error_body("E-CMD-IFACE-RATE", "请求超过限流阈值，请稍后重试"));
  EXPECT_EQ(f.rows_settled(101), 101u);

  // The throttle counted those 101 too; unknown routes fill the window to 500.
  for (int i = 101; i < 500; ++i) ASSERT_EQ(get("/nowhere", false)->status, 404) << i;
  auto throttled = get("/api/v1/libraries", true);
  EXPECT_EQ(throttled->status, 429);
  EXPECT_EQ(throttled->header("retry-after"), "1");
  EXPECT_EQ(f.rows_settled(101), 101u);  // neither unknown routes nor the throttle log

  // A second later a new window opens and the limiter has refilled.
  f.clock_ns += 1'000'000'000;
  EXPECT_EQ(get("/api/v1/libraries", true)->status, 200);
  // One request every 10 ms is sustained.
  for (int i = 0; i < 150; ++i) {
    f.clock_ns += 10'000'000;
    ASSERT_EQ(get("/api/v1/libraries", true)->status, 200) << i;
  }
}

TEST(RestServer, StopsPromptlyAndFreesThePort) {
  Fixture f;
  auto server = f.start_server();
  const std::uint16_t port = server.port();
  auto again = start(f.root, config_dir(), "127.0.0.1", port, f.rt, f.options);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with(fmt::format("绑定 127.0.0.1:{} 失败：", port))) << again.error();

  // A silent connection is closed after the head time-out.
  Conn silent(port);
  EXPECT_TRUE(silent.closed_within(std::chrono::seconds(5)));
  // An idle keep-alive connection ends with the server.
  Conn idle(port);
  idle.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.read()->status, 404);
  server.stop_and_join();
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(2)));
  EXPECT_FALSE(Conn(port).connected());

  // Dropping a handle stops the server without waiting for it.
  std::optional<RestApiServerHandle> dropped = f.start_server();
  const std::uint16_t dropped_port = dropped->port();
  const auto before = std::chrono::steady_clock::now();
  dropped.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_TRUE(test_support::wait_until([&] { return !Conn(dropped_port).connected(); },
                                       test_support::budget::kServerStart));
}

// 1,100 idle connections once took every descriptor of the process; now at
// most 128 are open, and a newcomer is served by closing the longest idle.
TEST(RestServer, AtMost128ConnectionsAndANewcomerClosesTheLongestIdle) {
  Fixture f;
  f.options.head_timeout = std::chrono::seconds(30);
  auto server = f.start_server();
  const auto port = server.port();
  std::vector<std::unique_ptr<Conn>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::make_unique<Conn>(port));
    held.back()->send("GET /nowhere HTTP/1.1\r\n");  // half a head: busy, not idle
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Conn newcomer(port);
  newcomer.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(newcomer.read(std::chrono::milliseconds(300))) << "the 129th waits while none is idle";
  held.front()->send("Host: x\r\n\r\n");
  ASSERT_EQ(held.front()->read()->status, 404);
  EXPECT_TRUE(held.front()->closed_within(std::chrono::seconds(2))) << "idle now, it made room";
  auto served = newcomer.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 404);
  EXPECT_FALSE(held.back()->closed_within(std::chrono::milliseconds(100)));
}

// The server keeps its index and token store connections between requests;
// each request still sees what another process committed before it, and an
// index or token store deleted and made again is read anew, not the old
// unlinked file.
TEST(RestServer, HeldConnectionsSeeOtherProcessesWritesAndReplacedFiles) {
  Fixture f;
  auto server = f.start_server();
  const std::string question = "/api/v1/libraries/" + std::string(kLib) + "/questions/chn-idiom-001";
  const fs::path lib_db = f.root / ".index" / "lib.db", tokens_db = config_dir() / "rest-api-tokens.db";
  auto sql = [](const fs::path& db, const std::string& statement) {
    auto run = testing::run_process("/usr/bin/sqlite3", {"-cmd", ".timeout 5000", db.string(), statement}, {},
                                    fs::current_path());
    ASSERT_EQ(run.status, 0) << run.err;
  };
  auto get = [&](const std::string& token) { return curl(server, {question, "-H", bearer(token)}); };

  const Answer first = get(f.ro);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body.find("%edited elsewhere"), std::string::npos);

  sql(lib_db, "UPDATE docs SET raw = raw || '%edited elsewhere' WHERE qid = 'chn-idiom-001'");
  EXPECT_NE(get(f.ro).body.find("%edited elsewhere"), std::string::npos);

  sql(tokens_db, "UPDATE rest_api_tokens SET revoked_at = '2026-01-01T00:00:00Z' WHERE name = 'reader'");
  EXPECT_EQ(get(f.ro).status, 401);
  const std::string later = *tokens::generate_token();
  sql(tokens_db, "INSERT INTO rest_api_tokens (name, token_hash, scope, created_at) VALUES ('later', '" +
                     tokens::token_digest(later) + "', 'read', '2026-01-01T00:00:00Z')");
  EXPECT_EQ(get(later).status, 200);

  // A rebuild deletes the index files and scans again: the edit is gone.
  for (const char* name : {"lib.db", "lib.db-wal", "lib.db-shm"}) fs::remove(f.root / ".index" / name);
  scan(f.root);
  const Answer rebuilt = get(later);
  EXPECT_EQ(rebuilt.status, 200);
  EXPECT_EQ(rebuilt.body, first.body);

  // A new token store in place of the old one knows only its own tokens.
  tokens::flush_last_uses(config_dir());
  fs::remove(tokens_db);
  const std::string fresh = *tokens::generate_token();
  {
    auto store = tokens::TokenStore::open(config_dir());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->create("fresh", tokens::token_digest(fresh), tokens::TokenScope::Read, os::now_rfc3339()));
  }
  EXPECT_EQ(get(later).status, 401);
  EXPECT_EQ(get(fresh).status, 200);
  server.stop_and_join();
}

// Tokens answered from memory: whoever changes the store, and however, the
// next request sees the change.
TEST(RestServer, AKnownTokenIsRefusedOnceItsStoreChanges) {
  Fixture f;
  auto server = f.start_server();
  const std::string question = "/api/v1/libraries/" + std::string(kLib) + "/questions/chn-idiom-001";
  const fs::path db = config_dir() / "rest-api-tokens.db";
  auto sql = [](const fs::path& file, const std::string& statement) {
    auto run = testing::run_process("/usr/bin/sqlite3", {"-cmd", ".timeout 5000", file.string(), statement}, {},
                                    fs::current_path());
    ASSERT_EQ(run.status, 0) << run.err;
  };
  // Another file put in the store's place whose header carries the old
  // file's change counter: only the file's identity tells them apart.
  auto replace_keeping_counter = [&](const std::string& statement) {
    tokens::flush_last_uses(config_dir());
    const fs::path copy = db.string() + ".new";
    fs::copy_file(db, copy, fs::copy_options::overwrite_existing);
    sql(copy, statement);
    std::string counter(4, '\0');
    {
      std::ifstream in(db, std::ios::binary);
      in.seekg(24);
      in.read(counter.data(), 4);
    }
    {
      std::fstream out(copy, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(24);
      out.write(counter.data(), 4);
    }
    fs::rename(copy, db);
  };
  auto revoke = [](const std::string& name) {
    return "UPDATE rest_api_tokens SET revoked_at = '2026-01-01T00:00:00Z' WHERE name = '" + name + "'";
  };

  struct Case {
    const char* name;
    std::function<void()> before;  // before the token is remembered
    std::function<void(const std::string& name)> change;
    int status;
  } cases[] = {
      {"revoked", [] {}, [&](const std::string& n) { sql(db, revoke(n)); }, 401},
      {"scope_edited", [] {},
       [&](const std::string& n) { sql(db, "UPDATE rest_api_tokens SET scope = 'admin' WHERE name = '" + n + "'"); },
       401},
      {"replaced", [] {}, [&](const std::string& n) { replace_keeping_counter(revoke(n)); }, 401},
      // Commits to the write-ahead log leave the header as it was.
      {"revoked_in_wal", [&] { sql(db, "PRAGMA journal_mode=WAL"); },
       [&](const std::string& n) { sql(db, revoke(n)); }, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = *tokens::generate_token();
    {
      auto store = tokens::TokenStore::open(config_dir());
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->create(c.name, tokens::token_digest(token), tokens::TokenScope::Read, os::now_rfc3339()));
    }
    c.before();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(curl(server, {question, "-H", bearer(token)}).status, 200);
    c.change(c.name);
    const Answer after = curl(server, {question, "-H", bearer(token)});
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.body, error_body("E-CMD-IFACE-AUTH", "token 不匹配或已吊销"));
  }
  server.stop_and_join();
}

// A known token needs no look-up: it is answered while another connection
// holds the store. (The use stamps are written at most once a second, so
// the second use below leaves the store as the first one's stamp left it.)
TEST(RestServer, AKnownTokenIsAnsweredWhileTheStoreIsLocked) {
  Fixture f;
  auto server = f.start_server();
  const std::string request = "GET /api/v1/libraries/" + std::string(kLib) +
                              "/questions/chn-idiom-001 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + f.ro +
                              "\r\n\r\n";
  auto get = [&] {
    Conn c(server.port());
    c.send(request);
    auto reply = c.read(test_support::budget::kServerStart);
    return reply ? reply->status : 0;
  };
  ASSERT_EQ(get(), 200);
  tokens::flush_last_uses(config_dir());
  ASSERT_EQ(get(), 200);  // looked up after the stamp's commit, and remembered
  tokens::flush_last_uses(config_dir());

  auto holder = sqlite::Connection::open((config_dir() / "rest-api-tokens.db").string());
  ASSERT_TRUE(holder && holder->exec("BEGIN EXCLUSIVE"));
  EXPECT_EQ(get(), 200);
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  server.stop_and_join();
}

TEST(RestServer, ALibraryWhoseIndexFolderCannotBeMadeStillAnswers) {
  Fixture f;
  const fs::path plain = f.dir / "plain";
  write_bytes(plain / ".index", "");  // a file where the folder should be
  auto started = start(plain, config_dir(), "127.0.0.1", std::nullopt, f.rt, f.options);
  ASSERT_TRUE(started) << started.error();
  auto agent = http_agent::configured_agent(10, false);
  auto reply = agent.call(http_agent::Request::get("http://" + started->addr() + "/api/v1/libraries")
                              .set("Authorization", "Bearer " + f.rw));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status(), 200);
  auto body = std::move(*reply).into_json();
  ASSERT_TRUE(body && body->is_array() && body->size() == 1u);
  EXPECT_FALSE((*body)[0]["error"].is_null());  // no marker: the tool says so
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::is_regular_file(plain / ".index"));
}

TEST(RestServer, AnIpv6BindFormsItsAddressWithBrackets) {
  Fixture f;
  auto started = start(f.root, config_dir(), "::1", std::nullopt, f.rt, f.options);
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error();
  EXPECT_EQ(started->addr(), fmt::format("[::1]:{}", started->port()));
  const Answer a = curl(*started, {"-g", "http://" + started->addr() + "/api/v1/libraries", "-H", bearer(f.ro)});
  EXPECT_EQ(a.status, 200) << a.body;
}

}  // namespace
}  // namespace lorvix::http_api::server
