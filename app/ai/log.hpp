// The AI usage log of a library: one SQLite file ".index/ai-log.db" with the
// table ai_log, one row per AI call (who was asked, for what, prompt, reply,
// tokens, cost, outcome). Every operation opens its own connection and
// closes it when done; WAL and the busy timeout let several threads and
// processes append at once. Failures are coded values whose texts name the step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/sqlite.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::log {

namespace fs = std::filesystem;

struct AiLogEntry {
  std::int64_t ts = 0;  // Unix seconds; 0 on append stands for now
  std::string provider;
  std::string model;
  std::string purpose;
  std::string qid_hash;
  std::string input;
  std::string output;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  double cost_cny = 0;
  bool pricing_known = false;
  std::string status;
  std::string error_code;
  std::vector<std::string> candidate_qid_hashes;
  bool operator==(const AiLogEntry&) const = default;
};

void to_json(nlohmann::ordered_json& j, const AiLogEntry& e);

// The interface's selection; null members count as absent.
struct LogFilter {
  std::optional<std::string> provider;
  std::optional<std::string> purpose;
  std::optional<std::int64_t> from_ts;
  std::optional<std::int64_t> to_ts;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
  std::optional<std::string> sort;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, LogFilter& out);

using SqlParam = std::variant<std::string, std::int64_t>;

struct WhereClause {
  std::string sql;  // empty, or "WHERE …" with one "?" per parameter
  std::vector<SqlParam> params;
};

// provider, purpose, status, from_ts, to_ts, in that order; values only as parameters.
WhereClause build_where(const LogFilter& filter);
// Binds `params` to the placeholders 1, 2, … of `stmt`.
sqlite::SqlResult<void> as_sql_params(sqlite::Statement& stmt, std::span<const SqlParam> params);
// One row of the fourteen columns ts … candidate_qid_hashes; a candidate
// list that does not parse reads as empty.
sqlite::SqlResult<AiLogEntry> decode_row(const sqlite::Statement& row);
// One CSV field: a leading = + - @ tab or CR gets an apostrophe (so that a
// spreadsheet does not run it), quotes when needed.
std::string csv_field(std::string_view text);

class AiLogDb {
 public:
  // Creates ".index" and the file when missing; pragmas, schema, column migrations.
  static Result<AiLogDb, CodedError> open(const fs::path& library_root);

  // The new row's id.
  Result<std::int64_t, CodedError> append(AiLogEntry entry);

  sqlite::Connection& connection() { return conn_; }

 private:
  explicit AiLogDb(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

fs::path db_path(const fs::path& library_root);

// The bodies of the four commands.
Result<std::vector<AiLogEntry>, CodedError> query(const fs::path& root, const LogFilter& filter);
Result<std::uint64_t, CodedError> count(const fs::path& root, const LogFilter& filter);
// Into a temporary file beside `dest`, renamed over it when complete: a failed
// export leaves an existing file as it was and no partial one.
Result<std::uint64_t, CodedError> export_csv(const fs::path& root, const LogFilter& filter, const fs::path& dest);
// Refused without any condition, before the database is opened.
Result<std::uint64_t, CodedError> purge(const fs::path& root, const LogFilter& filter,
                                        std::optional<std::int64_t> before_ts);

}  // namespace lorvix::ai::log
