// What every import path shares: the library root of a path the interface
// sends, the import event log `.index/import-events.jsonl` (append only, one
// JSON object per line) and the progress events to the interface. All of it
// is best effort: a failure is logged as a warning and never fails the import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/registry.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/clock.hpp"
#include "app/import_model/store.hpp"

namespace lorvix::import {

namespace fs = std::filesystem;

inline constexpr std::string_view kEventLogFile = "import-events.jsonl";
inline constexpr std::string_view kProgressEvent = "import://progress";
inline constexpr std::string_view kBatchProgressEvent = "import://batch-progress";

// An existing folder (links followed) is the root; anything else stands for
// a file in it, so its parent is (a path without one comes back unchanged).
fs::path lib_root_of(const fs::path& path);

// The root of `lib_path` (as lib_root_of), refused unless it is a library:
// no import writes its staging folder or event log into another folder.
Result<fs::path, AppError> library_root(const fs::path& lib_path);
// The same, refused too when the library cannot be written: asked before a
// page is fetched, a model called or a candidate touched.
Result<fs::path, AppError> writable_library_root(const fs::path& lib_path);

// <root>/.index/import-events.jsonl
fs::path event_log_path(const fs::path& root);

// Appends {"count","detail","event","source_type","ts"} and a line feed with
// one write on a descriptor opened for appending, so that lines written by
// several threads and processes at once never mix.
void emit_import_event(const fs::path& root, std::string_view event, std::string_view source_type,
                       std::uint64_t count, std::string_view detail);

// One "import.staged" record per source type, in byte order of the type.
void emit_staged_events_grouped(const fs::path& root, std::span<const CandidateQuestion> candidates);

// "import://progress" before the nonce is added.
struct ImportProgressEvent {
  std::string source_type;
  ImportIntent intent = ImportIntent::ImportReview;
  std::string stage;
  std::string status;  // "started", "progress", "completed" or "failed"
  std::uint64_t candidate_count = 0;
  // A batch approval's step: the candidates it approved ("itemIds"), so that
  // the inbox drops them as they go; absent for every other import.
  std::optional<std::vector<std::string>> item_ids;
};
void to_json(nlohmann::ordered_json& j, const ImportProgressEvent& e);

// "import://batch-progress" before the nonce is added.
struct ImportBatchProgressEvent {
  std::string batch_id;
  std::uint32_t total_files = 0;
  std::uint32_t file_index = 0;
  std::string file_path;
  std::string status;  // "processing", "done" or "failed"
  std::optional<std::string> stage;  // none for the file-level events
};
void to_json(nlohmann::ordered_json& j, const ImportBatchProgressEvent& e);

// Both go to the main window only, with the session nonce.
// (The handle is named from the root: import::commands is the commit's.)
void emit_import_progress_with_intent(const ::lorvix::commands::AppHandle& app, std::string_view source_type,
                                      std::string_view stage, std::string_view status,
                                      std::uint64_t candidate_count, ImportIntent intent);
void emit_import_progress(const ::lorvix::commands::AppHandle& app, const ImportProgressEvent& event);
void emit_import_batch_progress(const ::lorvix::commands::AppHandle& app, std::string_view batch_id,
                                std::uint32_t total_files,
                                std::uint32_t file_index, std::string_view file_path, std::string_view status,
                                std::optional<std::string_view> stage);

}  // namespace lorvix::import
