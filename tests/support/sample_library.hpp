// The question sources of the bundled sample library, for tests that check
// every question in it (demos and end-to-end tests build on that library).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace lorvix::test_support {

// (path, bytes) of every items/<id>.q/source.lrq, in directory order.
inline std::vector<std::pair<std::filesystem::path, std::string>> sample_sources() {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library")) {
    if (e.path().filename() != "source.lrq") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(e.path(), std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  return out;
}

}  // namespace lorvix::test_support
