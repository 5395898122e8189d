// Library snapshots: a tar.gz of every question source in
// `.index/snapshot/<20-digit seconds>.tar.gz`, the ten newest kept, and the
// marker `.index/.last-snapshot` with the time of the last successful one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/library_error.hpp"
#include "core/base/result.hpp"

namespace lorvix::snapshot {

namespace fs = std::filesystem;

inline constexpr std::size_t kKept = 10;
inline constexpr std::uint64_t kBackgroundInterval = 604800;  // seconds

// The first ten bytes of every snapshot: deflate, no flags, time 0, OS 255.
inline constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

// Writes one snapshot and prunes old ones; the path of the new snapshot.
// Snapshots of one library run one at a time, across threads and processes.
library::LibResult<fs::path> snapshot_library(const fs::path& root);

// Same, at the given Unix time (tests).
library::LibResult<fs::path> snapshot_library_at(const fs::path& root, std::uint64_t now);

// Whether a background snapshot is due at `now` by the marker file.
bool snapshot_due(const fs::path& root, std::uint64_t now);

// The name of a snapshot taken at `seconds`.
std::string snapshot_name(std::uint64_t seconds);

}  // namespace lorvix::snapshot
