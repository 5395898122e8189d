// SHA-256 through OpenSSL, written out in hexadecimal.
#include "core/base/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/base/hex.hpp"

namespace lorvix::sha256 {

namespace {

// The one-shot call looks the algorithm up in the provider tables on every
// call; fetched once, a digest is only the hashing.
void digest_of(std::string_view bytes, unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md && EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, md, nullptr) == 1) return;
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
