// The stable identifier of this machine: the SHA-256 of the system's machine
// id as 64 lower-case hexadecimal characters. Being a digest, no prefix of it
// gives the machine id away.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "core/base/result.hpp"

namespace lorvix::device_identity {

// Where the machine id is looked for, in order.
inline const std::filesystem::path kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The same text on every call on one machine; an error when no machine id
// can be read. `config_dir` is the application configuration directory.
Result<std::string> stable_device_id(const std::filesystem::path& config_dir);

// The same from the given files (the first one that holds an id wins).
Result<std::string> stable_device_id_from(std::span<const std::filesystem::path> sources);

}  // namespace lorvix::device_identity
