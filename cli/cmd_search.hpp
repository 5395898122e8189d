// `lorvix search <query> --lib <路径> [--type T] [--subject S] [--json]`:
// prints the ids of the questions matching a full-text query.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::cmd_search {

// Printed for -h and --help, and with a missing operand.
inline constexpr std::string_view kUsage = "用法：lorvix search <query> --lib <路径> [--type T] [--subject S] [--json]";

// The arguments after `search`; returns the exit status.
int run(std::span<const std::string> args);

// The matches of one subject, or of every subject in turn (largest first).
Result<std::vector<std::string>, index::Error> collect_qids(index::Index& idx, const std::string& query,
                                                            const std::optional<std::string>& type,
                                                            const std::optional<std::string>& subject);

}  // namespace lorvix::cmd_search
