// The media commands of the interface: rebuild and check the media store,
// ingest and resolve media files, and run the local media server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/storage/media_http.hpp"
#include "app/storage/media_ingest.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands {

// The running media server of the application, if any.
struct MediaServerState {
  PoisonMutex<std::optional<media_http::MediaServerHandle>> handle;
};

}  // namespace lorvix::commands

namespace lorvix::commands::media_cmds {

using Reply = Result<nlohmann::ordered_json, AppError>;

struct MediaServerInfo {
  std::string addr;
  std::string token;
  static MediaServerInfo from_handle(const media_http::MediaServerHandle& handle);
};
void to_json(nlohmann::ordered_json& j, const MediaServerInfo& info);

// Turns an ingest outcome into the reply, and an ingest failure into the
// command error the interface shows.
AppError ingest_error_to_app(const media_ingest::IngestError& e);
nlohmann::ordered_json ingest_payload(const media_ingest::IngestOutcome& outcome);

Reply ensure_media_db(const std::string& library);
Reply scan_media_integrity(const std::string& library);
Reply ingest_media(const std::string& library, const std::string& question_id, const std::string& source_path,
                   const std::string& logical_name);
Reply resolve_media(const std::string& library, const std::string& question_id, const std::string& filename);

// The server's file work runs on `runtime`'s pool, which also stops it at shutdown.
Reply start_media_server(MediaServerState& state, const std::string& library, runtime::Runtime* runtime = nullptr);
Reply stop_media_server(MediaServerState& state);
Reply media_server_status(MediaServerState& state);

}  // namespace lorvix::commands::media_cmds

namespace lorvix::commands {

void register_media_commands(Registry& registry);

}  // namespace lorvix::commands
