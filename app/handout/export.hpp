// Question packs (.lrpack), the format other libraries import: a ZIP archive
// of each question's source and asset files, the shared media objects their
// stubs name, the folder tree reduced to the carried questions and a manifest
// — and the library export that writes one and moves it into place whole.
//
// The namespace is `export_` because `export` is a C++ keyword.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/storage/folders.hpp"
#include "app/storage/library.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::export_ {

namespace fs = std::filesystem;

// The pack's manifest.json; snake_case keys in this order. Importers accept
// only schema "1".
struct PackManifest {
  std::string schema = "1";
  std::optional<std::string> source_library_uuid;
  std::string source_library_name;
  std::string exported_at;  // 2026-01-31T08:05:09Z
  std::string app_version;
  std::uint64_t question_count = 0;
  std::vector<std::string> question_ids;

  bool operator==(const PackManifest&) const = default;
};
void to_json(nlohmann::ordered_json& j, const PackManifest& m);
// Every key but source_library_uuid required; unknown keys skipped.
json_strict::ReadResult<> read_value(const json_strict::Value& v, PackManifest& out);
// Strict: a key given twice anywhere is refused.
Result<PackManifest> parse_manifest(std::string_view text);

// Two-space indentation, one member or element per line, no final line feed.
Result<std::string> render_pretty(const nlohmann::ordered_json& value);

// What a pack may hold, on the pack importer's reading of its central
// directory; a pack the writer would make beyond them is refused as it is
// written, so that every pack written can be read back. Entries: ten files
// for each question of a 50,000-question bank. An entry that deflates beyond
// the ratio (its size over its compressed size) is stored as it is instead.
inline constexpr std::uint64_t kMaxPackEntries = 500'000;
inline constexpr std::uint64_t kMaxPackEntryBytes = 524'288'000;    // 500 MiB
inline constexpr std::uint64_t kMaxPackTotalBytes = 2'147'483'648;  // 2 GiB
inline constexpr std::uint64_t kMaxPackRatio = 100;

// Writes a pack of `ids` (in order, not de-duplicated) to `out_path`, which
// must not exist. Failures are "E-CMD-EXPORT: …"; a partial file may remain
// at `out_path` and is the caller's to remove.
Result<void, CodedError> write_pack(const fs::path& root, const std::vector<std::string>& ids,
                                    const library::LibraryMeta& meta, const fs::path& out_path);

// The question folders of a library (items/<id>.q), each list in byte order;
// none without an items folder.
struct QuestionDirs {
  std::vector<std::string> ids;
  // The sources of the folders whose name is not UTF-8 (a zip made on a GBK
  // system), which no id leads back to: "items/<name>.q/source.lrq" with the
  // name made readable, as the scan lists them.
  std::vector<std::string> not_utf8;
};
Result<QuestionDirs> list_question_dirs(const fs::path& root);
// Only the ids of list_question_dirs.
Result<std::vector<std::string>> list_all_question_dirs(const fs::path& root);

// Keeps in every folder's items, at every depth, only the ids in `ids`.
void retain_items_in_scope(folders::Nodes& nodes, const std::unordered_set<std::string>& ids);

// ---- library export ----

struct ExportReport {
  std::uint64_t question_count = 0;
  std::string out_path;
  // The whole bank's questions it could not carry (QuestionDirs::not_utf8).
  std::vector<std::string> left_out;
};
void to_json(nlohmann::ordered_json& j, const ExportReport& r);

// What the teacher is told of the questions a whole-bank export left out.
std::string left_out_note(const std::vector<std::string>& left_out);

// Numbers the temporary files of the exports of this process.
extern std::atomic<std::uint64_t> TMP_SEQ;

// "<folder of out_path>/.<name>.tmp-<pid>-<seq>"; "export" stands for a name
// that is missing or not UTF-8. Takes the next number of TMP_SEQ.
fs::path next_tmp_path(const fs::path& out_path);

// Ids made only of ASCII letters, digits, "-" and "_", in the given order.
std::vector<std::string> keep_exportable_ids(const std::vector<std::string>& ids);

// The ids an export takes: the given ones filtered as above, or every
// question folder of the library, with those it leaves out (`not_utf8`);
// "没有可导出的题目" when no id is left.
Result<QuestionDirs, CodedError> chosen_ids(const fs::path& library, const std::optional<std::vector<std::string>>& ids);

// Exports the ids chosen as above to a temporary file beside `out_path` and
// renames it over `out_path`. The library is never changed; after a failure
// no temporary file is left and a file at `out_path` is untouched.
Result<ExportReport, CodedError> export_library(const fs::path& library,
                                                const std::optional<std::vector<std::string>>& ids,
                                                const std::string& out_path);

}  // namespace lorvix::export_
