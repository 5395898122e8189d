// Test support: a scratch folder with a home, a per-user configuration folder
// and a working directory, and a way to run the built `lorvix` inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_process.hpp"

namespace lorvix::testing {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorvix-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* sub : {"home", "xdg", "work"}) std::filesystem::create_directory(root_ / sub);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The environment of a run: HOME, XDG_CONFIG_HOME and LORVIX_APP_CONFIG_DIR
  // all inside the scratch folder.
  std::vector<std::string> default_env() const {
    return {"HOME=" + (root_ / "home").string(), "XDG_CONFIG_HOME=" + (root_ / "xdg").string(),
            "LORVIX_APP_CONFIG_DIR=" + (root_ / "appcfg").string()};
  }

  ProcessResult lorvix(const std::vector<std::string>& args) const {
    return lorvix_with_env(args, default_env());
  }
  ProcessResult lorvix_with_env(const std::vector<std::string>& args,
                                const std::vector<std::string>& env) const {
    return run_process(LORVIX_BIN, args, env, root_ / "work");
  }

  // The settings file under the default environment.
  std::filesystem::path config_file() const { return root_ / "xdg" / "lorvix" / "cli-config.json"; }


 public:
  static void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 protected:
  std::filesystem::path root_;
};

}  // namespace lorvix::testing
