/*
 * Checks the URL code against tables of accepted and refused inputs and against exact parts,
 * addresses and encodings. The parse tests run from the scheme to the fragment, the host test
 * calls the IPv4 helpers directly, and the last two cover percent and form encoding. Most loops
 * print the input with a failed check, so a broken row can be told from its neighbours.
 */
#include "core/base/url.hpp"

#include <gtest/gtest.h>

namespace lorvix::url {
namespace {

// Rows that must fail leave the scheme out, as it is compared only after a successful parse.
struct Case {
  const char* input;
  bool parses;
  const char* scheme = "";
};

TEST(UrlParse, FailuresFollowTheStandard) {
  const Case cases[] = {
      {"lorvix://auth/callback?code=1#x", true, "lorvix"},
      {"LORVIX://Host/Path", true, "lorvix"},
      {"lorvix:opaque path with spaces", true, "lorvix"},
      {"  \tlorvix://a\n/b  ", true, "lorvix"},
      {"https://example.com/a b", true, "https"},
      {"http:example.com", true, "http"},
      {"http://127.0.0.1:8080/", true, "http"},
      {"http://[::1]/", true, "http"},
      {"http://[2001:db8::1:2]:443/", true, "http"},
      {"http://[::ffff:192.168.0.1]/", true, "http"},
      {"http://0x7f.1/", true, "http"},
      {"file:///etc/hosts", true, "file"},
      {"mailto:someone@example.com", true, "mailto"},
      {"http://例子.测试/", true, "http"},
      {"", false},
      {"/some/file", false},
      {"relative/path", false},
      {"1http://x", false},
      {"lorvix", false},
      {"://missing", false},
      {"http://", false},
      {"http://user@/", false},
      {"http://:80/", false},
      {"http://host:99999/", false},
      {"http://host:8a/", false},
      {"lorvix://host:65536/", false},
      {"lorvix://:1/", false},
      {"lorvix://ho st/", false},
      {"lorvix://a<b/", false},
      {"http://a%20b/", false},
      {"http://256.0.0.1/", false},
      {"http://1.2.3.4.5/", false},
      {"http://[::1/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://[::1::2]/", false},
      {"http://[::1.2.3.256]/", false},
      {"http://%ff/", false},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    EXPECT_EQ(u.has_value(), c.parses) << c.input;
    // EXPECT_EQ does not stop the test, so the result is tested again before it is dereferenced.
    if (u && c.parses) {
      EXPECT_EQ(u->scheme, c.scheme) << c.input;
    }
  }
}

TEST(UrlParse, PartsComeBackAsWritten) {
  auto u = parse(" LORVIX://Auth/Callback?code=A%20B#frag ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href, "lorvix://Auth/Callback?code=A%20B#frag");
  EXPECT_EQ(u->host, "Auth");  // an opaque host keeps its case
  EXPECT_EQ(u->path, "/Callback");
  EXPECT_EQ(u->query, "code=A%20B");
  EXPECT_EQ(u->fragment, "frag");

  // The host of a special scheme is lower-cased, unlike the opaque host above.
  auto h = parse("HTTPS://Example.COM:8443/x");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host, "example.com");
  EXPECT_EQ(h->port, 8443);
  EXPECT_EQ(h->username, "");

  // Only the first colon separates name and password, so the second one stays in the password.
  auto creds = parse("https://ann:s3:cret@example.com/");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->username, "ann");
  EXPECT_EQ(creds->password, "s3:cret");
  EXPECT_EQ(creds->host, "example.com");
  auto user_only = parse("https://ann@example.com");
  ASSERT_TRUE(user_only);
  EXPECT_EQ(user_only->username, "ann");
  EXPECT_EQ(user_only->password, "");

  // Without "//" there is no authority, so the host is absent rather than empty and "open" is the
  // path.
  auto opaque = parse("lorvix:open?x=1");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_EQ(opaque->path, "open");
}

// Both helpers run on each row, since a domain can end in a number and still be no address:
// "1.2.3.4.5" has too many parts. In "0x08.0x08.0x0808" the third number fills the last two bytes.
TEST(UrlHost, DomainsThatEndInANumberAreIpv4Addresses) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> cases{
      {"127.0.0.1.", 0x7F000001}, {"0x7f.1", 0x7F000001}, {"0177.0.0.01", 0x7F000001}, {"3232235785", 0xC0A80109},
      {"0x08.0x08.0x0808", 0x08080808}, {"4294967295", 0xFFFFFFFF}, {"4294967296", std::nullopt},
      {"1.2.3.256", std::nullopt}, {"1.2.3.4.5", std::nullopt}, {"1.2.x.4", std::nullopt}, {"1..4", std::nullopt},
  };
  for (const auto& [domain, address] : cases) {
    EXPECT_TRUE(ends_in_number(domain)) << domain;
    EXPECT_EQ(ipv4_address(domain), address) << domain;
  }
  // A trailing dot does not change which label is last, and "." has only empty labels.
  for (std::string_view domain : {"example.com", "example.com.", "1.2.x", "."})
    EXPECT_FALSE(ends_in_number(domain)) << domain;
}

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenSetAndEscapesEveryOtherByte) {
  // Encoding goes byte by byte, so "ü" becomes two escapes.
  EXPECT_EQ(percent_encode("a Z-9._~:/ü", "-._~"), "a%20Z-9._~%3A%2F%C3%BC");
  EXPECT_EQ(percent_encode("a b&c=!()*", "!()*-._~", /*space_as_plus=*/true), "a+b%26c%3D!()*");
  // With no extra characters kept, "%" would be escaped as well, which is what lets decoding
  // restore the text exactly.
  EXPECT_EQ(percent_decode(percent_encode("lorvix://callback?x=1", "")), "lorvix://callback?x=1");
}

TEST(FormPairs, SplitsDecodesAndKeepsOrderAndRepeats) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // The empty piece between the two "&" disappears, "b" gets an empty value, "%26" does not split
  // its pair, and the repeated "a" keeps both its place and its second "=".
  EXPECT_EQ(form_pairs("a=1&&b&%63=x+y%26&a=2=3"), (P{{"a", "1"}, {"b", ""}, {"c", "x y&"}, {"a", "2=3"}}));
  EXPECT_EQ(form_pairs(""), P{});
}

}  // namespace
}  // namespace lorvix::url
