// Unix seconds as UTC calendar texts: RFC 3339 and a compact form for file
// names. Years past 9999 simply get more digits.
#pragma once

#include <cstdint>
#include <string>

namespace lorvix::time {

// 2026-01-31T08:05:09Z
std::string format_rfc3339_utc(std::uint64_t seconds);

// 20260131T080509Z
std::string timestamp_filename_safe(std::uint64_t seconds);

}  // namespace lorvix::time
