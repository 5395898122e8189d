// Composing an exam: the plan is checked against the library index, the
// current content hash of every question is recorded, and a new archived
// record is written under a freshly generated id. The interface's
// compose_exam and the command-line compose share this body.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/base/error.hpp"
#include "app/exam/exam_manifest.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam::compose {

// `now` (whole Unix seconds) is the record's times and the seed of its id;
// the plan's own examId is ignored. A taken id moves the seed on a second
// at a time to the first free one, so any number of papers composed in one
// second all get one. A failure after the record file was reserved removes
// it again.
Result<exam_manifest::ExamManifestRef, CodedError> compose_exam_impl(const std::filesystem::path& root,
                                                                     ExamPlanWire plan, std::int64_t now);

}  // namespace lorvix::exam::compose
