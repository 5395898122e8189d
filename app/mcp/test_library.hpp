// Test support of the MCP tests: question texts, small generated libraries
// and a scanned copy of the sample library, on real files and a real index.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/index/scan_cmds.hpp"
#include "app/storage/app_config.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::mcp_test {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

inline std::string question(std::string_view id, std::string_view subject, std::string_view body,
                            std::string_view type = "解答题") {
  return fmt::format(
      "%%LORVIX-META v=0.2\n%% id: {}\n%% type: {}\n%% subject: {}\n%%END-META\n\n"
      "\\begin{{question}}\n{}\n\\end{{question}}\n",
      id, type, subject, body);
}

inline void add_question(const fs::path& root, std::string_view id, std::string_view subject, std::string_view body,
                         std::string_view type = "解答题") {
  write_bytes(root / "items" / fmt::format("{}.q", id) / "source.lrq", question(id, subject, body, type));
}

inline void scan(const fs::path& root) {
  auto scanned = scan_cmds::build_index(root);
  ASSERT_TRUE(scanned) << scanned.error();
}

// The bundled sample library copied into `dir` and scanned.
inline fs::path scanned_sample(const fs::path& dir) {
  const fs::path root = dir / "sample";
  fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root, fs::copy_options::recursive);
  scan(root);
  return root;
}

// The application configuration directory, set once per test process;
// every test that touches the settings file uses it.
inline const fs::path& config_dir() {
  static TempDir dir;
  static const bool set = (app_config::set_dir(dir.path()), true);
  (void)set;
  return dir.path();
}

}  // namespace lorvix::mcp_test
