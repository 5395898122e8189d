// Question-pack import: a .lrpack merged straight into a library, bypassing
// the inbox. The archive is checked on its central directory, unpacked in
// small chunks into a private temporary folder with the real sizes checked
// again, its manifest read strictly; then every listed question is committed
// (skipped when the library holds the same body under its id, reassigned when
// the id is taken), its files and shared media copied, and the pack's folder
// tree merged by folder name.
//
// Fatal failures are coded E-CMD-IMPORT-PACK and come before anything is
// written to the library; failures of single questions go into the report.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/runtime.hpp"
#include "app/base/zipfile.hpp"
#include "app/commands/registry.hpp"
#include "app/handout/export.hpp"
#include "app/import/commands.hpp"
#include "app/index/index.hpp"
#include "app/index/search_state.hpp"
#include "app/base/error.hpp"
#include "app/storage/folders.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::pack {

namespace fs = std::filesystem;

// Every list keeps the order of the manifest's question_ids. A question whose
// media copy failed is in imported or reassigned and in failed.
struct ImportMergeReport {
  std::vector<std::string> imported;
  std::vector<std::string> skipped_duplicate;
  std::vector<std::pair<std::string, std::string>> reassigned;  // [pack id, new id]
  std::vector<std::pair<std::string, std::string>> failed;      // [id, reason]; "(folders.json)" for the merge
};
void to_json(nlohmann::ordered_json& j, const ImportMergeReport& r);

// The writer's limits: what it writes is what this reads.
inline constexpr std::uint64_t kMaxEntries = export_::kMaxPackEntries;
inline constexpr std::uint64_t kMaxEntryBytes = export_::kMaxPackEntryBytes;
inline constexpr std::uint64_t kMaxTotalBytes = export_::kMaxPackTotalBytes;
inline constexpr std::uint64_t kMaxRatio = export_::kMaxPackRatio;
inline constexpr std::size_t kChunkBytes = 8192;

// Numbers the temporary folders of the imports of this process.
extern std::atomic<std::uint64_t> TMP_SEQ;

// The refusals of the central directory: too many entries, an entry or the
// sum declaring too much, a suspicious compression ratio.
Result<void, CodedError> check_central_directory(
    std::uint64_t entry_count, const std::function<Result<zipfile::EntryInfo>(std::uint64_t)>& entry);

// A private temporary folder (mode 0700, never an existing path) holding the
// unpacked pack; removed with everything in it when the object goes.
class ExtractedPack {
 public:
  explicit ExtractedPack(fs::path dir) : dir_(std::move(dir)) {}
  ExtractedPack(ExtractedPack&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ExtractedPack& operator=(ExtractedPack&&) = delete;
  ExtractedPack(const ExtractedPack&) = delete;
  ~ExtractedPack();
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

Result<ExtractedPack, CodedError> extract_pack_to_tempdir(const fs::path& pack_path);

// Removes the temporary folders ("lorvix-import-pack-<pid>-…" in the system's
// temporary folder) of imports whose process has ended: an import killed
// midway never removed its own. Run by every import and at start-up.
std::size_t sweep_stale_import_dirs();

// Whether a file of the pack replaces one of the same name in the library.
enum class MediaCopy { replace, only_missing };

// Copies the pack's files of question `pack_id` into the library's folder of
// `stored_id` (made beneath the library, no link followed), and each stub's
// shared object into the shared store unless it is there already — only when
// the object's hash (12 characters, as the stub's) and size are the stub's.
Result<void, CodedError> copy_question_media(const fs::path& pack_dir, std::string_view pack_id,
                                             const fs::path& root, std::string_view stored_id,
                                             MediaCopy mode = MediaCopy::replace);

// Pack id → id in the library, for the questions of this import.
using IdMap = std::unordered_map<std::string, std::string>;
// Folders matched by exact name level by level (missing ones created); only
// mapped items are added, each once.
void merge_folder_nodes(const folders::Nodes& pack_nodes, folders::Nodes& target, const IdMap& ids);

// Replaces the index's folder membership from the library's folders.json;
// failures are only logged.
void sync_folder_members_after_import(const fs::path& root, index::Index& index);

// The merge with an index the caller opened (and keeps in step with the
// library). Questions are committed in batches, their files written side by
// side on `pool`'s bounded map (all on the caller's thread without one); the
// folder merge and the folder membership it gives follow in the library's
// tree turn.
Result<ImportMergeReport, CodedError> import_pack_impl(index::Index& index, const fs::path& root,
                                                       const fs::path& pack_path, runtime::Runtime* pool = nullptr);

// A question an import of a pack would refuse: the words its failure list
// would give, and its reasons one by one.
struct PackRefusal {
  std::string id;
  std::string message;
  std::vector<commands::Refusal> reasons;
};
void to_json(nlohmann::ordered_json& j, const PackRefusal& r);
// The pack id and source judged as the import judges them before committing
// (the id's form, then the commit's checks); none when it would take it.
std::optional<PackRefusal> refusal_of(std::string_view id, std::string_view text);

// What an export of these questions (all, when none are given, chosen as the
// export chooses them) would carry that an import refuses, in export order.
struct ImportPreview {
  std::uint64_t question_count = 0;
  std::vector<PackRefusal> refused;
};
void to_json(nlohmann::ordered_json& j, const ImportPreview& p);
Result<ImportPreview, CodedError> preview_import(const fs::path& root, const std::optional<std::vector<std::string>>& ids,
                                                 runtime::Runtime* pool = nullptr);

// The desktop command's work: a rescan of the library's index, the pack
// unpacked and its manifest read, the rescanned index put into SearchState
// (which keeps its old one when any of these fails), then the merge with the
// SearchState lock taken for each batch and for the folder merge, never
// between them, so that a save beside the import waits for one batch at most.
Result<ImportMergeReport, AppError> import_pack(const fs::path& root, const fs::path& pack_path, SearchState& search,
                                               runtime::Runtime* pool = nullptr);

}  // namespace lorvix::import::pack

namespace lorvix::commands {
void register_pack_commands(Registry& registry);
}  // namespace lorvix::commands
