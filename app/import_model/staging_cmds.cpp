/*
 * Registers two reading commands under their names, with the argument keys each handler takes.
 * Both handlers resolve lib_path through library_root first, and TRY returns its failure before
 * the store or the log is read.
 */
#include "app/import_model/staging_cmds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/import_model/candidate.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/history.hpp"
#include "app/import_model/store.hpp"

namespace lorvix::commands {

void register_import_staging_commands(Registry& registry) {
  registry.add("import_list_pending", Mode::Sync, {"lib_path"},
               [](const std::string& lib_path) -> Result<std::vector<import::CandidateQuestion>, AppError> {
                 auto listed = import::store::list_candidates(TRY(import::library_root(lib_path)));
                 // The store has its own error type, which the command's result cannot carry.
                 if (!listed) return fail(AppError::from(std::move(listed).error()));
                 return std::move(*listed);
               });
  // limit stays empty when none is given; read_history then uses 200.
  registry.add("import_history", Mode::Sync, {"lib_path", "limit"},
               [](const std::string& lib_path, std::optional<std::uint64_t> limit)
                   -> Result<std::vector<import::history::ImportEventRecord>, AppError> {
                 return import::history::read_history(TRY(import::library_root(lib_path)), limit);
               });
}

}  // namespace lorvix::commands
