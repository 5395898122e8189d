// The exam record commands besides compose: drafts are saved under the plan's
// id and replace any record of that id, one record's plan is loaded back, and
// the records are listed, the archived ones with the questions that changed
// in the library since they were composed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/base/error.hpp"
#include "app/exam/exam_manifest.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam::records {

namespace fs = std::filesystem;

// Whole Unix seconds of the system clock; "[E_CMD_IO] 时钟读取失败: …" when it
// reads earlier than 1970.
Result<std::int64_t, CodedError> read_clock();

// `now` is the new updatedAt and, for a new id, the createdAt and the seed of
// the generated id. The record is replaced atomically.
Result<exam_manifest::ExamManifestRef, CodedError> save_exam_draft_impl(const fs::path& root, ExamPlanWire plan,
                                                                        std::int64_t now);

// The plan of the record, whatever its status.
Result<ExamPlanWire, CodedError> load_exam_draft(const fs::path& root, std::string_view draft_id);

std::vector<exam_manifest::ExamManifestEntry> list_exam_drafts(
    const std::vector<std::pair<std::string, exam_manifest::ExamManifest>>& records);
// Drift is left unknown (null) when the index cannot be opened, has never
// indexed a file, or cannot answer.
std::vector<exam_manifest::ExamArchiveEntry> list_exam_archives(
    const fs::path& root, const std::vector<std::pair<std::string, exam_manifest::ExamManifest>>& records);

}  // namespace lorvix::exam::records
