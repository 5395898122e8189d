// What the scan and rebuild commands need of the index: build a library's
// index (the full scan) and count its live rows, plus the two side effects of
// an installed scan. Kept behind one small record so that the commands' own
// bookkeeping does not depend on how the index is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace lorvix::scan_backend {

namespace fs = std::filesystem;

// The counts of one full scan besides the index itself.
struct SkipReport {
  std::vector<std::string> invalid_utf8_files;  // relative paths, byte order
  std::uint64_t skipped = 0;
  std::uint64_t duplicate_id = 0;
};

// One open library index; closing is dropping it.
class OpenIndex {
 public:
  virtual ~OpenIndex() = default;
  // (live questions, live files).
  virtual Result<std::pair<std::int64_t, std::int64_t>> stats() = 0;
  virtual const fs::path& root() const = 0;
};

struct Built {
  std::unique_ptr<OpenIndex> index;
  SkipReport skip;
};

struct Backend {
  // The full scan of a library (or of a file in it); an error is its text.
  std::function<Result<Built>(const fs::path& path)> build_index;
  // After a scan has been installed: the background snapshot when it is due.
  std::function<void(const fs::path& lib_root)> trigger_background_snapshot_if_due;
  // Lets the web view load files below the folder; an error is its text.
  std::function<Result<void>(const fs::path& folder)> allow_asset_scope;
};

// The backend of this build of the program; its build_index fails until the
// index area is linked in.
Backend default_backend();

// The report of the scan and rebuild commands: count, skipped, duplicateId,
// invalidUtf8Files, in that order.
struct ScanReport {
  std::uint64_t count = 0;
  SkipReport skip;
};
void to_json(nlohmann::ordered_json& j, const ScanReport& report);
void to_json(nlohmann::json& j, const ScanReport& report);

}  // namespace lorvix::scan_backend
