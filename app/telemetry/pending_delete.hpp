// Identifiers whose cloud deletion failed, kept for the next revocation in
// telemetry-pending-delete.v1.json: a JSON array of 16-hex-digit texts, in
// order, without duplicates.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/os/file.hpp"

namespace lorvix::telemetry::pending_delete {

inline constexpr const char* kFileName = "telemetry-pending-delete.v1.json";

// Exactly 16 hexadecimal digits, either case.
bool is_identifier(std::string_view text);

// Never fails: a missing, unreadable or damaged file is an empty list (a
// damaged one says so on standard error).
std::vector<std::string> load(const std::filesystem::path& dir);

// Writes the valid identifiers atomically, or removes the file when none is left.
os::IoResult<> save(const std::filesystem::path& dir, const std::vector<std::string>& ids);

}  // namespace lorvix::telemetry::pending_delete
