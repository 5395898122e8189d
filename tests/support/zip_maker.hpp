// Test support: ZIP archives made by Python's zipfile module, apart from the
// code under test, with whatever names, modes and links a test asks for
// (hostile ones included). Header-only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "tests/support/run_process.hpp"

namespace lorvix::test_support {

struct ZipEntry {
  std::string name;
  std::string bytes;
  unsigned mode = 0100644;  // type and permission bits, as a Unix zip records them
};

// Writes the entries in order (a repeated name stays repeated); false when python failed.
inline bool make_zip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back({e.name, base64::encode(e.bytes), e.mode});
  static constexpr const char* kScript =
      "import base64,json,sys,warnings,zipfile\n"
      "warnings.simplefilter('ignore')\n"
      "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  for name,data,mode in json.load(sys.stdin):\n"
      "    i=zipfile.ZipInfo(name,(2026,1,1,0,0,0))\n"
      "    i.create_system=3\n"
      "    i.external_attr=(mode<<16)|(0x10 if name.endswith('/') else 0)\n"
      "    i.compress_type=zipfile.ZIP_DEFLATED\n"
      "    z.writestr(i,base64.b64decode(data))\n";
  auto r = testing::run_process("/usr/bin/python3", {"-c", kScript, archive.string()}, testing::inherited_env(), "/",
                                list.dump());
  return r.status == 0;
}

}  // namespace lorvix::test_support
