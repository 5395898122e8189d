// The usage log on real SQLite files: migration of an old table, filters and
// pages, the CSV bytes, purge refusals, and appends from two processes.
#include "app/ai/log.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "app/ai/feature_commands.hpp"
#include "app/base/os/clock.hpp"
#include "app/commands/registry.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ai::log {
namespace {

using test_support::TempDir;

// Members not named keep their defaults: no tokens, no hashes, no error code. `ts` is taken as
// given unless it is 0, which append would replace by the current time.
AiLogEntry row(std::int64_t ts, std::string provider, std::string purpose, std::string status, double cost) {
  return AiLogEntry{.ts = ts,
                    .provider = std::move(provider),
                    .model = "m",
                    .purpose = std::move(purpose),
                    .input = "p",
                    .output = "o",
                    .cost_cny = cost,
                    .pricing_known = true,
                    .status = std::move(status)};
}

// Gives each test an empty directory as its library, so database files are not shared between
// tests.
class AiLog : public ::testing::Test {
 protected:
  // Opens a connection for a single row and closes it again, so the queries that follow read from
  // the file and not through a connection left open.
  void append(AiLogEntry e) {
    auto db = AiLogDb::open(lib_.path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->append(std::move(e)));
  }
  // Ten rows: ts 100…109, alternating providers, every third an error, cost = ts/1000.
  void seed() {
    // The remainders give openai for odd i and errors for i = 0, 3, 6, 9, that is ts 100, 103,
    // 106, 109. The purpose changes from explain to rag at ts 105. Since cost grows with ts,
    // sorting by cost has a known order too.
    for (int i = 0; i < 10; ++i)
      append(row(100 + i, i % 2 ? "openai" : "deepseek", i < 5 ? "explain" : "rag", i % 3 ? "success" : "error",
                 (100 + i) / 1000.0));
  }
  // Reduces the rows to their times in result order; as seed() gives every row its own ts, this
  // names the rows and checks the sorting in one comparison.
  std::vector<std::int64_t> ts_of(const LogFilter& f) {
    auto rows = query(lib_.path(), f);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::int64_t> out;
    for (const auto& r : *rows) out.push_back(r.ts);
    return out;
  }
  // Goes through the command registry instead of calling the function, so the reading of the JSON
  // arguments and the form of the errors are tested as well.
  Result<commands::Reply, commands::Failure> call(std::string_view name, nlohmann::json args) {
    commands::Registry registry;
    commands::register_ai_feature_commands(registry);
    commands::StateRegistry states;
    commands::AppHandle app{states, nullptr};
    return registry.invoke(name, commands::Payload{std::move(args)}, app);
  }
  fs::path root() const { return lib_.path(); }

  TempDir lib_;
};

TEST_F(AiLog, CountOnANewLibraryCreatesTheDatabaseWithItsIndexes) {
  // The library has no ".index" yet; even a plain count goes through open and so creates the
  // directory, the file and the schema.
  auto n = call("ai_log_count", {{"libPath", root().string()}, {"filter", nlohmann::json::object()}});
  ASSERT_TRUE(n) << n.error().payload();
  EXPECT_EQ(*n, 0);
  auto conn = sqlite::Connection::open(db_path(root()).string());
  ASSERT_TRUE(conn);
  // Asks the schema table for the names with this prefix, sorted, so a missing or an extra index
  // shows up.
  auto stmt = conn->prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_ai_log_%' ORDER BY name");
  std::vector<std::string> names;
  while (*stmt->step() == sqlite::Step::row) names.push_back(stmt->column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_ai_log_cost", "idx_ai_log_provider", "idx_ai_log_purpose",
                                             "idx_ai_log_status", "idx_ai_log_ts"}));
  // WAL mode is stored in the database file, so this second connection sees it without having set
  // it.
  auto mode = conn->prepare("PRAGMA journal_mode");
  ASSERT_EQ(*mode->step(), sqlite::Step::row);
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(AiLog, AnOldTableGainsBothColumnsAndItsRowsReadPricedWithoutCandidates) {
  fs::create_directories(root() / ".index");
  {
    // The inner block closes this connection before query opens its own and changes the table.
    auto conn = sqlite::Connection::open(db_path(root()).string());
    // A table of 13 columns without candidate_qid_hashes and pricing_known, holding one row that
    // predates both.
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE ai_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, provider TEXT NOT NULL, "
        "model TEXT NOT NULL, purpose TEXT NOT NULL, qid_hash TEXT NOT NULL DEFAULT '', input TEXT NOT NULL, "
        "output TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, "
        "cost_cny REAL NOT NULL DEFAULT 0, status TEXT NOT NULL, error_code TEXT NOT NULL DEFAULT '');"
        "INSERT INTO ai_log (ts, provider, model, purpose, input, output, status) "
        "VALUES (7, 'openai', 'gpt-4o', 'explain', 'q', 'a', 'success');"));
  }
  auto rows = query(root(), {});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // The row got its values from the defaults in the ALTER statements: 1 reads as priced, '[]' as
  // an empty list.
  EXPECT_TRUE((*rows)[0].pricing_known);
  EXPECT_TRUE((*rows)[0].candidate_qid_hashes.empty());
  auto conn = sqlite::Connection::open(db_path(root()).string());
  auto info = conn->prepare("PRAGMA table_info(ai_log)");
  std::vector<std::string> columns;
  while (*info->step() == sqlite::Step::row) columns.push_back(info->column_text(1));
  // 13 old columns and 2 added ones. New columns go to the end, in the order of the migrations.
  ASSERT_EQ(columns.size(), 15u);
  EXPECT_EQ(columns[13], "candidate_qid_hashes");  // added first
  EXPECT_EQ(columns[14], "pricing_known");
  EXPECT_TRUE(AiLogDb::open(root()));  // a second open finds them and adds nothing
}

TEST_F(AiLog, AppendStampsTheTimeOnlyWhenNoneIsGivenAndKeepsEveryField) {
  // Taken before the append, so the stamped time cannot be smaller than this.
  const auto before = static_cast<std::int64_t>(os::now_secs());
  // Values chosen to show losses: 100,000 characters for a cut text, 4,000,000,000 for a count
  // that fits 32 bits without a sign but not with one, and candidates out of alphabetical order
  // for any sorting.
  AiLogEntry full{.ts = 0, .provider = "custom:x", .model = "m1", .purpose = "rag", .qid_hash = "h",
                  .input = std::string(100'000, 'x'), .output = "答", .input_tokens = 4'000'000'000u,
                  .output_tokens = 5, .cost_cny = 0.25, .pricing_known = false, .status = "error",
                  .error_code = "E-EXT-AI-429", .candidate_qid_hashes = {"h2", "h1"}};
  append(full);
  append(row(42, "openai", "explain", "success", 0));
  // The row with time 42 was added second, yet comes first when sorted by time; the stamped one
  // follows.
  auto rows = query(root(), {.sort = "ts_asc"});
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ts, 42);
  AiLogEntry stored = (*rows)[1];
  EXPECT_GE(stored.ts, before);
  EXPECT_LE(stored.ts, before + 5);
  // The stamp is the one difference to be expected; once it is taken over, == compares all the
  // other members.
  full.ts = stored.ts;
  EXPECT_EQ(stored, full);
}

TEST_F(AiLog, FiltersSortsAndPages) {
  seed();
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ts_of({}), (V{109, 108, 107, 106, 105, 104, 103, 102, 101, 100}));
  // openai has 101, 103, 105, 107 and 109, of which 103 and 109 are errors; the rest comes newest
  // first.
  EXPECT_EQ(ts_of({.provider = "openai", .status = "success"}), (V{107, 105, 101}));
  EXPECT_EQ(ts_of({.purpose = "rag", .sort = "cost_asc"}), (V{105, 106, 107, 108, 109}));
  EXPECT_EQ(ts_of({.purpose = "rag", .sort = "cost_desc"}), (V{109, 108, 107, 106, 105}));
  EXPECT_EQ(ts_of({.from_ts = 103, .to_ts = 103}), (V{103}));
  // An unknown sort word is no error and falls back to newest first.
  EXPECT_EQ(ts_of({.from_ts = 108, .sort = "bogus"}), (V{109, 108}));
  EXPECT_EQ(ts_of({.provider = ""}), V{});  // an empty text still filters
  // A limit of 0 is raised to 1, so the newest row is returned and not an empty page.
  EXPECT_EQ(ts_of({.limit = 0}), (V{109}));
  EXPECT_EQ(ts_of({.limit = 3, .offset = 2, .sort = "ts_asc"}), (V{102, 103, 104}));
  EXPECT_EQ(ts_of({.offset = 50}), V{});
  // The filter names the times before the status, but the text puts the status first; the
  // parameters must follow the text, not the struct. The limit leaves no trace in the clause.
  auto where = build_where({.provider = "p", .purpose = "u", .from_ts = 1, .to_ts = 2, .status = "s", .limit = 9});
  EXPECT_EQ(where.sql, "WHERE provider = ? AND purpose = ? AND status = ? AND ts >= ? AND ts <= ?");
  EXPECT_EQ(where.params, (std::vector<SqlParam>{"p", "u", "s", std::int64_t{1}, std::int64_t{2}}));
  EXPECT_EQ(build_where({.limit = 5}).sql, "");
}

TEST_F(AiLog, PagesAreClampedAndCountIgnoresThem) {
  auto db = AiLogDb::open(root());
  // One transaction around all rows; without it each of the 2500 appends would be a commit of its
  // own.
  auto tx = db->connection().transaction(true);
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(db->append(row(1 + i, "openai", "explain", "success", 0)));
  ASSERT_TRUE(tx->commit());
  // With 2500 rows present, 100 is the default page and 1000 the upper limit, not the end of the
  // data.
  EXPECT_EQ(query(root(), {})->size(), 100u);
  EXPECT_EQ(query(root(), {.limit = 5000})->size(), 1000u);
  EXPECT_EQ(*count(root(), {.limit = 1}), 2500u);
  // The times run from 1 to 2500, so 2001 to 2500 is 500 rows; above, count gives all 2500 in
  // spite of a limit of 1.
  EXPECT_EQ(*count(root(), {.from_ts = 2001}), 500u);
}

TEST_F(AiLog, CsvFieldEscaping) {
  // Shows both rules alone and together: an apostrophe for a leading character that could start a
  // formula, quotes for a comma, quote or line break. A leading tab gets the apostrophe but no
  // quotes, a leading carriage return gets both.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"=1+1", "'=1+1"},
      {"+x", "'+x"},
      {"@x", "'@x"},
      {"\tx", "'\tx"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"-a\nb", "\"'-a\nb\""},
      {"\rx", "\"'\rx\""},
      {"[\"h1\",\"h2\"]", "\"[\"\"h1\"\",\"\"h2\"\"]\""},
      {"[]", "[]"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(csv_field(in), out) << in;
}

TEST_F(AiLog, ExportWritesTheHeaderAndEveryMatchingRowInOrder) {
  // Added with the times 2, 1, 3, so that ts_asc has to produce another order than the one of
  // insertion.
  append({.ts = 2, .provider = "openai", .model = "gpt-4o", .purpose = "explain", .qid_hash = "",
          .input = "=SUM(A1)", .output = "a,b \"c\"", .input_tokens = 1000, .output_tokens = 500,
          .cost_cny = 0.054375, .pricing_known = true, .status = "success", .candidate_qid_hashes = {"h1", "h2"}});
  append({.ts = 1, .provider = "x", .model = "m", .purpose = "rag", .input = "-1\n2", .output = "", .cost_cny = 0,
          .pricing_known = false, .status = "error", .error_code = "E-EXT-AI-429"});
  append({.ts = 3, .provider = "x", .model = "m", .purpose = "rag", .input = "i", .output = "o",
          .cost_cny = 1e-7, .status = "success"});
  const fs::path dest = root() / "out.csv";
  auto n = call("ai_log_export_csv",
                {{"libPath", root().string()}, {"filter", {{"sort", "ts_asc"}}}, {"destPath", dest.string()}});
  ASSERT_TRUE(n) << n.error().payload();
  EXPECT_EQ(*n, 3);
  // Compares every byte. The row with time 1 spans two lines, because its input holds a line feed
  // inside the quotes; the cost of 1e-7 must appear without an exponent.
  EXPECT_EQ(test_support::read_bytes(dest),
            "ts,provider,model,purpose,qid_hash,input_tokens,output_tokens,cost_cny,status,error_code,input,output,"
            "candidate_qid_hashes,pricing_known\n"
            "1,x,m,rag,,0,0,0,error,E-EXT-AI-429,\"'-1\n2\",,[],0\n"
            "2,openai,gpt-4o,explain,,1000,500,0.054375,success,,'=SUM(A1),\"a,b \"\"c\"\"\",\"[\"\"h1\"\",\"\"h2\"\"]\",1\n"
            "3,x,m,rag,,0,0,0.0000001,success,,i,o,[],0\n");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The export must have the permissions of any newly created file and not tighter ones left over
  // from its temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // No match is still a success: the earlier export is replaced by a file with the header alone.
  auto none = export_csv(root(), {.provider = "nobody"}, dest);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(test_support::read_bytes(dest),
            "ts,provider,model,purpose,qid_hash,input_tokens,output_tokens,cost_cny,status,error_code,input,output,"
            "candidate_qid_hashes,pricing_known\n");
}

TEST_F(AiLog, AFailedExportLeavesTheOldFileAndNoPartialOne) {
  {
    // The block closes the database before the fork below, because a SQLite connection must not be
    // carried into a child process.
    auto db = AiLogDb::open(root());
    auto tx = db->connection().transaction(true);
    // The provider text alone makes 1000 × 100 = 100,000 bytes, more than the 65,536 that the
    // child may write to a file.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(db->append(row(1 + i, std::string(100, 'p'), "ocr", "success", 0)));
    ASSERT_TRUE(tx->commit());
  }
  const fs::path dest = root() / "out.csv";
  test_support::write_bytes(dest, "old");
  // A child whose files may not grow past 64 KiB (the database's shared
  // memory file needs 32 KiB): the rows fail half way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Exit codes tell the outcomes apart: 0 for a failure while writing rows, 1 for an export that
  // wrongly succeeded, 2 for a failure at another step. _exit skips the destructors, so the child
  // does not remove the directory the parent still uses.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal sent for passing this limit is ignored above, so the write returns an error
    // instead of ending the child. The header still fits; the first block of at least 64 KiB after
    // it does not.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = export_csv(root(), {}, dest);
    if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    ::_exit(r ? 1 : r.error().text().starts_with("写行失败：") ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test_support::read_bytes(dest), "old");
  // Nothing but the database directory and the old export: the temporary file was removed on
  // failure.
  EXPECT_EQ(test_support::names_in(root()), (std::vector<std::string>{".index", "out.csv"}));

  // The temporary file goes beside the target, so a missing directory fails when creating it,
  // before any row is read.
  auto r = export_csv(root(), {}, root() / "no-such-dir" / "out.csv");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("创建 CSV 失败：")) << r.error();
}

TEST_F(AiLog, PurgeNeedsAConditionAndRefusesWithoutCreatingTheDatabase) {
  // A limit or a sort does not narrow what is deleted, so the second filter is refused just like
  // the empty one.
  for (nlohmann::json filter : {nlohmann::json::object(), nlohmann::json{{"limit", 5}, {"sort", "ts_asc"}}}) {
    auto r = call("ai_log_purge", {{"libPath", root().string()}, {"filter", filter}, {"beforeTs", nullptr}});
    ASSERT_FALSE(r);
    const auto e = r.error().payload();
    EXPECT_EQ(e["code"], "E-CMD-IO");
    EXPECT_EQ(e["detail"], "拒绝全表清除：请指定 filter 或 before_ts（如需完全重置请手工删除 .index/ai-log.db）");
  }
  // The refusal comes before open, which would have created this directory.
  EXPECT_FALSE(fs::exists(root() / ".index"));

  seed();
  // Deletes 100, 101 and 102; 103 itself stays.
  EXPECT_EQ(*purge(root(), {}, 103), 3u);  // strictly before
  EXPECT_EQ(*purge(root(), {.to_ts = 106}, 105), 2u);  // 103 and 104: both conditions hold
  EXPECT_EQ(*purge(root(), {.provider = "openai", .status = "success"}, std::nullopt), 2u);  // 107, 105 gone; 101 gone before
  // What is left of the ten: 106 and 109 are errors, 108 belongs to deepseek, so the last purge
  // matched none of them.
  EXPECT_EQ(ts_of({}), (std::vector<std::int64_t>{109, 108, 106}));
}

TEST_F(AiLog, TwoProcessesAppendAtOnce) {
  // Creates the table before the forks, so the children compete over rows and not over the schema.
  // The temporary connection is closed at the end of this statement and is not inherited.
  ASSERT_TRUE(AiLogDb::open(root()));
  constexpr int kRows = 200;
  // Serves as a starting gate: the children block on reading until every writing end is closed,
  // which the parent does after both forks.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      ::close(go[1]);
      char byte;
      (void)::read(go[0], &byte, 1);  // both start when the pipe closes
      for (int i = 0; i < kRows; ++i) {
        // Every round goes through the whole of open, so schema and column checks also run against
        // the other process's writes; the busy timeout has to absorb the waiting.
        auto db = AiLogDb::open(root());  // one connection per row, as the writers do
        if (!db || !db->append(row(1 + i, c ? "b" : "a", "ocr", "success", 0))) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t child : children) {
    // Both children are waited for before counting, so all rows have been committed by then.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Counting per provider shows which process lost rows, if any; a child that failed has already
  // reported it through its exit code.
  EXPECT_EQ(*count(root(), {.provider = "a"}), static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(*count(root(), {.provider = "b"}), static_cast<std::uint64_t>(kRows));
}

TEST_F(AiLog, CandidateTextsThatAreNotAListReadAsEmpty) {
  append(row(1, "a", "rag", "success", 0));
  auto conn = sqlite::Connection::open(db_path(root()).string());
  // Text that is not JSON, a list of numbers and an object: the last two are valid JSON but no
  // list of strings.
  for (std::string_view bad : {"not json", "[1,2]", "{\"a\":1}"}) {
    // Writes past append, which could store nothing but a valid list; without a WHERE it changes
    // the single row there is.
    auto stmt = conn->prepare("UPDATE ai_log SET candidate_qid_hashes = ?");
    ASSERT_TRUE(stmt->bind(1, bad));
    ASSERT_TRUE(stmt->run());
    EXPECT_TRUE(query(root(), {})->at(0).candidate_qid_hashes.empty()) << bad;
  }
}

TEST_F(AiLog, CommandArgumentsAreCheckedBeforeTheBody) {
  auto missing = call("ai_log_query", {{"libPath", root().string()}});
  ASSERT_FALSE(missing);
  // The error has to name the missing argument, so a caller can tell what to add.
  EXPECT_NE(missing.error().payload().dump().find("filter"), std::string::npos);
  // The limit is an unsigned number, so -1 is refused when the filter is read and not clamped to 1
  // as 0 would be.
  auto wrong = call("ai_log_query", {{"libPath", root().string()}, {"filter", {{"limit", -1}}}});
  ASSERT_FALSE(wrong);
  // Neither rejected call may have reached open, which would leave the directory behind.
  EXPECT_FALSE(fs::exists(root() / ".index"));
  append(row(5, "a", "rag", "success", 0.5));
  // A null provider counts as absent; taken as a value it would filter out the row added above.
  auto rows = call("ai_log_query", {{"libPath", root().string()}, {"filter", {{"provider", nullptr}}}});
  ASSERT_TRUE(rows);
  // Pins the complete text that the interface receives: member order, empty texts and lists
  // written out, and the cost as a plain number.
  EXPECT_EQ(rows->dump(),
            R"([{"ts":5,"provider":"a","model":"m","purpose":"rag","qid_hash":"","input":"p","output":"o",)"
            R"("input_tokens":0,"output_tokens":0,"cost_cny":0.5,"pricing_known":true,"status":"success",)"
            R"("error_code":"","candidate_qid_hashes":[]}])");
}

}  // namespace
}  // namespace lorvix::ai::log
