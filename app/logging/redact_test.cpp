// Redaction rules by field name.
#include "app/logging/redact.hpp"

#include <gtest/gtest.h>

namespace lorvix::logging::redact {
namespace {

// The tests call redact_field_value with a name and a value and compare the text it returns.
// Digests are checked by shape for the whole identifying list and by exact value for two inputs,
// while a table covers path, secret and plain names.
bool is_hex8(const std::string& s) {
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Redact, IdentifyingNamesBecomeDigests) {
  for (const char* name : {"qid", "email", "lib_name", "user_email", "question_id", "library_name"}) {
    EXPECT_TRUE(is_hex8(redact_field_value(name, "a@b.cn"))) << name;
  }
  // sha256("") = e3b0c442…; the empty value is digested, not kept.
  EXPECT_EQ(redact_field_value("qid", ""), "e3b0c442");
  // The SHA-256 of "abc" begins with the bytes ba 78 16 bf, and only these four are kept.
  EXPECT_EQ(redact_field_value("email", "abc"), "ba7816bf");
}

TEST(Redact, Table) {
  struct Case { const char* name; const char* value; const char* out; };
  // "Email" and "userEmail" pass through because case counts, "tokens" and "api_keys" because a
  // suffix must end the name. "count" shows that an absolute path under a plain name is left
  // alone.
  const Case cases[] = {
      {"Email", "a@b.cn", "a@b.cn"},
      {"userEmail", "a@b.cn", "a@b.cn"},
      {"lib_path", "/Users/t/Lib/", "Lib"},
      {"lib_path", "/Users/x/Lib", "Lib"},
      {"path", "/", "<path>"},
      {"path", "/a/b/..", "<path>"},
      {"path", "/a/b/.", "b"},
      {"path", "//a//b//", "b"},
      {"path", "", ""},
      {"file_path", "items/a.q/source.lrq", "items/a.q/source.lrq"},
      {"export_path", "/tmp/out.zip", "out.zip"},
      {"_path", "/x/y", "y"},
      {"token_path", "/a/b", "b"},
      {"openai_api_key", "sk-1", "[REDACTED]"},
      {"id_token", "t", "[REDACTED]"},
      {"system_prompt", "p", "[REDACTED]"},
      {"__nonce", "n", "[REDACTED]"},
      {"event_nonce", "n", "[REDACTED]"},
      {"token", "t", "[REDACTED]"},
      {"api_keys", "k", "k"},
      {"tokens", "t", "t"},
      {"client_nonce", "n", "n"},
      {"count", "/a/b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_field_value(c.name, c.value), c.out) << c.name << " " << c.value;
}

}  // namespace
}  // namespace lorvix::logging::redact
