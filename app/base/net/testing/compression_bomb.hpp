// Replies that inflate far beyond their size on the wire, as a hostile peer
// sends them: a run of zero bytes compressed with gzip or brotli, labelled
// with its Content-Encoding. Made once per size and kept for the process.
// And genuine replies compressed the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/base/net/testing/test_http_server.hpp"

namespace lorvix::test_http_server {

enum class Encoding { gzip, brotli };

// `inflated` zero bytes, compressed.
const std::string& compressed_zeros(Encoding encoding, std::uint64_t inflated);

// A 200 answer of `type` whose body is compressed_zeros.
Response compression_bomb(Encoding encoding, std::uint64_t inflated, std::string type = "text/html");

// A 200 answer of `type` with `body` gzipped, as a server that compresses
// its genuine replies sends them.
Response gzipped(std::string_view body, std::string type);

}  // namespace lorvix::test_http_server
