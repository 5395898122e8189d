// The warm session read (auth_get_session's blocking step: the "id" entry,
// then the identity token checked against the cached key set) beside the
// bare work it cannot avoid: the same keychain read (in memory) and one
// OpenSSL signature check of the same token with a key made beforehand.
// Target: at most 1.5 times. Both run in one program, so compare the two
// lines of one run.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/auth/auth_cmds.hpp"
#include "app/auth/id_token.hpp"
#include "app/auth/jwt.hpp"
#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/auth/token_store.hpp"
#include "core/base/base64.hpp"

using namespace lorvix;

namespace {

struct World {
  std::shared_ptr<keyring_backend::MemoryBackend> keychain = std::make_shared<keyring_backend::MemoryBackend>();
  auth::testing::AccountScope scope{keychain};
  auth::testing::IdentityFake idp;
  std::string token;
  jwt::VerifyingKey key;

  World() {
    token = idp.id_token({.sub = "u-1", .email = "a@b.c", .name = "李", .picture = std::nullopt});
    scope.store({"a", "r", token});
    // Warm: the key set is fetched once and cached.
    auto session = commands::auth_cmds::auth_get_session_with_token_reader(commands::auth_cmds::read_stored_id_token);
    if (!session || !*session) std::abort();
    key = jwt::to_verifying_key(jwt::read_key_set(idp.jwks().dump())->front()).value();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_AuthGetSessionWarm(benchmark::State& state) {
  (void)world();
  for (auto _ : state) {
    auto session = commands::auth_cmds::auth_get_session_with_token_reader(commands::auth_cmds::read_stored_id_token);
    benchmark::DoNotOptimize(session);
  }
}

void BM_BareKeychainReadAndSignatureCheck(benchmark::State& state) {
  World& w = world();
  const std::string service = w.scope.service();
  for (auto _ : state) {
    auto stored = keyring_backend::get_password(service, "id");
    const std::string& t = **stored;
    const auto last = t.rfind('.');
    const std::string sig = base64::decode_url_strict(std::string_view(t).substr(last + 1)).value();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, w.key.get());
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                    reinterpret_cast<const unsigned char*>(t.data()), last);
    if (ok != 1) std::abort();
    benchmark::DoNotOptimize(ok);
  }
}

}  // namespace

BENCHMARK(BM_AuthGetSessionWarm);
BENCHMARK(BM_BareKeychainReadAndSignatureCheck);
