// The endpoint binding on the real keychain of the test keyring, and its
// read and write failures through the in-memory backend.
#include "app/ai/endpoint_binding.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/ai/testing/counting_keychain.hpp"
#include "app/logging/sink.hpp"

namespace lorvix::endpoint_binding {
namespace {

// The refusal text up to the bound address; changed() adds both addresses, which callers give in
// normal form, as guard prints them.
const std::string kChanged =
    "该 provider 的服务地址已变更，为避免 API key 被发往非预期的服务器，本次调用已中止。配置 key 时绑定的地址：";

std::string changed(std::string_view bound, std::string_view current) {
  return kChanged + std::string(bound) + "；当前配置的地址：" + std::string(current) +
         "。如果这是你自己改的，请到设置里重新保存一次该 provider 的 API key 以确认新地址。";
}

TEST(EndpointBinding, Normalize) {
  EXPECT_EQ(normalize("  https://h.example/v1//  "), "https://h.example/v1");
  EXPECT_EQ(normalize("HTTPS://H.example:443/"), "HTTPS://H.example:443");
  // U+3000, the ideographic space, must be trimmed like an ASCII blank.
  EXPECT_EQ(normalize("\u3000http://h/\t"), "http://h");
  EXPECT_EQ(normalize("///"), "");
  // Trimming is not repeated after slashes are removed, so the inner blank stays and shields the
  // slash before it.
  EXPECT_EQ(normalize("http://h/ /"), "http://h/ ");
}

// Cleans up the one account the test here writes. The entry is deleted before the base fixture
// tears down, and a failed deletion is ignored and does not fail the test.
class EndpointBindingKeychain : public keychain_testing::RealKeychainTest {
 protected:
  void TearDown() override {
    if (ready()) (void)keyring_backend::delete_password(service, "milm.endpoint");
    RealKeychainTest::TearDown();
  }
  // The process id keeps test processes running at the same time off each other's entries.
  const std::string service = "app.lorvix.test." + std::to_string(::getpid()) + ".ai-key";
};

TEST_F(EndpointBindingKeychain, BindsMatchesAndRefusesChangedAddresses) {
  ASSERT_TRUE(guard(service, "milm", " https://mimo.example/v1/ ", "sk-1"));
  EXPECT_EQ(**keyring_backend::get_password(service, "milm.endpoint"), "https://mimo.example/v1");

  // A different key passes, because guard looks at the key only to see whether it is blank.
  EXPECT_TRUE(guard(service, "milm", "https://mimo.example/v1", " sk-other "));
  EXPECT_TRUE(guard(service, "milm", "https://mimo.example/v1///", "sk-1"));

  auto upper = guard(service, "milm", "https://MIMO.example/v1", "sk-1");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().kind, Refusal::Kind::AddressChanged);
  EXPECT_EQ(upper.error().text, changed("https://mimo.example/v1", "https://MIMO.example/v1"));
  // Dropping the path is a change of address too; the text shows the current address without its
  // closing slash.
  auto no_version = guard(service, "milm", "https://mimo.example/", "sk-1");
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error().text, changed("https://mimo.example/v1", "https://mimo.example"));

  // A stored binding with a slash and blanks around it matches its normal form.
  ASSERT_TRUE(keyring_backend::set_password(service, "milm.endpoint", "  https://mimo.example/v1/ "));
  EXPECT_TRUE(guard(service, "milm", "https://mimo.example/v1", "sk-1"));

  // Nothing to protect: no keychain access at all.
  int reads = counting->reads();
  // With a real key this address would be refused, so success here comes from the early return,
  // and the unchanged read count confirms it.
  EXPECT_TRUE(guard(service, "milm", "https://elsewhere.example", "   "));
  EXPECT_TRUE(guard(service, "milm", "https://elsewhere.example", std::nullopt));
  EXPECT_EQ(counting->reads(), reads);
}

TEST(EndpointBindingFaults, ReadFailureRefusesWriteFailureWarnsAndRetries) {
  auto memory = std::make_shared<keyring_backend::MemoryBackend>();
  keychain_testing::Installed installed(memory);
  // The injected text has to turn up inside the refusal, since guard quotes the backend's error.
  memory->fail_with("Cannot autolaunch D-Bus");
  auto refused = guard("svc", "milm", "https://h", "sk-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Refusal::Kind::BindingUnreadable);
  EXPECT_EQ(refused.error().text,
            "无法校验 API key 绑定的服务地址（读 keychain 失败：Cannot autolaunch D-Bus）；出于安全考虑本次调用已中止");
  memory->fail_with(std::nullopt);

  // The read succeeds and finds nothing, the write fails: the call goes through.
  class WriteFails final : public keyring_backend::Backend {
   public:
    Result<std::optional<std::string>> get_password(std::string_view, std::string_view) override {
      ++reads;
      // A successful read of a missing entry: the Result holds a value and the optional in it is
      // empty, which sends guard on to set_password.
      return std::optional<std::string>();
    }
    Result<void> set_password(std::string_view, std::string_view, std::string_view) override {
      ++writes;
      return fail("keychain locked");
    }
    Result<void> delete_password(std::string_view, std::string_view) override { return {}; }
    int reads = 0;
    int writes = 0;
  };
  auto failing = std::make_shared<WriteFails>();
  keychain_testing::Installed again(failing);
  logging::sink::ScopedCapture capture;
  EXPECT_TRUE(guard("svc", "custom:my-llm", "https://h", "sk-1"));
  EXPECT_TRUE(guard("svc", "custom:my-llm", "https://h", "sk-1"));
  EXPECT_EQ(failing->writes, 2);  // the next call tries to bind again
  auto entries = capture.entries();
  // One warning for each failed write, naming the ident and the backend's error.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_EQ(entries[0].msg,
            "[endpoint_binding] 写入 custom:my-llm 的 endpoint 绑定失败，本次放行但绑定未生效：keychain locked");
}

}  // namespace
}  // namespace lorvix::endpoint_binding
