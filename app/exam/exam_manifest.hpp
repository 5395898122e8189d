// Exam records: one JSON file per exam in the library's `exams` folder,
// holding the plan with its status, its times and, for composed exams, the
// content hash of every question at compose time. The writer, the strict
// reader, the loader, the listing and the rows the exam commands answer with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/os/file.hpp"
#include "app/render/render_settings.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam_manifest {

namespace fs = std::filesystem;

enum class ExamRecordStatus : std::uint8_t { Draft, Archived };
std::string_view name_of(ExamRecordStatus status);

struct ExamManifest {
  ExamRecordStatus status = ExamRecordStatus::Draft;
  exam::ExamPlanWire plan;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::map<std::string, std::string> item_hashes;  // qid -> content hash, in byte order
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamManifest& out);
// Strict: a known key twice, a status other than "draft"/"archived", a null
// itemHashes or trailing text fail; messages end with line and column.
Result<ExamManifest> manifest_from_text(std::string_view text);
// Pretty, two-space indentation, every key written (absent values as null),
// no final line feed. Fails only for text that is not UTF-8.
Result<std::string> write_manifest(const ExamManifest& manifest);

// <root>/exams/<id>.json; the id is not checked here.
fs::path manifest_path(const fs::path& root, std::string_view exam_id);
// "exams/<id>.json", always with "/".
std::string manifest_rel_path(std::string_view exam_id);

// The record of a valid id, or "[E_CMD_PARSE] exam_id 不合法: …",
// "[E_CMD_IO] 读试卷记录 … 失败: …", "[E_CMD_PARSE] 解析试卷记录 JSON 失败: …".
Result<ExamManifest, CodedError> load_exam_manifest_impl(const fs::path& root, std::string_view exam_id);

// Every readable record of <root>/exams with its file name (without
// ".json"), newest first; equal times keep the folder's order. Unreadable
// entries are skipped silently; a missing folder lists as empty.
Result<std::vector<std::pair<std::string, ExamManifest>>, CodedError> read_manifests(const fs::path& root);

// A record file just created exclusively for a new record. Dropping it
// closes the file and, unless committed, deletes it again, so a compose that
// fails after reserving its id leaves no file behind.
class OccupiedSlot {
 public:
  // Creates `path` exclusively (permission bits 0666 before the umask);
  // already-exists when anything is there.
  static os::IoResult<OccupiedSlot> create(fs::path path);

  // Writes all bytes, syncs them to the device and closes; a failure
  // removes the file.
  os::IoResult<> commit(std::string_view bytes);

  OccupiedSlot(OccupiedSlot&& other) noexcept;
  OccupiedSlot& operator=(OccupiedSlot&&) = delete;
  OccupiedSlot(const OccupiedSlot&) = delete;
  ~OccupiedSlot();

 private:
  OccupiedSlot(fs::path path, os::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  os::UniqueFd fd_;
  bool committed_ = false;
};

// The ids a seed can give: its suffix keeps six base-36 digits.
inline constexpr std::uint64_t kIdSuffixes = 2'176'782'336;  // 36^6

// A new record's file, reserved under an id generated from the plan's name
// (else `fallback`) and a seed: the first second from `now` on whose id is
// free, so that any number of records made in one second each get their
// own and none is written over another.
struct ReservedRecord {
  std::string id;
  OccupiedSlot slot;
};
Result<ReservedRecord, CodedError> reserve_generated_record(const fs::path& root, std::string_view name,
                                                            std::string_view fallback, std::int64_t now);

// The reply of the record writers.
struct ExamManifestRef {
  std::string exam_id;
  std::string exam_path;
  ExamRecordStatus status = ExamRecordStatus::Draft;
  std::int64_t updated_at = 0;

  static ExamManifestRef of(std::string exam_id, ExamRecordStatus status, std::int64_t updated_at);
};
nlohmann::ordered_json to_json(const ExamManifestRef& ref);
void to_json(nlohmann::ordered_json& j, const ExamManifestRef& ref);

// One row of the record lists.
struct ExamManifestEntry {
  std::string exam_id;  // the file name, not the plan's id
  std::string name;
  std::string subject;
  std::int32_t total_score = 0;
  std::uint64_t item_count = 0;
  ExamRecordStatus status = ExamRecordStatus::Draft;
  std::int64_t updated_at = 0;

  static ExamManifestEntry from_manifest(std::string id, const ExamManifest& manifest);
};
nlohmann::ordered_json to_json(const ExamManifestEntry& entry);
void to_json(nlohmann::ordered_json& j, const ExamManifestEntry& entry);

// A row of the archive list: drifted ids, or none when drift is unknown.
struct ExamArchiveEntry {
  ExamManifestEntry entry;
  std::optional<std::vector<std::string>> drifted_qids;
};
nlohmann::ordered_json to_json(const ExamArchiveEntry& entry);
void to_json(nlohmann::ordered_json& j, const ExamArchiveEntry& entry);

}  // namespace lorvix::exam_manifest

namespace lorvix::exam {

// The reply of the whole-paper render commands, written compact.
struct RenderedExam {
  std::string pdf_path;
  std::optional<std::string> tex_path;
  std::optional<std::string> tex_source;
  std::optional<std::string> build_log_path;
  std::vector<std::string> warnings;
  std::uint64_t duration_ms = 0;
  std::uint64_t estimated_duration_ms = 120'000;
  // The engine that made the PDF: TeX unless the Typst route made it.
  render_settings::RenderEngine engine = render_settings::RenderEngine::XeLaTeX;
};
nlohmann::ordered_json to_json(const RenderedExam& rendered);
void to_json(nlohmann::ordered_json& j, const RenderedExam& rendered);

}  // namespace lorvix::exam
