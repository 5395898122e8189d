// Handout records: one JSON file per handout in the library's `handouts`
// folder, holding the normalised plan and its compose times. The pretty
// writer, the strict reader and the loader the load and render commands use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"
#include "core/handout_plan.hpp"
#include "core/handout_wire.hpp"

namespace lorvix::handout {

namespace fs = std::filesystem;

// A record is never written or read when larger than this.
inline constexpr std::size_t kMaxRecordBytes = 2u << 20;

struct HandoutManifest {
  HandoutPlanWire plan;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, HandoutManifest& out);
// Strict: a key twice in one object (`kind` of a block included) fails.
Result<HandoutManifest> manifest_from_text(std::string_view text);
// Two-space indentation, every key, no final line feed.
Result<std::string> write_manifest(const HandoutManifest& manifest);

// <root>/handouts/<id>.json; the id is not checked here.
fs::path manifest_path(const fs::path& root, std::string_view document_id);

// documentKind "handout", everything else carried over.
HandoutPlanWire to_wire(handout_plan::HandoutPlan plan);

// exam_plan::validate_id's failure naming document_id.
Result<void, exam::PlanError> validate_document_id(std::string_view document_id);

// The stored plan of `document_id`, checked and normalised; only reads.
Result<HandoutPlanWire, CodedError> load_handout_impl(const fs::path& root, std::string_view document_id);

}  // namespace lorvix::handout
