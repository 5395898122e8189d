// The command that imports a web page into the inbox: the page fetched and
// extracted in its hidden window, its first pictures kept as a snapshot, the
// text through the structured parser or the model, duplicate hints, staging,
// progress events and the event log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/registry.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_stage/stage.hpp"
#include "app/import_web/web.hpp"
#include "app/index/search_state.hpp"

namespace lorvix::import::web {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxImages = 10;
inline constexpr std::size_t kMaxImageBytes = 5 * 1024 * 1024;

// Downloads the first pictures into <root>/.pending-import/.snapshots/<id>/;
// a picture that fails is logged and skipped.
void download_images(const fs::path& root, std::string_view snapshot_id, const std::vector<WebImage>& images);

struct WebImportOptions {
  ExtractOptions extract;
};

Result<std::vector<CandidateQuestion>, AppError> import_web_fetch(const fs::path& lib_path, std::string_view url,
                                                                 const std::optional<AiContext>& ai,
                                                                 SearchState& search, ExtractionHost& host,
                                                                 const ::lorvix::commands::AppHandle& app,
                                                                 runtime::Runtime* pool,
                                                                 const WebImportOptions& options = {});

}  // namespace lorvix::import::web

namespace lorvix::commands {
void register_web_commands(Registry& registry);
}  // namespace lorvix::commands
