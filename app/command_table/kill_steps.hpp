// For the tests that kill an import at its durable steps: a command run as the
// window runs it, with a command table and managed state of its own, the
// file layer's hooks counting every durable step beneath a library, a scan's
// import, and libraries that let the model be called.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/command_table/all.hpp"
#include "app/commands/recording_sink.hpp"
#include "app/ai/consent.hpp"
#include "app/import_ai/import_ai_fixture.hpp"
#include "app/ocr_pipeline/run.hpp"
#include "app/storage/library.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::testing {

// True when the command replied with success.
inline bool run_command(std::string_view command, nlohmann::json args,
                        const std::function<void(lorvix::commands::StateRegistry&)>& prepare = {}) {
  lorvix::commands::Registry registry;
  lorvix::commands::register_all_commands(registry);
  lorvix::commands::StateRegistry states;
  lorvix::commands::manage_all_states(states);
  if (prepare) prepare(states);
  lorvix::commands::AppHandle app{states, std::make_shared<lorvix::testing::RecordingSink>()};
  return registry.invoke(command, lorvix::commands::Payload{std::move(args)}, app).has_value();
}

// Every durable step beneath `root` (a placed file, a synced folder, a
// moved entry) counted; the `kill_at`-th kills the process (none for 0).
inline void count_steps(const std::filesystem::path& root, std::shared_ptr<std::atomic<int>> steps, int kill_at) {
  auto step = [=](const std::filesystem::path& at) {
    if (at.native().starts_with(root.native()) && ++*steps == kill_at) ::kill(::getpid(), SIGKILL);
  };
  os::test_hooks::set_before_rename(step);
  os::test_hooks::set_on_sync_dir(step);
}

// A scan imported page group by page group as the terminal imports it, read
// by MinerU's service with `ocr_key` and split by the OpenAI model; true when
// the import succeeded.
inline bool import_scan(const std::filesystem::path& root, const std::filesystem::path& scan, std::string ocr_key) {
  ocr::pipeline::OcrPipelineInput in;
  in.file_path = scan.string();
  in.lib_path = root.string();
  in.ocr_provider = {ocr::types::OcrProvider::Kind::MineruSaas, {}};
  in.ocr_api_key = std::move(ocr_key);
  in.ai_provider = import::testing::kOpenAi;
  in.ai_model = "gpt-4o";
  in.ai_api_key = "sk-open";
  return bool(ocr::pipeline::run_paged_ocr_import(in, [](std::string_view) {}));
}

// Libraries with AI switched on, in a folder of the test's own.
class KilledImportTest : public import::testing::ImportAiTest {
 protected:
  std::filesystem::path fresh(const std::string& name) {
    const std::filesystem::path root = dir_.path() / name;
    std::filesystem::create_directories(root);
    EXPECT_TRUE(library::create_library(root, "库", "数学", "高中"));
    EXPECT_TRUE(ai::consent::set_consent(root, true));
    return root;
  }
  // With the key itself: a child process may not reach the keyring its parent opened.
  nlohmann::json model() const {
    return {{"aiProvider", provider_json(import::testing::kOpenAi)}, {"aiModel", "gpt-4o"}, {"aiApiKey", "sk-open"}};
  }

  test_support::TempDir dir_;
};

}  // namespace lorvix::testing
