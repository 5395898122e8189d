/*
 * Parses public keys and signatures and checks a file's bytes against them as they arrive in
 * pieces. The two parsers undo the outer base64, split the text into lines and decode the inner
 * base64 into fixed-size fields, testing lengths before copying. A Verifier takes both results, is
 * fed the bytes in order through update(), and gives its verdict once in finish(). The algorithm
 * read from the signature decides whether update() hashes the bytes or stores them, and finish()
 * follows the same choice.
 */
#include "app/base/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/base/base64.hpp"

namespace lorvix::minisign {

namespace {

// The header reserves 384 bytes for the hash state without including sodium.h; this stops the
// build if libsodium's state outgrows them.
static_assert(sizeof(crypto_generichash_state) <= 384);

// The results are views into text, which must outlive them. Blank lines are kept so that positions
// hold, but a final newline adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> decode_file(std::string_view base64_file, std::string_view what) {
  auto file = base64::decode(base64_file);
  if (!file) return fail(std::string(what) + " is not base64");
  return std::move(*file);
}

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 if already done and -1 on failure, so both
  // non-negative values count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  std::string file = TRY(decode_file(base64_file, "the update key"));
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return fail("the update key is not a key file");
  auto raw = base64::decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the copies below rely on this length.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("the update key is not an Ed25519 key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view base64_file) {
  std::string file = TRY(decode_file(base64_file, "the signature"));
  auto lines = lines_of(file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return fail("the signature is not a signature file");
  auto raw = base64::decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return fail("the signature line is malformed");
  Signature s;
  if (raw->substr(0, 2) == "ED") s.algorithm = Algorithm::hashed;
  else if (raw->substr(0, 2) == "Ed") s.algorithm = Algorithm::legacy;
  else return fail("the signature's algorithm is unknown");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // The prefix is cut off because the second signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64::decode(lines[3]);
  if (!global || global->size() != 64) return fail("the trusted comment's signature is malformed");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// A failed library start cannot be reported from here; finish() asks again and returns the error.
Verifier::Verifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {
  (void)sodium_ready();
  // No key is used, and the 64-byte output length fixed here must match the digest size in
  // finish().
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

// sodium_memzero is used because the compiler may drop an ordinary memset on memory about to go
// away.
Verifier::~Verifier() { sodium_memzero(state_.data(), state_.size()); }

void Verifier::update(std::string_view bytes) {
  if (signature_.algorithm == Algorithm::legacy) {
    legacy_bytes_.append(bytes);
    return;
  }
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<void> Verifier::finish() {
  if (!sodium_ready()) return fail("the signature library did not start");
  // Comparing ids first gives a clearer error for a wrong key than a failed signature check would.
  if (signature_.key_id != key_.key_id) return fail("the update is signed with another key");
  bool ok = false;
  if (signature_.algorithm == Algorithm::hashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest.data(), digest.size());
    ok = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data()) == 0;
  } else {
    ok = crypto_sign_verify_detached(signature_.signature.data(),
                                     reinterpret_cast<const unsigned char*>(legacy_bytes_.data()), legacy_bytes_.size(),
                                     key_.key.data()) == 0;
  }
  if (!ok) return fail("the update's signature does not match its bytes");
  // The signed message is the 64 signature bytes followed by the comment, so an 11-character
  // comment makes 75 bytes. This ties the comment to this one signature.
  std::string global(reinterpret_cast<const char*>(signature_.signature.data()), signature_.signature.size());
  global += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key_.key.data()) != 0)
    return fail("the signature's trusted comment was altered");
  return {};
}

}  // namespace lorvix::minisign
