// SHA-256 through OpenSSL, written out in hexadecimal.
#include "core/base/sha256.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/base/hex.hpp"

namespace lorvix::sha256 {

namespace {

// The one-shot call looks the algorithm up in the provider tables and makes
// a context on every call; with both kept, a digest is only the hashing.
void digest_of(std::string_view bytes, unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (md && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), digest, nullptr) == 1)
    return;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
}

}  // namespace

std::string raw(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  digest_of(bytes, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  digest_of(bytes, digest);
  return hex::lower(digest);
}

std::string hex_lf(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm += text[i];
    }
  }
  return hex(norm);
}

}  // namespace lorvix::sha256
