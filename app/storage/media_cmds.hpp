// The media commands of the interface: rebuild and check the media store,
// ingest and resolve media files, and run the local media server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

struct MediaServerInfo {
  std::string addr;
  std::string token;
  static MediaServerInfo from_handle(const media_http::MediaServerHandle& handle);
  bool operator==(const MediaServerInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MediaServerInfo& info);

// What the rebuild of the media database wrote.
struct MediaDbCounts {
  std::size_t objects = 0;
  std::size_t refs = 0;
};
void to_json(nlohmann::ordered_json& j, const MediaDbCounts& counts);

// The integrity scan: a count of each finding and at most five of its paths.
struct MediaIntegrityReport {
  std::size_t broken = 0;
  std::size_t invalid = 0;
  std::size_t orphan = 0;
  std::vector<std::string> broken_examples;
  std::vector<std::string> invalid_examples;
  std::vector<std::string> orphan_examples;
};
void to_json(nlohmann::ordered_json& j, const MediaIntegrityReport& report);

// Where an ingested file went.
struct IngestReply {
  std::string placement;  // "shared" or "entity"
  std::string logical_name;
  std::string written_at;
  bool deduped = false;
  std::optional<std::string> hash;  // shared objects only
  static IngestReply of(const media_ingest::IngestOutcome& outcome);
};
void to_json(nlohmann::ordered_json& j, const IngestReply& reply);

// Turns an ingest failure into the command error the interface shows.
AppError ingest_error_to_app(const media_ingest::IngestError& e);

Result<MediaDbCounts, AppError> ensure_media_db(const std::string& library);
Result<MediaIntegrityReport, AppError> scan_media_integrity(const std::string& library);
Result<IngestReply, AppError> ingest_media(const std::string& library, const std::string& question_id,
                                           const std::string& source_path, const std::string& logical_name);
// The file's path.
Result<std::string, AppError> resolve_media(const std::string& library, const std::string& question_id,
                                            const std::string& filename);

// The server's file work runs on `runtime`'s pool, which also stops it at shutdown.
Result<MediaServerInfo, AppError> start_media_server(MediaServerState& state, const std::string& library,
                                                     runtime::Runtime* runtime = nullptr);
Result<void, AppError> stop_media_server(MediaServerState& state);
// None while no server runs.
Result<std::optional<MediaServerInfo>, AppError> media_server_status(MediaServerState& state);

}  // namespace lorvix::commands::media_cmds

namespace lorvix::commands {

void register_media_commands(Registry& registry);

}  // namespace lorvix::commands
