// The command that imports a Word document into the inbox: the reader's
// checks on one read of the file, the embedded pictures kept as a snapshot,
// the text through the structured parser or the model, the pictures bound to
// the candidates, duplicate hints, staging, progress events and the event log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/types.hpp"
#include "app/commands/registry.hpp"
#include "app/import_model/candidate.hpp"
#include "app/index/search_state.hpp"

namespace lorvix::import::word {

namespace fs = std::filesystem;

// The AI parameters of one run: only when both provider and model are given.
struct WordAi {
  ai::types::Provider provider;
  std::string model;
  std::optional<std::string> api_key;
};

Result<std::vector<CandidateQuestion>, AppError> import_word_extract(const fs::path& lib_path, const fs::path& path,
                                                                    const std::optional<WordAi>& ai,
                                                                    SearchState& search,
                                                                    const ::lorvix::commands::AppHandle& app,
                                                                    runtime::Runtime* pool);

}  // namespace lorvix::import::word

namespace lorvix::commands {
void register_word_commands(Registry& registry);
}  // namespace lorvix::commands
