/*
 * Puts the same signed artefact to Verifier and to minisign and expects one verdict from both,
 * then hands malformed text to the two parsers. The check helper runs the steps in the order a
 * verification needs: parse the key, parse the signature, update with the bytes from first to
 * last, then finish. Each test makes its own TempDir and keys.
 */
#include "app/base/minisign.hpp"

#include <gtest/gtest.h>

#include "tests/support/minisign_tool.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::minisign {
namespace {

using test_support::MinisignKey;
using test_support::TempDir;

// The first step that fails decides the result, so a case compares one error text whether parsing
// or verification refused it.
Result<void> check(const std::string& pub, const std::string& sig, const std::string& bytes) {
  auto key = parse_public_key(pub);
  if (!key) return fail(key.error());
  auto s = parse_signature(sig);
  if (!s) return fail(s.error());
  Verifier v(*key, *s);
  // In uneven pieces, as a download delivers them.
  for (std::size_t at = 0; at < bytes.size(); at += 7777) v.update(std::string_view(bytes).substr(at, 7777));
  return v.finish();
}

std::string replace_trusted_comment(const std::string& sig_b64, const std::string& comment) {
  std::string file = *base64::decode(sig_b64);
  // The leading newline keeps the search off the first line, where "untrusted comment: " contains
  // the same words. 18 is the length of the search text, so start lands on the comment's first
  // character; the signature lines stay as they were.
  auto start = file.find("\ntrusted comment: ") + 18;
  file.replace(start, file.find('\n', start) - start, comment);
  return base64::encode(file);
}

// Every case is also put to minisign itself, which must agree.
TEST(Minisign, AgreesWithMinisignOnEveryCase) {
  TempDir dir;
  MinisignKey key(dir.path(), "k"), other(dir.path(), "other");
  ASSERT_TRUE(key.ok() && other.ok());
  std::string bytes(300'000, '\0');
  // The values repeat every 251 bytes and a piece of 7,777 is 30 periods plus 247 bytes, so
  // neighbouring full pieces differ and swapping them would change the content.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const auto file = dir / "artefact.zip";
  test_support::write_bytes(file, bytes);
  const std::string hashed = key.sign(file), legacy = key.sign(file, true), foreign = other.sign(file);
  // An empty signature ends the test here, because the next lines dereference what parse_signature
  // returns.
  ASSERT_FALSE(hashed.empty() || legacy.empty() || foreign.empty());
  EXPECT_EQ(parse_signature(hashed)->algorithm, Algorithm::hashed);
  EXPECT_EQ(parse_signature(legacy)->algorithm, Algorithm::legacy);

  std::string tampered = bytes;
  // One bit changes and the length does not; the byte falls in the sixteenth piece that check
  // feeds.
  tampered[123'456] ^= 1;
  const auto tampered_file = dir / "tampered.zip";
  test_support::write_bytes(tampered_file, tampered);

  // file and bytes must hold the same content, since minisign reads the one and check takes the
  // other. error is a part of the expected message, looked at only after a refusal.
  struct Case {
    const char* name;
    std::string sig;
    const std::filesystem::path* file;
    const std::string* bytes;
    bool accepted;
    const char* error;
  };
  const Case cases[] = {
      {"hashed", hashed, &file, &bytes, true, ""},
      {"legacy", legacy, &file, &bytes, true, ""},
      {"tampered hashed", hashed, &tampered_file, &tampered, false, "does not match"},
      {"tampered legacy", legacy, &tampered_file, &tampered, false, "does not match"},
      {"another key", foreign, &file, &bytes, false, "another key"},
      {"altered trusted comment", replace_trusted_comment(hashed, "lorvix test, v9.9.9"), &file, &bytes, false,
       "trusted comment"},
  };
  for (const auto& c : cases) {
    auto r = check(key.pubkey_base64(), c.sig, *c.bytes);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    EXPECT_EQ(key.verifies(*c.file, c.sig), c.accepted) << "minisign on " << c.name;
  }
}

TEST(Minisign, RefusesMalformedFiles) {
  TempDir dir;
  MinisignKey key(dir.path(), "k");
  ASSERT_TRUE(key.ok());
  const std::string pub = key.pubkey_base64();
  EXPECT_TRUE(parse_public_key(pub));
  for (const std::string& bad : {std::string("not base64!"), base64::encode("untrusted comment: x\nAAAA\n"),
                                 base64::encode("no comment line\n"), std::string()})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  EXPECT_FALSE(parse_signature(pub));  // a key is not a signature
  // The four lines are laid out like a signature file, but AAAA decodes to three bytes, too few
  // for a signature.
  EXPECT_FALSE(parse_signature(base64::encode("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n")));
}

}  // namespace
}  // namespace lorvix::minisign
