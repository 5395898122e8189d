// The cloud copy of the audited AI calls: while a user is signed in, every
// call leaves one record with the maker's cloud API (POST /ai/logs), and
// administrators read the records back (GET /admin/ai-logs). The upload
// never changes the call it describes: its failures are only logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/types.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::remote_log {

// One record as the cloud hands it to an administrator.
struct AdminAiLogEntry {
  std::string id;  // lower-case hyphenated UUID
  std::string user_id;
  std::string ts;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string qid_hash;
  std::string prompt;
  std::string response;
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  double cost_cny = 0;
  std::string status;
  std::string error_code;
  bool operator==(const AdminAiLogEntry&) const = default;
};

void to_json(nlohmann::ordered_json& j, const AdminAiLogEntry& e);
json_strict::ReadResult<> read_value(const json_strict::Value& v, AdminAiLogEntry& out);

struct AdminQuery {
  std::optional<std::string> user_id;
  std::optional<std::string> provider;
  std::optional<std::string> status;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
};

// One record for this call; on success the answering request and its
// reply, on failure the primary request and none. Never fails.
void upload_with_purpose(const types::CallRequest& request, const types::CallResponse* reply,
                         std::string_view status, std::string_view error_code, std::string_view output,
                         std::string_view purpose);

// The body of ai_admin_logs_query (blocking: keychain read and one GET).
// Failures are the Chinese message texts.
Result<std::vector<AdminAiLogEntry>, CodedError> admin_logs_query(const AdminQuery& query);

// A version-4 UUID from 16 bytes of the system's random source.
Result<std::string, CodedError> new_uuid_v4();

// application/x-www-form-urlencoded: letters, digits and *-._ stay, a space
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

// The cloud API base without its trailing "/" characters, followed by `path`.
std::string cloud_url(std::string_view path);

// The keychain service of the account's tokens (the token store's).
std::string token_service();

namespace testing {
// While it lives, token_service() answers `service`, so that test processes
// sharing one test keyring keep to their own entries.
using ScopedTokenService = auth::testing::ScopedTokenService;
}  // namespace testing

}  // namespace lorvix::ai::remote_log
