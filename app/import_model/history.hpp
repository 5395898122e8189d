// The import event log read back: one record per line of
// `.index/import-events.jsonl`, newest first, for the command import_history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::history {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kDefaultLimit = 200;

struct ImportEventRecord {
  std::string ts;
  std::string event;  // "import.staged", "import.completed" or "import.failed"
  std::string source_type;
  std::uint64_t count = 0;
  std::string detail;

  bool operator==(const ImportEventRecord&) const = default;
};

// Keys in the order the interface gets them: ts, event, source_type, count, detail.
void to_json(nlohmann::ordered_json& j, const ImportEventRecord& r);
// An object with all five keys in any order (others ignored, a key twice
// refused), or an array of the five values in the order above.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ImportEventRecord& out);
// One line of the log, without its line feed; none for a line that is not
// UTF-8, is blank or is not a record.
std::optional<ImportEventRecord> parse_line(std::string_view line);

// The records of the library's log, newest first, at most `limit`
// (kDefaultLimit when absent). A missing log is an empty history; only
// failing to open an existing one fails ("读 <file> 失败：…"). A read error
// after opening ends the reading with the records read so far.
Result<std::vector<ImportEventRecord>, AppError> read_history(const fs::path& root, std::optional<std::uint64_t> limit);

}  // namespace lorvix::import::history
