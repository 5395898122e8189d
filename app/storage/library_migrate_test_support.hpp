// Test helpers shared by the migration and scan tests: library markers of a
// given schema and a lint-clean question in the old source version.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lorvix::migrate_test {

inline std::string marker(std::string_view schema) {
  return fmt::format(
      "{{\n  \"schema\": \"{}\",\n  \"id\": \"lib_t\",\n  \"name\": \"t\",\n  \"subject\": \"数学\",\n"
      "  \"stage\": \"高中\",\n  \"createdAt\": \"2024-01-01T00:00:00Z\",\n"
      "  \"uuid\": \"0f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e\",\n  \"legacyId\": null\n}}\n",
      schema);
}

inline std::string old_question(std::string_view id) {
  return fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n"
                     "\\begin{{question}}\n求 $1+1$。\n\\end{{question}}\n",
                     id);
}

}  // namespace lorvix::migrate_test
