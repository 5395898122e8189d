// The folder of the per-user AI consent and fallback-model files. Start-up
// sets it once; until then every reader fails with "AI 同意目录未初始化".
#pragma once

#include <filesystem>

#include "core/base/result.hpp"

namespace lorvix::ai::consent {

// Records the consent directory for the rest of the process; a second call is ignored.
void set_dir(std::filesystem::path dir);

// The consent directory, or "AI 同意目录未初始化" while it has not been set.
Result<std::filesystem::path> dir();

}  // namespace lorvix::ai::consent
