// Bytes from the operating system's random source, for tokens and nonces.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "app/base/os/io_error.hpp"

namespace lorvix::os {

// Fills `out` completely; interrupted reads are repeated.
IoResult<> random_bytes(std::span<unsigned char> out);
// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal digits.
IoResult<std::string> random_hex(std::size_t bytes);

}  // namespace lorvix::os
