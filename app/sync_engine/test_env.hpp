// Test support of the sync engine's tests: a real library in a scratch
// folder, this "device"'s data and configuration folders beside it (the
// identifier settable, so one machine can be two devices), the stateful
// sync fake with the library registered, and a client of it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/sync_engine/db.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/cloud_sync/testing/sync_fake.hpp"
#include "app/storage/library.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::cloud_sync::engine_test {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

inline std::string source(std::string_view id, std::string_view body = "求 1+1 的值。") {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%% difficulty: 50\n%%END-META\n\n"
      "\\begin{{question}}\n{}\n\\end{{question}}\n",
      id, body);
}

class SyncEnv : public ::testing::Test {
 protected:
  SyncEnv() {
    root = dir / "lib";
    fs::create_directories(root);
    auto made = library::create_library(root, "测试库", "数学", "高中");
    if (made) uuid = *made->uuid;
    fake.seed_library("teacher", uuid, "测试库");
  }

  commands::SyncPaths paths() {
    return commands::SyncPaths{
        .app_data_dir = [this]() -> Result<fs::path> { return dir / "data"; },
        .app_config_dir = [this]() -> Result<fs::path> { return dir / "config"; },
        .stable_device_id = [this](const fs::path&) -> Result<std::string> { return *device; },
    };
  }

  db::SyncDb open() {
    auto db = commands::open_db(paths(), uuid);
    if (!db) ADD_FAILURE() << db.error().to_string();
    return std::move(*db);
  }

  fs::path item(std::string_view id) const { return root / "items" / (std::string(id) + ".q") / "source.lrq"; }
  void add(std::string_view id, std::string_view body = "求 1+1 的值。") { write_bytes(item(id), source(id, body)); }
  fs::path db_file() const { return dir / "data" / "sync" / uuid / "sync.db"; }

  test_support::TempDir dir;
  fs::path root;
  std::string uuid;
  std::shared_ptr<std::string> device = std::make_shared<std::string>("device-a");
  testing::SyncFake fake;
  api::HttpSyncApi api = fake.client(fake.issue_token("teacher"));
};

}  // namespace lorvix::cloud_sync::engine_test
