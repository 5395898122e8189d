/*
 * Moves exam records between memory and the JSON files in the library's exams folder. Reading goes
 * from file text through manifest_from_text to the strict read_value; loading a single record
 * reports its failures, while listing the folder skips entries it cannot use. Writing is split in
 * two: reserve_generated_record claims a free id by creating its file through OccupiedSlot, and
 * commit later fills that file with the text from write_manifest. The remaining functions shape
 * records and render results into JSON replies.
 */
#include "app/exam/exam_manifest.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/exam/plan_error.hpp"
#include "core/base/utf8.hpp"
#include "core/exam_plan.hpp"

namespace lorvix::exam_manifest {

namespace {

json_strict::ReadResult<> read_status(const json_strict::Value& v, ExamRecordStatus& out) {
  return json_strict::read_enum(v, out, {{"draft", ExamRecordStatus::Draft}, {"archived", ExamRecordStatus::Archived}});
}

// The part of a file name after its last dot; a name that is only a leading
// dot and a word has none.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::uint64_t count_items(const exam::ExamPlanWire& plan) {
  std::uint64_t n = 0;
  for (const auto& group : plan.groups) n += group.items.size();
  return n;
}

}  // namespace

std::string_view name_of(ExamRecordStatus status) {
  return status == ExamRecordStatus::Archived ? "archived" : "draft";
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ExamManifest& out) {
  json_strict::ObjectReader r(v, "struct ExamManifest");
  r.required("status", out.status, read_status);
  r.required("plan", out.plan);
  r.required("createdAt", out.created_at);
  r.required("updatedAt", out.updated_at);
  r.optional("itemHashes", out.item_hashes);
  return r.finish();
}

Result<ExamManifest> manifest_from_text(std::string_view text) { return as_text(json_strict::read<ExamManifest>(text)); }

Result<std::string> write_manifest(const ExamManifest& manifest) {
  nlohmann::ordered_json j;
  // ordered_json keeps keys in the order they are first assigned, so the order of these statements
  // is the order in the file.
  j["status"] = name_of(manifest.status);
  j["plan"] = exam::to_json(manifest.plan);
  j["createdAt"] = manifest.created_at;
  j["updatedAt"] = manifest.updated_at;
  auto hashes = nlohmann::ordered_json::object();
  for (const auto& [qid, hash] : manifest.item_hashes) hashes[qid] = hash;  // std::map: byte order
  j["itemHashes"] = std::move(hashes);
  // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary failed
  // result.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

fs::path manifest_path(const fs::path& root, std::string_view exam_id) {
  return root / "exams" / (std::string(exam_id) + ".json");
}

std::string manifest_rel_path(std::string_view exam_id) { return fmt::format("exams/{}.json", exam_id); }

Result<ExamManifest, CodedError> load_exam_manifest_impl(const fs::path& root, std::string_view exam_id) {
  // The id is checked before it becomes part of a path; manifest_path itself would take any text,
  // separators and dots included.
  if (auto ok = exam_plan::validate_id(exam_id); !ok)
    return fail(CodedError::bracket("E-CMD-PARSE", "exam_id 不合法: " + ok.error().text()));
  const fs::path path = manifest_path(root, exam_id);
  auto text = os::read_text(path);
  if (!text)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("读试卷记录 {} 失败: {}", path.string(), text.error().message)));
  auto manifest = manifest_from_text(*text);
  if (!manifest) return fail(CodedError::bracket("E-CMD-PARSE", "解析试卷记录 JSON 失败: " + manifest.error()));
  return std::move(*manifest);
}

Result<std::vector<std::pair<std::string, ExamManifest>>, CodedError> read_manifests(const fs::path& root) {
  const fs::path dir = root / "exams";
  std::vector<std::pair<std::string, ExamManifest>> out;
  std::error_code ec;
  // A missing folder and a plain file called exams both end here with an empty list; a directory
  // that cannot be listed is an error.
  if (!fs::is_directory(dir, ec)) return out;
  auto entries = os::list_dir(dir);
  if (!entries)
    return fail(CodedError::bracket("E-CMD-IO",
                                    fmt::format("读 exams 目录 {} 失败: {}", dir.string(), entries.error().message)));
  for (const auto& entry : *entries) {
    const std::string name = entry.path.filename().string();
    if (extension_of(name) != "json") continue;
    // Five is the length of ".json". extension_of gives nothing for a name that is just .json, so
    // the id left here has at least one character.
    std::string id = name.substr(0, name.size() - 5);
    // The id goes into JSON replies as text, and nlohmann's dump throws on bytes that are not
    // UTF-8.
    if (!utf8::is_valid(id)) continue;
    auto text = os::read_text(entry.path);
    if (!text) continue;
    auto manifest = manifest_from_text(*text);
    if (!manifest) continue;
    out.emplace_back(std::move(id), std::move(*manifest));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.updated_at > b.second.updated_at; });
  return out;
}

// When creation fails no slot comes into being, so no destructor runs that could delete a file
// that was already there.
os::IoResult<OccupiedSlot> OccupiedSlot::create(fs::path path) {
  auto fd = TRY(os::create_new_file(path));
  return OccupiedSlot(std::move(path), std::move(fd));
}

os::IoResult<> OccupiedSlot::commit(std::string_view bytes) {
  // A failed fill removes the file itself; removing it again later could
  // take a file another compose has created under the freed name meanwhile.
  committed_ = true;
  return os::fill_new_file(std::move(fd_), path_, bytes, true);
}

// The source is marked committed because its destructor still runs after the move; otherwise
// handing a slot on by value would delete the file it has just claimed.
OccupiedSlot::OccupiedSlot(OccupiedSlot&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), committed_(std::exchange(other.committed_, true)) {}

OccupiedSlot::~OccupiedSlot() {
  // Closes the file before removing it. The error_code overload keeps a failed remove from
  // throwing out of the destructor.
  fd_.reset();
  if (!committed_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

// The creation itself is the test for a free id, so two composes running at once cannot both claim
// the same file. The exams folder must exist already: without it creation fails with an error
// other than file_exists, which ends the loop at once. If the ids for k = 0 and k = 1 are taken,
// the record gets the one for now + 2.
Result<ReservedRecord, CodedError> reserve_generated_record(const fs::path& root, std::string_view name,
                                                            std::string_view fallback, std::int64_t now) {
  for (std::uint64_t k = 0; k < kIdSuffixes; ++k) {
    // Comparing against the maximum less k avoids overflow in the sum: with now one below the
    // maximum, k = 1 still adds up to the maximum and k = 2 is clamped to it.
    const std::int64_t seed =
        now > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(k)
            ? std::numeric_limits<std::int64_t>::max()
            : now + static_cast<std::int64_t>(k);
    std::string id = exam_plan::generate_exam_id(name, fallback, static_cast<std::uint64_t>(seed));
    TRY(as_coded(exam_plan::validate_id(id)));
    const fs::path path = manifest_path(root, id);
    auto created = OccupiedSlot::create(path);
    if (created) return ReservedRecord{std::move(id), std::move(*created)};
    if (created.error().code != std::errc::file_exists)
      return fail(CodedError::bracket("E-CMD-IO",
                                      fmt::format("预占试卷记录 {} 失败: {}", path.string(), created.error().message)));
  }
  return fail(CodedError::bracket("E-CMD-CONFLICT", "自动生成 exam_id 已全部被占用,请重试"));
}

ExamManifestRef ExamManifestRef::of(std::string exam_id, ExamRecordStatus status, std::int64_t updated_at) {
  std::string rel = manifest_rel_path(exam_id);
  return ExamManifestRef{std::move(exam_id), std::move(rel), status, updated_at};
}

nlohmann::ordered_json to_json(const ExamManifestRef& ref) {
  nlohmann::ordered_json j;
  j["examId"] = ref.exam_id;
  j["examPath"] = ref.exam_path;
  j["status"] = name_of(ref.status);
  j["updatedAt"] = ref.updated_at;
  return j;
}

// The two-argument form is the hook nlohmann::json finds by argument-dependent lookup when a reply
// is converted; it defers to the one-argument overload above.
void to_json(nlohmann::ordered_json& j, const ExamManifestRef& ref) { j = to_json(ref); }

ExamManifestEntry ExamManifestEntry::from_manifest(std::string id, const ExamManifest& manifest) {
  return ExamManifestEntry{std::move(id),       manifest.plan.name, manifest.plan.subject, manifest.plan.total_score,
                           count_items(manifest.plan), manifest.status, manifest.updated_at};
}

nlohmann::ordered_json to_json(const ExamManifestEntry& entry) {
  nlohmann::ordered_json j;
  j["examId"] = entry.exam_id;
  j["name"] = entry.name;
  j["subject"] = entry.subject;
  j["totalScore"] = entry.total_score;
  j["itemCount"] = entry.item_count;
  j["status"] = name_of(entry.status);
  j["updatedAt"] = entry.updated_at;
  return j;
}

void to_json(nlohmann::ordered_json& j, const ExamManifestEntry& entry) { j = to_json(entry); }

nlohmann::ordered_json to_json(const ExamArchiveEntry& entry) {
  nlohmann::ordered_json j = to_json(entry.entry);
  // null means the drift is unknown, an empty array that it is known and nothing drifted.
  j["driftedQids"] = entry.drifted_qids ? nlohmann::ordered_json(*entry.drifted_qids) : nlohmann::ordered_json(nullptr);
  return j;
}

void to_json(nlohmann::ordered_json& j, const ExamArchiveEntry& entry) { j = to_json(entry); }

}  // namespace lorvix::exam_manifest

namespace lorvix::exam {

nlohmann::ordered_json to_json(const RenderedExam& rendered) {
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["pdfPath"] = rendered.pdf_path;
  j["texPath"] = or_null(rendered.tex_path);
  j["texSource"] = or_null(rendered.tex_source);
  j["buildLogPath"] = or_null(rendered.build_log_path);
  j["warnings"] = rendered.warnings;
  j["durationMs"] = rendered.duration_ms;
  j["estimatedDurationMs"] = rendered.estimated_duration_ms;
  j["engine"] = render_settings::engine_text(rendered.engine);
  return j;
}

void to_json(nlohmann::ordered_json& j, const RenderedExam& rendered) { j = to_json(rendered); }

}  // namespace lorvix::exam
