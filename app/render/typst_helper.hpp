// The owner of the Typst helper processes: small Node programs that hold the
// engine and answer one framed request at a time. At most one helper per
// compile worker is alive; a helper that runs past its deadline, closes its
// output or crashes is killed, reaped and replaced on the next request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace lorvix::typst_helper {

using Clock = std::chrono::steady_clock;

// What a helper is started from.
struct Location {
  std::filesystem::path node;
  std::filesystem::path worker_dir;  // holds worker.mjs
  std::filesystem::path faketime;    // libfaketime, preloaded to fix the clock
};

// The installed helper: the resource finder's places and the build's libfaketime.
Location default_location();

// The engine's position of a diagnostic: lines and columns from 0, columns
// counted in code points.
struct Range {
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

struct Diagnostic {
  std::string severity;  // "error", "warning", "info" or "hint"
  std::string path;      // virtual path of the file, empty when none
  std::optional<Range> range;
  std::string message;
};

// The fonts of one compiler: searched once per key by each helper.
struct FontSet {
  std::string key;
  std::vector<std::string> dirs;
};

struct Request {
  FontSet fonts;
  std::vector<std::string> live_font_keys;  // helpers drop compilers of other keys
  std::string main_path;                    // virtual path of the main file
  std::vector<std::pair<std::string, std::string>> sources;  // virtual path, Typst text
  std::vector<std::pair<std::string, std::string>> files;    // virtual path, bytes
  bool want_pdf = false;
  bool want_page_hashes = false;
  std::int64_t creation_timestamp = 1767268800;  // 2026-01-01 12:00 UTC: equal input, equal bytes
};

using PageHash = unsigned __int128;

struct Output {
  std::size_t page_count = 0;
  // One 128-bit hash per page over its vector form; none when the helper
  // could not split the pages.
  std::optional<std::vector<PageHash>> page_hashes;
  std::string pdf;
  std::vector<Diagnostic> warnings;
};

struct Failure {
  enum class Kind : std::uint8_t {
    Unavailable,    // no helper could be started
    CompileErrors,  // the document has errors (diagnostics)
    ExportFailed,   // the PDF could not be written
    Aborted,        // the engine aborted or the helper died
    TimedOut,       // past the deadline: the helper was killed
  };
  Kind kind = Kind::Unavailable;
  std::string stage;  // "compile", "export" or "rasterize" for Aborted
  std::string message;
  std::vector<Diagnostic> diagnostics;
};

// Runs one request on an idle helper (starting one when none is idle) and
// waits for its answer until the deadline.
Result<Output, Failure> run(const Request& request, Clock::time_point deadline,
                            const Location& location = default_location());

// Process ids of the helpers alive now, busy or idle (for tests).
std::vector<pid_t> live_helper_pids();

}  // namespace lorvix::typst_helper
