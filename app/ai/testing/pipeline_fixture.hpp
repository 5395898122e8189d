// What the tests of the audited AI features share: a library folder, the
// user's consent folder, a key service and an account token in the real
// test keyring, the loopback cloud, a retry clock that records its waits
// instead of sleeping, and the library's usage-log rows in insertion order.
#pragma once

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ai/audited_call.hpp"
#include "app/ai/consent.hpp"
#include "app/ai/feature_commands.hpp"
#include "app/ai/key.hpp"
#include "app/ai/key_service.hpp"
#include "app/ai/log.hpp"
#include "app/ai/remote_log.hpp"
#include "app/ai/testing/cloud_fake.hpp"
#include "app/ai/testing/counting_keychain.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/commands/registry.hpp"
#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::ai::pipeline_testing {

using types::Provider;
using Kind = Provider::Kind;

// Runs AI feature commands against scratch folders, a loopback cloud and keyring services named
// after the process id, and reads back what the calls left behind. SetUp stores the account token
// and turns consent on once the base fixture is ready; TearDown deletes that token and the entries
// of the providers given to set_key. A test typically sets keys and fallbacks, calls invoke, then
// compares rows(), cloud_records(), log_lines() and waits(), which return copies built at the time
// of the call. The scoped members are constructed before SetUp and destroyed after TearDown, so
// both work on the test's own services.
struct Row {
  std::string provider, model, purpose, qid_hash, input, output, status, error_code, candidates;
  double cost_cny = 0;
  bool pricing_known = false;
  std::uint32_t input_tokens = 0, output_tokens = 0;
};

class PipelineTest : public keychain_testing::RealKeychainTest {
 protected:
  void SetUp() override {
    RealKeychainTest::SetUp();
    // Without a usable keyring nothing is written here, and TearDown tests ready() again so that
    // it deletes nothing either.
    if (!ready()) return;
    auth::CREDENTIALS_CLEARED.store(false);
    ASSERT_TRUE(keyring_backend::set_password(remote_log::token_service(), "access", "tok-1"));
    consent_on(true);
  }
  void TearDown() override {
    if (ready()) {
      (void)keyring_backend::delete_password(remote_log::token_service(), "access");
      // A provider whose key was set twice is listed twice; the second round finds its entries
      // already gone, which is why the results are discarded.
      for (const auto& p : touched_)
        for (const auto& account : {key::pool_account(p), key::legacy_account(p), key::binding_account(p)})
          (void)keyring_backend::delete_password(key_service(), account);
    }
    RealKeychainTest::TearDown();
  }

  void consent_on(bool on) { ASSERT_TRUE(consent::set_consent(root(), on)); }
  void set_key(const Provider& p, const std::string& key) {
    // Noted before the write, so that TearDown also cleans up after a set_key that failed halfway.
    // A failed ASSERT here leaves only this helper, not the test body.
    touched_.push_back(p);
    ASSERT_TRUE(key::set_key(p, key));
  }
  void fallbacks(std::vector<consent::FallbackModel> models) { ASSERT_TRUE(consent::save_fallback_models(std::move(models))); }

  std::vector<Row> rows() const {
    std::vector<Row> out;
    // No database file yet means that nothing was logged, so the answer is an empty list.
    if (!std::filesystem::exists(log::db_path(root()))) return out;
    auto conn = sqlite::Connection::open(log::db_path(root()).string());
    auto stmt = conn->prepare(
        "SELECT provider, model, purpose, qid_hash, input, output, status, error_code, candidate_qid_hashes, "
        "cost_cny, pricing_known, input_tokens, output_tokens FROM ai_log ORDER BY id");
    while (*stmt->step() == sqlite::Step::row) {
      Row r;
      for (int i = 0; i < 9; ++i) {
        // The order of these pointers must match the first nine columns of the SELECT: column 2,
        // for example, goes to purpose. A new text column shifts the numeric indexes 9 to 12
        // below.
        std::string* fields[] = {&r.provider, &r.model, &r.purpose, &r.qid_hash, &r.input,
                                 &r.output, &r.status, &r.error_code, &r.candidates};
        *fields[i] = stmt->column_text(i);
      }
      r.cost_cny = stmt->column_double(9);
      r.pricing_known = stmt->column_int64(10) != 0;
      r.input_tokens = static_cast<std::uint32_t>(stmt->column_int64(11));
      r.output_tokens = static_cast<std::uint32_t>(stmt->column_int64(12));
      out.push_back(std::move(r));
    }
    return out;
  }
  // The records the loopback cloud received, parsed.
  std::vector<nlohmann::json> cloud_records() const {
    std::vector<nlohmann::json> out;
    // The target is compared whole, so a request with a query string is left out; a body that is
    // not JSON throws.
    for (const auto& r : cloud_.requests())
      if (r.target == "/ai/logs") out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.entries()) out.push_back(e.msg);
    return out;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(waits_->mu);
    return waits_->list;
  }

  Result<lorvix::commands::Reply, lorvix::commands::Failure> invoke(std::string_view name, nlohmann::json args) {
    // The registry and states are built anew for each call, so only the folders, the keyring, the
    // cloud and process-wide state carry over between two calls.
    lorvix::commands::Registry registry;
    lorvix::commands::register_ai_feature_commands(registry);
    lorvix::commands::StateRegistry states;
    lorvix::commands::AppHandle app{states, nullptr};
    return registry.invoke(name, lorvix::commands::Payload{std::move(args)}, app);
  }

  const std::filesystem::path& root() const { return lib_.path(); }
  static nlohmann::json provider_json(const Provider& p) { return nlohmann::json(nlohmann::ordered_json(p)); }

  // Five seconds and 123456789 ns after the epoch: a rate-limit wait of 800 + 389 ms.
  static constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(5) +
                                                              std::chrono::nanoseconds(123456789)};

 private:
  struct Waits {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> list;  // guarded by mu
  };
  // Declared before clock_, whose initializer copies this pointer; the copy lets the wait callback
  // keep the list alive by itself.
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
  std::vector<Provider> touched_;

 protected:
  test_support::TempDir lib_;
  // Must stay above consent_dir_, which takes its path while the members are initialized in
  // declaration order.
  test_support::TempDir config_;
  consent::testing::ScopedDir consent_dir_{config_.path()};
  // The process id keeps test processes running side by side off each other's entries: process
  // 4242 gets a name ending in "4242.ai-key".
  ai::testing::ScopedKeyService key_service_{"app.lorvix.test.pipeline." + std::to_string(::getpid()) + ".ai-key"};
  remote_log::testing::ScopedTokenService token_service_{"app.lorvix.test.pipeline." + std::to_string(::getpid())};
  cloud_fake::CloudFake cloud_;
  ai::commands::testing::ScopedRetryClock clock_{[] { return kNow; },
                                             [w = waits_](std::chrono::milliseconds d) {
                                               // Recording the wait and returning at once is what
                                               // lets retry tests finish without real pauses.
                                               std::lock_guard lock(w->mu);
                                               w->list.push_back(d);
                                             }};
  logging::sink::ScopedCapture capture_;
};

}  // namespace lorvix::ai::pipeline_testing
