#include "app/base/net/testing/compression_bomb.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lorvix::test_http_server {

namespace {

constexpr std::size_t kBlock = 1 << 20;

// One MiB of zeros is deflated once, ending in a full flush, which leaves
// the stream byte-aligned with no history: the same bytes then stand for
// every further MiB, so a GiB costs no GiB of compressing.
std::string gzip_zeros(std::uint64_t inflated) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<unsigned char> zeros(kBlock, 0);
  std::vector<unsigned char> chunk(deflateBound(&z, kBlock) + 64);
  auto run = [&](std::size_t n, int flush) {
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(n);
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    deflate(&z, flush);
    return std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
  };
  const std::uint64_t blocks = inflated / kBlock;
  const std::size_t rest = static_cast<std::size_t>(inflated % kBlock);
  const std::string block = run(kBlock, Z_FULL_FLUSH);
  const std::string tail = run(rest, Z_FINISH);
  deflateEnd(&z);

  const uLong block_crc = crc32(0, zeros.data(), static_cast<uInt>(kBlock));
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t i = 0; i < blocks; ++i) crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(kBlock));
  crc = crc32_combine(crc, crc32(0, zeros.data(), static_cast<uInt>(rest)), static_cast<z_off_t>(rest));

  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  out.reserve(out.size() + block.size() * blocks + tail.size() + 8);
  for (std::uint64_t i = 0; i < blocks; ++i) out += block;
  out += tail;
  for (std::uint64_t word : {std::uint64_t{crc}, inflated & 0xFFFFFFFFu})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((word >> (8 * i)) & 0xFF);
  return out;
}

std::string brotli_zeros(std::uint64_t inflated) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!enc) throw std::runtime_error("BrotliEncoderCreateInstance");
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 1);
  // The encoder's default window: the decoder's ring buffer is its size.
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, BROTLI_DEFAULT_WINDOW);
  const std::vector<std::uint8_t> zeros(kBlock, 0);
  std::string out;
  for (std::uint64_t left = inflated;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    left -= n;
    const BrotliEncoderOperation op = left == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    std::size_t avail_in = n;
    const std::uint8_t* next_in = zeros.data();
    while (avail_in > 0 || (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(enc.get())) ||
           BrotliEncoderHasMoreOutput(enc.get())) {
      std::size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(enc.get(), op, &avail_in, &next_in, &avail_out, nullptr, nullptr))
        throw std::runtime_error("BrotliEncoderCompressStream");
      std::size_t size = 0;
      const std::uint8_t* produced = BrotliEncoderTakeOutput(enc.get(), &size);
      out.append(reinterpret_cast<const char*>(produced), size);
    }
    if (left == 0) break;
  }
  return out;
}

}  // namespace

const std::string& compressed_zeros(Encoding encoding, std::uint64_t inflated) {
  static std::mutex mu;
  static std::map<std::pair<Encoding, std::uint64_t>, std::string> made;  // guarded by mu
  std::lock_guard lock(mu);
  auto [it, fresh] = made.try_emplace({encoding, inflated});
  if (fresh) it->second = encoding == Encoding::gzip ? gzip_zeros(inflated) : brotli_zeros(inflated);
  return it->second;
}

Response compression_bomb(Encoding encoding, std::uint64_t inflated, std::string type) {
  Response r;
  r.headers.emplace_back("Content-Type", std::move(type));
  r.headers.emplace_back("Content-Encoding", encoding == Encoding::gzip ? "gzip" : "br");
  r.body = compressed_zeros(encoding, inflated);
  return r;
}

Response gzipped(std::string_view body, std::string type) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) throw std::runtime_error("deflate");
  Response r;
  r.headers.emplace_back("Content-Type", std::move(type));
  r.headers.emplace_back("Content-Encoding", "gzip");
  r.body = std::move(out);
  return r;
}

}  // namespace lorvix::test_http_server
