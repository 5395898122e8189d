// Test fixture of tests on a real library: a library in a scratch folder and
// questions written into it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/storage/library.hpp"
#include "app/storage/test_support.hpp"

namespace lorvix::storage_test {

// A question source that passes the lint.
inline std::string question(std::string_view id, std::string_view body = "求 1+1 的值。",
                            std::string_view subject = "数学") {
  return fmt::format(
      "%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: {}\n%% chapter: 代数\n%% difficulty: 50\n"
      "%%END-META\n\n\\begin{{question}}\n{}\n\\end{{question}}\n",
      id, subject, body);
}

class LibraryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "lib";
    fs::create_directories(root);
    ASSERT_TRUE(library::create_library(root, "测试库", "数学", "高中"));
  }

  fs::path item(std::string_view id) const { return root / "items" / (std::string(id) + ".q") / "source.lrq"; }
  void add_question(std::string_view id, std::string_view body = "求 1+1 的值。") {
    write_bytes(item(id), question(id, body));
  }

  TempDir dir;
  fs::path root;
};

}  // namespace lorvix::storage_test
