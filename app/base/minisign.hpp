// Signatures of update artefacts: the public-key and signature files of the
// minisign format, each carried as base64 of the whole file, checked with
// libsodium (Ed25519; the hashed form signs the file's BLAKE2b-512 digest).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { hashed, legacy };  // "ED": over the digest; "Ed": over the bytes

struct Signature {
  Algorithm algorithm = Algorithm::hashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// `text` is base64 of a public-key file (comment line, key line).
Result<PublicKey> parse_public_key(std::string_view base64_file);
// `text` is base64 of a signature file (four lines).
Result<Signature> parse_signature(std::string_view base64_file);

// The running check of one file's bytes against a signature and a key.
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& signature);
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier();

  void update(std::string_view bytes);
  // Key id, then the file's signature, then the trusted comment's.
  Result<void> finish();

 private:
  PublicKey key_;
  Signature signature_;
  alignas(64) std::array<unsigned char, 384> state_{};  // crypto_generichash_state
  std::string legacy_bytes_;  // the legacy form signs the whole file, kept until finish()
};

}  // namespace lorvix::minisign
