// How many AI windows, and about how many tokens, each file of a planned AI
// import will need: its text prepared as the import prepares it, cut by the
// import's own windowing. Reads only; a file it cannot estimate is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/types.hpp"

namespace lorvix::import::commands {

struct FileWindowEstimate {
  std::string file;
  std::uint64_t window_count = 0;
  std::uint64_t estimated_tokens = 0;
  // The most windows one import of the file may use with this model; a
  // file over it is refused when it runs.
  std::uint64_t window_limit = 0;
  bool operator==(const FileWindowEstimate&) const = default;
};
// {"file", "window_count", "estimated_tokens", "window_limit"}.
void to_json(nlohmann::ordered_json& j, const FileWindowEstimate& e);

// The lower-cased extension of the path's last component; none for "..", a
// name without a dot or one whose only dot leads.
std::optional<std::string> file_extension(const std::string& path);

// One entry per estimated path, in order. Word documents are left out until
// the Word reader is there.
std::vector<FileWindowEstimate> estimate_windows(std::span<const std::string> paths,
                                                 const std::optional<ai::types::Provider>& provider,
                                                 const std::optional<std::string>& model);

}  // namespace lorvix::import::commands
