// The REST API's named access tokens, `rest-api-tokens.db` in the
// application configuration directory. Only SHA-256 digests of tokens are
// stored; a token's text exists once, in the reply that created it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/runtime.hpp"
#include "app/base/sqlite.hpp"
#include "app/http_api/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::http_api::tokens {

inline constexpr std::string_view kFileName = "rest-api-tokens.db";

enum class TokenScope { Read, ReadWrite };
std::string_view scope_text(TokenScope scope);  // "read", "read_write"
// Exactly "read" or "read_write"; anything else none.
std::optional<TokenScope> parse_scope(std::string_view text);

struct TokenRecord {
  std::int64_t id = 0;
  std::string name;
  TokenScope scope = TokenScope::Read;
  std::string created_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> last_used_at;

  bool operator==(const TokenRecord&) const = default;
};
void to_json(nlohmann::ordered_json& j, const TokenRecord& record);

// A new token: 32 bytes of the system random source as 64 hex digits.
ApiResult<std::string> generate_token();
// The stored form of a token: SHA-256 of its text, 64 lower-case hex digits.
std::string token_digest(std::string_view token);

class TokenStore {
 public:
  // Creates the folder and the database when missing; retries for 2 s while
  // another connection holds the database busy or locked.
  static ApiResult<TokenStore> open(const std::filesystem::path& config_dir);

  // Newest first; revoked tokens included; the uses stamped so far written first.
  ApiResult<std::vector<TokenRecord>> list();
  // The new id.
  ApiResult<std::int64_t> create(std::string_view name, std::string_view token_hash, TokenScope scope,
                              std::string_view created_at);
  ApiResult<> revoke(std::int64_t id, std::string_view revoked_at);

  sqlite::Connection& connection() { return conn_; }

 private:
  TokenStore(sqlite::Connection conn, std::filesystem::path file) : conn_(std::move(conn)), file_(std::move(file)) {}
  sqlite::Connection conn_;
  std::filesystem::path file_;
};

// Records a use of token `id` now. The stamp is kept in memory and written
// through this process's writer of the store, at most once a second per
// token; a stamp still waiting is written when the writer stops.
void stamp_last_use(runtime::Runtime& runtime, const std::filesystem::path& config_dir, std::int64_t id);
// Waits until the stamps handed to the writer so far are written.
void flush_last_uses(const std::filesystem::path& config_dir);

}  // namespace lorvix::http_api::tokens
