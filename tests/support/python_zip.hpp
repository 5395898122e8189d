// Test support: an archive as Python's zipfile (an independent reader) sees
// it, one JSON array per entry in archive order.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/run_process.hpp"

namespace lorvix::testing {

// Per entry: [name, compress_type, date_time, Unix mode, create_system,
// flag_bits, extra length, data as hex].
inline nlohmann::json python_zip_entries(const std::filesystem::path& archive) {
  static constexpr const char* kScript =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps([[i.filename,i.compress_type,list(i.date_time),i.external_attr>>16,i.create_system,"
      "i.flag_bits,len(i.extra),z.read(i.filename).hex()] for i in z.infolist()]))\n";
  auto r = run_process("/usr/bin/python3", {"-c", kScript, archive.string()}, inherited_env(), "/");
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out.empty() ? "null" : r.out);
}

}  // namespace lorvix::testing
