// What the staging command tests share: a real library holding the sample
// questions, scanned and loaded, the whole command table with its managed
// state, a recording event sink, the OpenAI-compatible fake on loopback for
// chat and embeddings and the real test keyring, the staging folder and the
// event log as they are on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/commands/event_auth.hpp"
#include "app/commands/recording_sink.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/import_model/events.hpp"
#include "app/import_model/gate.hpp"
#include "app/import_model/store.hpp"
#include "app/import_stage/stage_cmds.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/question_cmds.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::import::commands {

namespace fs = std::filesystem;
using Step = std::tuple<std::string, std::string, std::uint64_t>;  // stage, status, count

class Staging : public import::testing::ImportAiTest {
 public:
  using json = nlohmann::json;

 protected:
  void SetUp() override {
    ImportAiTest::SetUp();
    if (!ready()) return;
    fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library/items", root() / "items",
             fs::copy_options::recursive);
    lorvix::commands::register_import_stage_commands(registry_);
    lorvix::commands::manage_question_states(states_);
    states_.emplace<ImportGate>();
    load(root());
  }
  void TearDown() override {
    os::test_hooks::set_before_rename(nullptr);
    ImportAiTest::TearDown();
  }

  void load(const fs::path& lib) {
    auto scanned = scan_cmds::build_index(lib);
    ASSERT_TRUE(scanned) << scanned.error();
    **search().index.lock() = std::move(scanned->index);
  }
  SearchState& search() { return *states_.find<SearchState>(); }
  index::Index& loaded() { return **search().index.lock_or_recover(); }
  void embedding_model(std::string_view model) {
    nlohmann::ordered_json settings{{"default_provider", {{"kind", "open_ai"}}}, {"ollama_endpoint", ""},
                                    {"lmstudio_endpoint", ""},                   {"milm_endpoint", ""},
                                    {"selected_model", nullptr},                 {"embedding_model", model}};
    test_support::write_bytes(root() / ".index" / "ai-settings.json", settings.dump());
  }

  Result<json, lorvix::commands::Failure> call(std::string_view name, json args) {
    lorvix::commands::AppHandle app{states_, sink_};
    return registry_.invoke(name, lorvix::commands::Payload{std::move(args)}, app);
  }
  json ok(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().payload().dump());
    return r ? *r : json();
  }
  json err(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << name << " succeeded: " << (r ? r->dump() : "");
    return r ? json() : r.error().payload();
  }

  std::vector<Step> steps(std::string_view source_type = "text", std::string_view intent = "import_review") {
    std::vector<Step> out;
    const std::string nonce = event_auth::session_nonce().value();
    for (const auto& e : sink_->events()) {
      if (e.name != kProgressEvent) continue;
      EXPECT_EQ(e.payload["sourceType"], source_type);
      EXPECT_EQ(e.payload["intent"], intent);
      EXPECT_EQ(e.payload["__nonce"], nonce);
      out.emplace_back(e.payload["stage"], e.payload["status"], e.payload["candidateCount"]);
    }
    return out;
  }
  std::vector<CandidateQuestion> pending() {
    auto listed = store::list_candidates(root());
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<CandidateQuestion>{};
  }
  std::string event_log() {
    return fs::exists(event_log_path(root())) ? test_support::read_bytes(event_log_path(root())) : "";
  }
  json provider() const { return provider_json(import::testing::kOpenAi); }
  // After `good` candidate files, every write of one fails at its rename:
  // the file layer's hook takes the temporary away. A batch places its
  // candidates from several threads at once, so the count is atomic: a
  // plain one lets two of them both be the last good write.
  void fail_candidate_writes_after(int good) {
    auto left = std::make_shared<std::atomic<int>>(good);
    os::test_hooks::set_before_rename([left](const fs::path& tmp) {
      if (!tmp.filename().string().starts_with(".candidate.tmp")) return;
      if (left->fetch_sub(1) <= 0) fs::remove(tmp);
    });
  }

  lorvix::commands::StateRegistry states_;
  lorvix::commands::Registry registry_;
  std::shared_ptr<lorvix::testing::RecordingSink> sink_ = std::make_shared<lorvix::testing::RecordingSink>();
  test_support::TempDir files_;
};

}  // namespace lorvix::import::commands
