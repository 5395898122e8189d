// The REST settings file and the token store, byte for byte and by schema:
// defaults, strict reading, the confirm word, broken files left alone, the
// list order and scopes, and a store another connection holds locked.
#include "app/http_api/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/base/row_writer.hpp"
#include "app/http_api/tokens.hpp"
#include "app/mcp/test_library.hpp"

namespace lorvix::http_api {
namespace {

using namespace mcp_test;
using settings::RestApiSettings;

// The name is spelled out here instead of taken from settings::kFileName, so changing that
// constant makes these tests fail.
fs::path settings_file() { return config_dir() / "rest-api-settings.json"; }

// Each test starts without a settings file, whatever the one before it left. fs::remove on a
// missing file just returns false.
class RestSettings : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(settings_file()); }
};

TEST_F(RestSettings, MissingFileIsTheDefaultsAndSavedBytesAreExact) {
  auto loaded = RestApiSettings::load();
  ASSERT_TRUE(loaded) << loaded.error();
  // The defaulted operator== compares each field, so an unexpected enabled_at or port fails here
  // too.
  EXPECT_EQ(*loaded, RestApiSettings{});
  EXPECT_EQ(loaded->bind, "127.0.0.1");
  // Loading leaves the disk alone: the defaults exist in memory until something is saved.
  EXPECT_FALSE(fs::exists(settings_file()));

  ASSERT_TRUE(RestApiSettings::save(RestApiSettings{true, "2026-01-31T08:05:09Z", "127.0.0.1", std::nullopt}));
  // An unset port is written as null, not left out, so the file shows all four keys even when one
  // has no value.
  EXPECT_EQ(read_bytes(settings_file()),
            "{\n  \"enabled\": true,\n  \"enabled_at\": \"2026-01-31T08:05:09Z\",\n  \"bind\": \"127.0.0.1\",\n"
            "  \"port\": null\n}");
  auto port = RestApiSettings::set_port(8123);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(RestApiSettings::load()->port, 8123);
}

TEST_F(RestSettings, ReadingIsStrictAboutEnabledAndRepeatedKeys) {
  // An unknown key such as "other" is accepted, but a repeated key fails even though both values
  // are valid booleans. Port 70000 fails because a uint16_t ends at 65535, and the last text lacks
  // its closing brace.
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {R"({"enabled": true})", true},
      {R"({"enabled": false, "bind": "0.0.0.0", "port": 9, "other": 1})", true},
      {R"({})", false},
      {R"({"enabled": true, "enabled": false})", false},
      {R"({"enabled": true, "port": 70000})", false},
      {R"({"enabled": "yes"})", false},
      {"{\"enabled\": true", false},
  };
  for (const auto& c : cases) {
    auto parsed = RestApiSettings::parse(c.text);
    EXPECT_EQ(bool(parsed), c.ok) << c.text;
    if (!parsed) {
      // Only the prefix is compared, since the rest of the message depends on what was wrong with
      // the text.
      EXPECT_TRUE(parsed.error().text().starts_with("解析 rest-api-settings.json 失败：")) << parsed.error();
    }
  }
  // Keys that are absent keep the defaults of RestApiSettings; "enabled" is the one that has none
  // when reading.
  auto minimal = RestApiSettings::parse(R"({"enabled": true})");
  EXPECT_EQ(minimal->bind, "127.0.0.1");
  EXPECT_EQ(minimal->port, std::nullopt);
  EXPECT_EQ(minimal->enabled_at, std::nullopt);
}

TEST_F(RestSettings, BindNeedsTheWordAndBrokenFilesStayAsTheyAre) {
  auto refused = RestApiSettings::set_bind("0.0.0.0", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "公网/局域网暴露需输入确认词「fskqo」");
  EXPECT_FALSE(RestApiSettings::set_bind("::1", "FSKQO"));
  EXPECT_FALSE(fs::exists(settings_file()));

  ASSERT_TRUE(RestApiSettings::set_bind("127.0.0.1", std::nullopt));
  auto exposed = RestApiSettings::set_bind("0.0.0.0", "fskqo");
  ASSERT_TRUE(exposed) << exposed.error();
  EXPECT_EQ(RestApiSettings::load()->bind, "0.0.0.0");

  // Both setters load before they save, so a file that does not parse stops them before anything
  // is written. A setter that fell back to the defaults would wipe out what the user could still
  // repair by hand.
  write_bytes(settings_file(), "{not json");
  EXPECT_FALSE(RestApiSettings::set_bind("127.0.0.1", std::nullopt));
  EXPECT_FALSE(RestApiSettings::set_port(1));
  EXPECT_EQ(read_bytes(settings_file()), "{not json");
}

TEST(RestTokens, SchemaListOrderAndScopes) {
  TempDir dir;
  // Neither "nested" nor "config" exists yet, so open has to create both levels.
  auto store = tokens::TokenStore::open(dir / "nested/config");
  ASSERT_TRUE(store) << store.error();
  auto& conn = store->connection();
  // SQLite keeps the text of the CREATE statement without its IF NOT EXISTS, so this comparison
  // pins the schema down to its spacing.
  auto sql = conn.prepare("SELECT sql FROM sqlite_master WHERE name = 'rest_api_tokens'");
  ASSERT_TRUE(sql && *sql->step() == sqlite::Step::row);
  EXPECT_EQ(sql->column_text(0),
            "CREATE TABLE rest_api_tokens ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
            " token_hash TEXT NOT NULL UNIQUE, scope TEXT NOT NULL, created_at TEXT NOT NULL, revoked_at TEXT,"
            " last_used_at TEXT)");
  auto mode = conn.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step() == sqlite::Step::row);
  EXPECT_EQ(mode->column_text(0), "delete");

  const std::string token = *tokens::generate_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // This is the published SHA-256 test vector for "abc". A different hash or encoding would stop
  // matching the digests already stored.
  EXPECT_EQ(tokens::token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  ASSERT_EQ(*store->create("old", "h1", tokens::TokenScope::ReadWrite, "2026-01-01T00:00:00Z"), 1);
  // An empty name is accepted: NOT NULL refuses only a null.
  ASSERT_EQ(*store->create("", "h2", tokens::TokenScope::Read, "2026-02-01T00:00:00Z"), 2);
  // The digest "h2" is taken, and the UNIQUE column refuses it under any name or scope.
  EXPECT_FALSE(store->create("dup", "h2", tokens::TokenScope::Read, "2026-03-01T00:00:00Z"));
  // create cannot write such a scope, so it is planted by SQL. The listing below must read it as
  // Read, the lesser right.
  ASSERT_TRUE(conn.exec("UPDATE rest_api_tokens SET scope = 'admin' WHERE id = 1"));
  ASSERT_TRUE(store->revoke(1, "2026-02-02T00:00:00Z"));
  // Revoking an id that does not exist changes no row and still succeeds.
  ASSERT_TRUE(store->revoke(99, "2026-02-02T00:00:00Z"));

  auto listed = store->list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // Id 2 was created in February and id 1 in January, so the later one comes first.
  EXPECT_EQ((*listed)[0].id, 2);
  EXPECT_EQ((*listed)[1], (tokens::TokenRecord{1, "old", tokens::TokenScope::Read, "2026-01-01T00:00:00Z",
                                               "2026-02-02T00:00:00Z", std::nullopt}));
  // The conversion goes through tokens::to_json, which leaves the digest out and writes an unset
  // time as null.
  nlohmann::ordered_json j = (*listed)[1];
  EXPECT_EQ(j.dump(), R"({"id":1,"name":"old","scope":"read","createdAt":"2026-01-01T00:00:00Z",)"
                      R"("revokedAt":"2026-02-02T00:00:00Z","lastUsedAt":null})");
}

TEST(RestTokens, AStoreLockedForASecondStillOpens) {
  TempDir dir;
  // This store creates the database and is closed at the end of the statement, so the holder below
  // locks a file that already has its table.
  ASSERT_TRUE(tokens::TokenStore::open(dir.path()));
  auto holder = sqlite::Connection::open((dir / "rest-api-tokens.db").string());
  ASSERT_TRUE(holder);
  // With a rollback journal an exclusive transaction keeps other connections from reading as well
  // as writing, so the open below cannot get through until the COMMIT.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  std::thread release([&] {
    // One second lies within the 2 s for which open retries.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)holder->exec("COMMIT");
  });
  auto store = tokens::TokenStore::open(dir.path());
  // The join comes before the assertion because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process. The thread also uses `holder` by
  // reference.
  release.join();
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(store->list());
}

TEST(RestTokens, UsesAreStampedAtMostOnceASecondAndTheLastIsWrittenAtShutdown) {
  TempDir dir;
  auto store = tokens::TokenStore::open(dir.path());
  ASSERT_TRUE(store);
  const auto id = store->create("bench", tokens::token_digest("t"), tokens::TokenScope::Read, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(id);
  {
    // The runtime has a block of its own so that it shuts down, and its writer with it, before the
    // final listing.
    runtime::Runtime rt(1);
    for (int i = 0; i < 500; ++i) tokens::stamp_last_use(rt, dir.path(), *id);
    auto writer = row_writer::running(dir / "rest-api-tokens.db");
    ASSERT_TRUE(writer);
    writer->flush();
    // The first use is written at once; the 499 after it within the same
    // second wait in memory (or ride with the first write when it comes late).
    EXPECT_EQ(writer->committed(), 1u);
    // One more use right after that write waits in memory; a listing writes
    // it first.
    tokens::stamp_last_use(rt, dir.path(), *id);
    auto listed = store->list();
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_TRUE(listed->front().last_used_at);
    EXPECT_EQ(writer->committed(), 2u);
    // Shutdown writes a stamp still waiting.
    auto conn = sqlite::Connection::open((dir / "rest-api-tokens.db").string());
    // The marker replaces the stamp just written, so only a later write can make it disappear.
    ASSERT_TRUE(conn && conn->exec("UPDATE rest_api_tokens SET last_used_at = 'earlier'"));
    tokens::stamp_last_use(rt, dir.path(), *id);
  }
  auto listed = store->list();
  ASSERT_TRUE(listed && listed->size() == 1);
  ASSERT_TRUE(listed->front().last_used_at);
  // The exact time cannot be known in advance; that the marker is gone proves the stamp was
  // written.
  EXPECT_NE(*listed->front().last_used_at, "earlier");
}

}  // namespace
}  // namespace lorvix::http_api
