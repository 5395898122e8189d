// How far this process's resident memory rose while a piece of work ran:
// the kernel's high-water mark is reset first, then read after. Other
// threads count too, so a test measures work far larger than theirs.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace lorvix::test_support {

// The value of a "Vm…:" line of /proc/self/status, in KiB; 0 when absent.
inline std::int64_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  return 0;
}

// Runs `work` and returns the rise of the peak resident size over the
// resident size before it, in bytes.
template <class Work>
std::int64_t peak_growth(Work&& work) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = status_kib("VmRSS:");
  work();
  return (status_kib("VmHWM:") - before) * 1024;
}

}  // namespace lorvix::test_support
