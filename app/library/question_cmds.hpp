// Saving one question: the shared save path with its gate (same id, closed
// metadata block, one question per file, no lint errors), the atomic write,
// the backup of the previous text, re-indexing and the exact-duplicate
// report; the lint of unsaved text; the revision list, restore of a revision
// and library snapshots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/index/index.hpp"
#include "app/index/search_state.hpp"
#include "app/index/write_lock.hpp"
#include "app/plugin/hooks.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::question_cmds {

namespace fs = std::filesystem;

struct SaveOutcome {
  std::string id;
  std::string file;  // library-relative, as the index knows it
  std::optional<std::string> backup_path;
  bool reindexed = false;
  std::uint64_t skipped = 0;
  std::vector<std::string> duplicate_of;
};
void to_json(nlohmann::ordered_json& j, const SaveOutcome& o);

struct Diagnostic {
  std::string rule;
  std::string severity;
  std::uint32_t line = 0;
  std::string message;
};
void to_json(nlohmann::ordered_json& j, const Diagnostic& d);

// The question-write lock and the loaded-root check live with the index, so
// that the import's writers below this area take the same objects.
using index::check_loaded_root;
using index::library_write_lock;

// The save path; failures are in the "CODE: text" form. Callers must not hold
// the library write lock. With `keep_surroundings`, text without white space
// at its ends (the trimmed form the index hands out) keeps the file's own
// leading and trailing bytes around it.
Result<SaveOutcome, CodedError> do_save_question(const fs::path& root, std::string_view id, std::string_view text,
                                                 index::Index& idx, bool keep_surroundings = false);

Result<SaveOutcome, AppError> save_question(const std::string& lib_path, const std::string& id,
                                            const std::string& content, SearchState& search,
                                            plugin::HookRunner& hooks);
std::vector<Diagnostic> lint_text(const std::string& text);

// The backup timestamps of a question.
Result<std::vector<std::string>, AppError> list_question_revisions(const std::string& lib_path, const std::string& id);
Result<SaveOutcome, AppError> restore_question(const std::string& lib_path, const std::string& id,
                                               const std::string& timestamp, SearchState& search);
// The path of the snapshot made.
Result<std::string, AppError> snapshot_now(const std::string& lib_path);

// Body of the background snapshot thread: failures are logged and reported as
// an interface event, never to the caller.
void run_background_snapshot(const fs::path& root);

}  // namespace lorvix::question_cmds

namespace lorvix::commands {
void register_question_commands(Registry& registry);
// The managed states these commands take: an empty SearchState and, until a
// plugin runtime registers its own, the pass-through hook runner.
void manage_question_states(StateRegistry& states);
}  // namespace lorvix::commands
