// Field-name rules of log redaction; names are compared byte for byte.
#include "app/logging/redact.hpp"

#include <algorithm>
#include <array>

#include <openssl/sha.h>

namespace lorvix::logging::redact {
namespace {

// Chooses the text to log for a field from its name, in a fixed order: identifying names first,
// then path names, then secret names, and the value unchanged when none match. The helpers test
// the name or build the replacement, and redact_field_value ties them together. No state is kept
// between calls.
constexpr std::array<std::string_view, 6> kIdentifying = {"qid", "email", "lib_name", "user_email",
                                                          "question_id", "library_name"};
constexpr std::array<std::string_view, 3> kPathNames = {"path", "lib_path", "file_path"};
constexpr std::array<std::string_view, 12> kSecretNames = {
    "token", "nonce", "prompt", "api_key", "__nonce", "ai_prompt", "auth_token", "event_nonce",
    "user_prompt", "access_token", "refresh_token", "session_token"};
constexpr std::array<std::string_view, 3> kSecretSuffixes = {"_token", "_api_key", "_prompt"};

bool one_of(std::string_view name, const auto& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The suffix includes the underscore, so "_path" alone counts; "token_path" is a path name and not
// a secret one, since it does not end in "_token".
bool is_path_name(std::string_view name) {
  return one_of(name, kPathNames) || (name.size() >= 5 && name.ends_with("_path"));
}

bool is_secret_name(std::string_view name) {
  return one_of(name, kSecretNames) ||
         std::any_of(kSecretSuffixes.begin(), kSecretSuffixes.end(),
                     [&](std::string_view s) { return name.ends_with(s); });
}

std::string digest8(std::string_view value) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Four bytes give eight characters, high half first: 0xba becomes "ba".
  for (int i = 0; i < 4; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

// Last component of an absolute path; "." and empty components do not count,
// and a path without a plain last name ("/", ".../..") becomes "<path>".
std::string last_component(std::string_view path) {
  std::string_view last;
  size_t pos = 0;
  // The bound includes size(), so a trailing slash yields one more empty part, which is skipped;
  // pos then passes the end and the loop stops.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") last = part;
    pos = next + 1;
  }
  if (last.empty() || last == "..") return "<path>";
  return std::string(last);
}

}  // namespace

std::string redact_field_value(std::string_view name, std::string_view value) {
  if (one_of(name, kIdentifying)) return digest8(value);
  if (is_path_name(name)) {
    // A relative or empty value does not start with a slash and is kept whole.
    if (value.starts_with('/')) return last_component(value);
    return std::string(value);
  }
  if (is_secret_name(name)) return "[REDACTED]";
  return std::string(value);
}

}  // namespace lorvix::logging::redact
