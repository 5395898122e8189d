// Workbooks (.xlsx) into candidates without a model: our own reader of the
// workbook parts on pugixml (a sheet's used range comes from its valued cells
// only, held sparse and sized before any row is laid out), the preview with
// guessed column roles, and the commit of one sheet under the user's roles.
//
// Every failure is a CodedError "E-CMD-IMPORT-EXCEL_MAP: …" with the texts the
// interface shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "app/commands/registry.hpp"
#include "app/import/ooxml.hpp"
#include "app/import_model/candidate.hpp"
#include "app/index/index.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::excel {

namespace fs = std::filesystem;

inline constexpr std::string_view kErrorCode = "E-CMD-IMPORT-EXCEL_MAP";
inline constexpr std::string_view kCancelledCode = "E-CMD-IMPORT-CANCELLED";
inline constexpr std::uint64_t kMaxSheetCells = 2'000'000;
inline constexpr std::uint64_t kMaxTotalCells = 5'000'000;

// One typed cell as the workbook stores it; a number under a format other
// than General is the text the format shows of it (a date serial as its
// date, 0.25 under "0%" as 25%).
struct Cell {
  enum class Kind : std::uint8_t { Empty, Number, Text, Bool, Error };
  Kind kind = Kind::Empty;
  double number = 0;  // numbers and date serials alike
  std::string text;   // text, ISO date text, error name ("#DIV/0!")
  bool boolean = false;
};

// A sheet's valued cells, sparse; rows and columns are 0-based sheet
// positions (row 0 is sheet row 1, column 0 is column A).
struct UsedRange {
  struct Entry {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    Cell cell;
  };
  std::vector<Entry> cells;
  std::uint32_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;  // meaningful when cells is not empty

  // (last − first + 1) for rows times columns; 0 without cells.
  std::uint64_t cell_count() const;
};

// An open workbook over bytes it keeps.
class Workbook {
 public:
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // All sheets in workbook order, hidden and chart sheets included.
  const std::vector<std::string>& sheet_names() const;
  // The used range of the named sheet; a chart sheet gives an empty range.
  // Each sheet is read once: its inflated part is handed over to the reader.
  Result<UsedRange, CodedError> read_sheet(std::string_view name) const;
  // The file's bytes, as checked and read.
  std::string_view bytes() const;

 struct State;  // defined beside the reader

 private:
  friend Result<Workbook, CodedError> open_xlsx_from_bytes(std::string bytes);
  explicit Workbook(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The file checks (size, one capped read, signature, container) and the
// workbook's own parts, all from one read of the file.
Result<Workbook, CodedError> open_xlsx(const fs::path& path);
Result<Workbook, CodedError> open_xlsx_from_bytes(std::string bytes);

Result<void, CodedError> check_zip_uncompressed_bytes(std::string_view bytes, ooxml::KeptParts* keep = nullptr);
Result<void, CodedError> check_range_size(const UsedRange& range, std::string_view sheet);

struct HeaderRows {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;  // each padded to the header count
};
// Lays the range out densely, at most `max_rows` rows under the header; the
// caller has sized it with check_range_size.
HeaderRows split_header_rows(const UsedRange& range, std::size_t max_rows = SIZE_MAX);

// Trimmed text of a cell: numbers shortest and without exponent, booleans
// "true"/"false", errors by name.
std::string cell_text(const Cell& cell);

std::string guess_column_role(std::string_view header);
std::optional<std::string> guess_choice_role(std::string_view trimmed, std::string_view lower);

struct SheetPreview {
  std::string name;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> sample_rows;
  std::vector<std::string> guessed;
  std::uint64_t row_count = 0;

  bool operator==(const SheetPreview&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SheetPreview& p);

// The preview command's reply: {"sheets": [...]}.
struct WorkbookPreview {
  std::vector<SheetPreview> sheets;
};
void to_json(nlohmann::ordered_json& j, const WorkbookPreview& p);

Result<std::vector<SheetPreview>, CodedError> preview_impl(const fs::path& path);
// The same of a workbook already open.
Result<std::vector<SheetPreview>, CodedError> preview_workbook(const Workbook& book);

// The sheet and one role per column of its used range.
struct ExcelMapping {
  std::string sheet;
  std::vector<std::string> roles;
};
// An object {"sheet", "roles"} (other keys ignored) or the array [sheet, roles].
json_strict::ReadResult<> read_value(const json_strict::Value& v, ExcelMapping& out);

// The name the workbook's snapshot is stored under.
std::string safe_snapshot_name(std::string_view file_name);
// The ASCII letters of an answer, upper-case, sorted, each once.
std::vector<char> parse_answer_letters(std::string_view answer);
// Appends the solution block when `solution` holds more than white space.
void append_solution(std::string& text, const std::optional<std::string>& solution);

// What a commit shares with its caller. Candidates are staged in batches of
// kCommitBatch, each batch side by side on `pool`; `with_index` runs the
// duplicate hints of a batch with the open index (none: without one),
// holding it only meanwhile; `saved` hears of each batch staged (the count
// so far and the total); `cancelled`, asked before each batch and before the
// end, stops the commit (kCancelledCode) when it answers true.
inline constexpr std::size_t kCommitBatch = 500;
struct CommitContext {
  runtime::Runtime* pool = nullptr;
  std::function<Result<void, CodedError>(const std::function<void(index::Index*)>& work)> with_index;
  std::function<void(std::uint64_t saved, std::uint64_t total)> saved;
  std::function<bool()> cancelled;
};

// All or nothing: the batches are staged where the inbox does not look and
// shown together at the end, so a commit that fails, is stopped or killed
// leaves none of its candidates in the inbox.
Result<std::vector<CandidateQuestion>, CodedError> commit_impl(const fs::path& root, const fs::path& path,
                                                               std::string_view sheet,
                                                               const std::vector<std::string>& roles,
                                                               const CommitContext& context = {});

}  // namespace lorvix::import::excel

namespace lorvix::commands {
void register_excel_commands(Registry& registry);
}  // namespace lorvix::commands
