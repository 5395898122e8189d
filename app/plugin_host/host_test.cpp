// The guarded operations on real files: a library in a scratch folder with
// its index, the plugin's own store and log under a temporary plugins root,
// and a loopback server reached through a routed address.
#include "app/plugin_host/host.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/compression_bomb.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/library/plugin_library.hpp"
#include "app/plugin_host/kv.hpp"
#include "app/storage/library_folder.hpp"
#include "app/storage/save.hpp"
#include "tests/support/peak_memory.hpp"

namespace lorvix::plugin::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The four permissions the operations ask for between them; logging asks for none.
const std::vector<std::string> kAll = {"question.read", "question.write", "kv.readwrite", "net.fetch"};

// Gives each test an empty plugins root and a clock that moves only when the test moves it, so
// budget tests need no waiting.
class PluginHost : public storage_test::LibraryFolder {
 protected:
  void SetUp() override {
    LibraryFolder::SetUp();
    // Only the path is set. The folder is left missing so that a test can see whether an operation
    // made it.
    plugins = dir.path() / "plugins";
  }

  // The clock holds its own reference to the shared instant, so advancing it affects contexts
  // already made. No store gate is set, so the plugin's files count as open throughout.
  HostContext context(std::vector<std::string> permissions = kAll) {
    return HostContext::for_plugin(plugins, "p", root, std::move(permissions),
                                   Services{plugin_library::index_opener(), [now = now] { return now->load(); }});
  }
  // Question files written by a test are found through the index, so this has to run after they
  // are added and before they are read or searched.
  void scan() {
    auto built = scan_cmds::build_index(root);
    ASSERT_TRUE(built) << built.error();
  }
  fs::path file(std::string_view name) const { return plugins / "p" / name; }
  // A file of exactly `size` bytes (sparse past its content).
  static void sized(const fs::path& p, std::uintmax_t size) {
    // Reaches a size limit without writing megabytes: growing a file this way fills it with zeros.
    fs::resize_file(p, size);
    ASSERT_EQ(fs::file_size(p), size);
  }

  fs::path plugins;
  // Starting at 1000 s and not at 0 matters: a context whose budget was never started would keep a
  // start of 0 and be refused at once.
  std::shared_ptr<std::atomic<std::chrono::nanoseconds>> now =
      std::make_shared<std::atomic<std::chrono::nanoseconds>>(1000s);
};

TEST_F(PluginHost, EachOperationNeedsItsPermissionAndLeavesNothingWithoutIt) {
  const HostContext none = context({});
  struct Case {
    std::function<Result<void, Error>()> run;
    const char* text;
  };
  // Drops the answer and keeps the error, so that operations with and without a text answer fit
  // the same table.
  auto done = [](auto r) -> Result<void, Error> {
    if (!r) return fail(r.error());
    return {};
  };
  const Case cases[] = {
      {[&] { return done(kv_get_checked(none, "k")); }, "E-PLUGIN-PERM-DENIED: kv_get 需要 kv.readwrite 权限"},
      {[&] { return done(kv_set_checked(none, "k", "v")); }, "E-PLUGIN-PERM-DENIED: kv_set 需要 kv.readwrite 权限"},
      {[&] { return done(question_get_checked(none, "q")); },
       "E-PLUGIN-PERM-DENIED: question_get 需要 question.read 权限"},
      {[&] { return done(question_search_checked(none, R"({"query":"x"})")); },
       "E-PLUGIN-PERM-DENIED: question_search 需要 question.read 权限"},
      {[&] { return done(question_save_checked(none, "q", "x")); },
       "E-PLUGIN-PERM-DENIED: question_save 需要 question.write 权限"},
      {[&] { return done(net_fetch_checked(none, "https://example.com/")); },
       "E-PLUGIN-PERM-DENIED: net_fetch 需要 net.fetch 权限"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // Opening the store would have created the folder, so its absence shows that the refusal came
  // first. This has to precede the log call below, which does create it.
  EXPECT_FALSE(fs::exists(plugins));  // no store, no folder
  EXPECT_TRUE(host_log(none, "info", "needs no permission"));
}

// The clock goes to 29 s, 30 s and 31.2 s after the start. The first two are within the budget,
// the bound included, and the third is past it.
TEST_F(PluginHost, ABudgetSpentRefusesEveryFurtherHostCall) {
  const HostContext ctx = context();
  *now = now->load() + 29s;
  EXPECT_TRUE(kv_set_checked(ctx, "k", "at 29 s"));
  *now = now->load() + 1s;  // exactly 30 s still passes
  EXPECT_TRUE(kv_get_checked(ctx, "k"));
  *now = now->load() + 1200ms;
  const std::string spent =
      "E-PLUGIN-TIMEOUT: 本次插件调用累计 host function 耗时 31.2s 超出预算 30s，拒绝继续发起新的 host function 调用";
  EXPECT_EQ(kv_set_checked(ctx, "k", "late").error(), spent);
  // Logging needs no permission but is still subject to the budget.
  EXPECT_EQ(host_log(ctx, "info", "late").error(), spent);
  EXPECT_EQ(net_fetch_checked(ctx, "https://example.com/").error(), spent);
  // The folder exists since the first write, so the missing log shows that the late call stopped
  // before opening it.
  EXPECT_FALSE(fs::exists(file("plugin.log")));
  // A copy shares the budget; the chain restarts it before each call.
  const HostContext copy = ctx;
  // Restarting through the copy must revive the original context, since both point to one budget.
  copy.restart_budget();
  // The value is still the one from 29 s, so the late write left no trace.
  EXPECT_EQ(kv_get_checked(ctx, "k").value(), R"({"value":"at 29 s"})");
}

TEST_F(PluginHost, KeyValueStoreKeepsTextsWithinItsLimits) {
  const HostContext ctx = context();
  EXPECT_EQ(kv_get_checked(ctx, "never").value(), R"({"value":null})");
  EXPECT_TRUE(fs::exists(file("kv.sqlite")));  // a read creates the store
  ASSERT_TRUE(kv_set_checked(ctx, "键", "值 1"));
  // The second write must replace the first, not fail on the existing key.
  ASSERT_TRUE(kv_set_checked(ctx, "键", "值 2"));
  EXPECT_EQ(kv_get_checked(ctx, "键").value(), R"({"value":"值 2"})");

  // The limit itself is allowed; one byte more is refused, and the value stored here stays.
  EXPECT_TRUE(kv_set_checked(ctx, "big", std::string(kMaxKvValue, 'x')));
  EXPECT_EQ(kv_set_checked(ctx, "big", std::string(kMaxKvValue + 1, 'x')).error(),
            "E-PLUGIN-KV: kv_set 的 value 体积 1048577 字节超出单值上限 1048576 字节");

  // Key and value count against the quota before they are written.
  const std::string huge_key(31 << 20, 'k');
  // 31 << 20 is 32505856 bytes, more than the whole store may hold. The answer names the key limit
  // because that check comes before the quota.
  EXPECT_EQ(kv_set_checked(ctx, huge_key, "v").error(),
            "E-PLUGIN-KV: kv_set 的 key 体积 32505856 字节超出单键上限 65536 字节");
  EXPECT_EQ(kv_set_checked(ctx, std::string(kMaxKvKey + 1, 'k'), "v").error(),
            "E-PLUGIN-KV: kv_set 的 key 体积 65537 字节超出单键上限 65536 字节");
  EXPECT_TRUE(kv_set_checked(ctx, std::string(kMaxKvKey, 'k'), "v"));
  // The accepted pairs come to little over 1 MiB, so a file below 4 MiB shows that the huge key
  // was not written.
  EXPECT_LT(fs::file_size(file("kv.sqlite")), 4u << 20);
  // Leaves room for exactly 13 bytes. "k" with "past the limit" is 1 + 14 = 15 and is refused; "k"
  // with "at the limit" is 1 + 12 = 13 and just fits.
  sized(file("kv.sqlite"), kMaxKvFile - 13);
  EXPECT_EQ(kv_set_checked(ctx, "k", "past the limit").error(),
            "E-PLUGIN-KV: 写入 15 字节后 kv.sqlite 将超出上限 20971520 字节，拒绝写入");
  EXPECT_TRUE(kv_set_checked(ctx, "k", "at the limit"));  // 13 bytes
  // Set anew because the write in between may have changed the size. One byte over the quota, the
  // other message appears, whatever the size of the new pair.
  sized(file("kv.sqlite"), kMaxKvFile + 1);
  EXPECT_EQ(kv_set_checked(ctx, "k", "past it").error(),
            "E-PLUGIN-KV: kv.sqlite 体积已达上限 20971520 字节，拒绝继续写入新数据");
  // The quota holds back writes only; a store above it can still be read.
  EXPECT_EQ(kv_get_checked(ctx, "k").value(), R"({"value":"at the limit"})");

  auto db = kv::open(file("kv.sqlite"));
  ASSERT_TRUE(db);
  auto count = db->prepare("SELECT count(*) FROM kv");
  ASSERT_TRUE(count && count->step());
  // The four keys are "键", "big", the one of 65536 bytes and "k". Overwrites, refused writes and
  // the read of "never" added no row.
  EXPECT_EQ(count->column_int64(0), 4);
}

TEST_F(PluginHost, LogCutsLongMessagesAndRotatesAtFiveMebibytes) {
  const HostContext ctx = context();
  std::string message = std::string(4095, 'a') + "题";  // the 3-byte character straddles 4096
  // Filled up to 5000 bytes, the number the cut mark has to report.
  message += std::string(5000 - message.size(), 'b');
  ASSERT_TRUE(host_log(ctx, "WARN", message));
  const std::string line = storage_test::read_bytes(file("plugin.log"));
  EXPECT_EQ(line.front(), '[');
  // The bracket and 23 characters of the time take up 0 to 23, so the "Z" is at 24 and the message
  // begins at 34.
  EXPECT_EQ(line.substr(24, 10), "Z] [WARN] ");  // "[2026-01-01T00:00:00.000Z] [WARN] "
  // The cut at 4096 would split the character, so it is dropped whole and 4095 bytes remain.
  EXPECT_EQ(line.substr(34), std::string(4095, 'a') + "...[截断，原长度 5000 字节]\n");

  // One byte below the limit the line is still appended, although it carries the file past it.
  sized(file("plugin.log"), kLogRotateAt - 1);
  ASSERT_TRUE(host_log(ctx, "info", "appended"));
  EXPECT_FALSE(fs::exists(file("plugin.log.1")));
  // Exactly at the limit the next line rotates first. The planted plugin.log.1 shows that the
  // older file moves on and is not overwritten.
  sized(file("plugin.log"), kLogRotateAt);
  storage_test::write_bytes(file("plugin.log.1"), "older");
  ASSERT_TRUE(host_log(ctx, "info", "fresh"));
  // An unchanged size means that the new line went to the fresh file and not to the rotated one.
  EXPECT_EQ(fs::file_size(file("plugin.log.1")), kLogRotateAt);
  EXPECT_EQ(storage_test::read_bytes(file("plugin.log.2")), "older");
  EXPECT_TRUE(storage_test::read_bytes(file("plugin.log")).ends_with("] [info] fresh\n"));
}

TEST_F(PluginHost, ReadsAndSearchesQuestionsAcrossSubjects) {
  for (int i = 0; i < 3; ++i) add_question(fmt::format("m{}", i), "已知函数 f(x) 的定义域。");
  // Does not match the query, but adds to the number of questions in its subject, which puts that
  // subject first.
  add_question("m9", "计算三角形面积。");
  for (int i = 0; i < 2; ++i) {
    const std::string id = fmt::format("p{}", i);
    // Written directly because these questions belong to another subject.
    storage_test::write_bytes(item(id), storage_test::question(id, "函数图像与速度。", "物理"));
  }
  scan();
  const HostContext ctx = context({"question.read"});

  auto got = json::parse(question_get_checked(ctx, "m0").value());
  EXPECT_EQ(got["question"]["qid"], "m0");
  // The indexed text lacks the file's final newline, so it is added back for the comparison.
  EXPECT_EQ(got["question"]["raw"].get<std::string>() + "\n", storage_test::question("m0", "已知函数 f(x) 的定义域。"));
  EXPECT_EQ(question_get_checked(ctx, "nope").value(), R"({"question":null})");

  auto ids = [&](std::string_view args) {
    std::vector<std::string> out;
    auto found = question_search_checked(ctx, args);
    EXPECT_TRUE(found) << found.error();
    // The fallback lets a failed search report through the expectation above and go on with an
    // empty list.
    const json answer = json::parse(found.value_or(R"({"questions":[]})"));
    for (const auto& q : answer["questions"]) out.push_back(q["qid"]);
    // Sorted because the order within the answer is not under test; it also puts the ids with "m"
    // ahead of those with "p".
    std::sort(out.begin(), out.end());
    return out;
  };
  // 数学 has the most questions: its 3 matches first, then 1 of 物理.
  auto four = ids(R"({"query":"函数","limit":4})");
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(four.begin(), four.begin() + 3), (std::vector<std::string>{"m0", "m1", "m2"}));
  // Which of the two matches fills the last place is left open.
  EXPECT_TRUE(four[3].starts_with("p"));
  EXPECT_EQ(ids(R"(["函数", "物理"])"), (std::vector<std::string>{"p0", "p1"}));
  // The 500 is lowered to 100, which still leaves room for the 3 + 2 matches.
  EXPECT_EQ(ids(R"({"query":"函数","limit":500})").size(), 5u);
  EXPECT_TRUE(ids(R"({"query":"函数","limit":0})").empty());
  // The column counts bytes: 12 up to the opening quote of the value, 6 for the two characters and
  // 2 for the closing quote and brace make 20.
  EXPECT_EQ(question_search_checked(ctx, R"({"subject":"数学"})").error(),
            "E-PLUGIN-IO: question_search 参数解析失败：missing field `query` at line 1 column 20");
}

TEST_F(PluginHost, SavesThroughTheSharedSavePathWithItsBackup) {
  add_question("q1", "旧题干。");
  scan();
  const HostContext ctx = context({"question.write"});
  ASSERT_TRUE(question_save_checked(ctx, "q1", storage_test::question("q1", "新题干。")));
  EXPECT_EQ(storage_test::read_bytes(item("q1")), storage_test::question("q1", "新题干。"));
  auto revisions = save::list_question_revisions(root, "q1");
  ASSERT_TRUE(revisions);
  // The single revision is the backup of the text that was replaced.
  EXPECT_EQ(revisions->size(), 1u);
  // The save path's own refusal comes back unchanged.
  auto refused = question_save_checked(ctx, "q1", storage_test::question("other", "x"));
  ASSERT_FALSE(refused);
  // The code starts with E-FILE and not E-PLUGIN, so the error came through without being wrapped.
  EXPECT_TRUE(refused.error().text().starts_with("E-FILE-MISSINGID: 新内容的 META id 是 `other`")) << refused.error();
}

TEST_F(PluginHost, NetFetchGoesOutOnlyToPublicHttpAddresses) {
  const HostContext ctx = context({"net.fetch"});
  // These four addresses are refused in turn by the scheme check, twice, then the address check
  // and the parser.
  EXPECT_EQ(net_fetch_checked(ctx, "ftp://example.com/f").error(),
            "E-PLUGIN-NET: net_fetch 只允许 http(s) 协议：ftp://example.com/f");
  EXPECT_EQ(net_fetch_checked(ctx, "HTTP://example.com/").error(),
            "E-PLUGIN-NET: net_fetch 只允许 http(s) 协议：HTTP://example.com/");
  EXPECT_EQ(net_fetch_checked(ctx, "http://127.0.0.1:9/").error(),
            "E-PLUGIN-NET: net_fetch 不允许访问本机/内网/保留地址：http://127.0.0.1:9/");
  EXPECT_EQ(net_fetch_checked(ctx, "http://[bad/").error(), "E-PLUGIN-NET: net_fetch 的地址无法解析：http://[bad/");

  test_http_server::Server server([](const test_http_server::Request& r) {
    if (r.target == "/missing") return test_http_server::Response::text("没有这一页", 404);
    return test_http_server::Response::text("页面");
  });
  // A plain loopback address is refused, so the test server is reached through a public-looking
  // name routed to it.
  auto route = http_agent::testing::Route::create("http://news.example", server.base_url());
  ASSERT_TRUE(route) << route.error();
  // The explicit length of 21 keeps the NUL, which would otherwise end the 20-character literal
  // text.
  for (const std::string& url : {std::string("http://news.example/\0", 21), std::string("http://news.example/\r\nX: 1"),
                                 std::string("http://news.example/\x7f")})
    EXPECT_EQ(net_fetch_checked(ctx, url).error(), "E-PLUGIN-NET: net_fetch 的地址含控制字符，已拒绝");
  // A 404 comes back as an ordinary answer with its body and status.
  EXPECT_EQ(json::parse(net_fetch_checked(ctx, "http://news.example/missing").value()),
            (json{{"body", "没有这一页"}, {"status", 404}}));
  EXPECT_EQ(json::parse(net_fetch_checked(ctx, "http://news.example/").value()), (json{{"body", "页面"}, {"status", 200}}));
  // Two requests match the two fetches above, so none of the three addresses with control
  // characters reached the server.
  EXPECT_EQ(server.requests(), 2u) << "an address with a control character went out";
}

// A reply that inflates to a GiB ends after its first MiB or so.
TEST_F(PluginHost, NetFetchOfACompressionBombEndsEarlyInLittleMemory) {
  const HostContext ctx = context({"net.fetch"});
  // The body stands for 1 GiB once inflated. It is made before the measurement, so its cost does
  // not count.
  const auto bomb = test_http_server::compression_bomb(test_http_server::Encoding::brotli, std::uint64_t{1} << 30);
  test_http_server::Server server([&](const test_http_server::Request&) { return bomb; });
  auto route = http_agent::testing::Route::create("http://news.example", server.base_url());
  ASSERT_TRUE(route) << route.error();
  // Declared outside the measured call so that the result can be examined afterwards.
  Result<std::string, Error> fetched;
  const std::int64_t growth = test_support::peak_growth([&] { fetched = net_fetch_checked(ctx, "http://news.example/"); });
  // 64 MiB is a sixteenth of the inflated size, so holding the whole body in memory would fail
  // here.
  EXPECT_LT(growth, 64 << 20) << "peak memory rose by " << (growth >> 20) << " MiB";
  ASSERT_FALSE(fetched);
  // The prefix is that of reading the body, so the request itself succeeded and the inflation was
  // stopped midway.
  EXPECT_EQ(fetched.error(), "E-PLUGIN-NET: 读取响应体失败：response body inflates more than 100 times its compressed size");
}

}  // namespace
}  // namespace lorvix::plugin::host
