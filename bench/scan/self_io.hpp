// What the scan benchmark's programs count of themselves.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace bench_scan {

// Write system calls (write, pwrite, writev) of this process so far.
inline std::uint64_t self_write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return 0;
}

// Peak resident memory of this process, in KiB (VmHWM: its own since exec).
inline long self_peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

}  // namespace bench_scan
