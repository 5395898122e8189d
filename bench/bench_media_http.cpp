// Media server throughput: a 256 MiB range of a sparse 1 GiB file over
// loopback, with the resident-set growth it causes, and small requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "app/storage/media_http.hpp"

namespace {

namespace fs = std::filesystem;
using lorvix::media_http::MediaServerHandle;

// Times whole HTTP requests, each on a connection of its own, against a server started on the
// first call of library(). The benchmarks make that call before their loops, so creating the
// folder, the file and the server is not timed. fetch() then takes the port and token from the
// same object, and the memory figure is this process's own, in KiB.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Library {
  fs::path root;
  std::optional<MediaServerHandle> server;
  Library() {
    // mkdtemp writes the final name over the X's, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "lorvix-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "items/q1.q/assets");
    std::ofstream(root / "items/q1.q/assets/big.mp4").close();
    // Growing the file writes no data, so on a file system with sparse files it takes almost no
    // disk space.
    fs::resize_file(root / "items/q1.q/assets/big.mp4", 1ull << 30);
    server.emplace(std::move(*lorvix::media_http::start_impl(root.string())));
  }
  ~Library() {
    // The server goes before the folder it serves is deleted.
    server.reset();
    // With an error code remove_all reports a failed deletion without throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// Sends one request and reads the answer to its end; returns the bytes read.
std::uint64_t fetch(const std::string& target, const std::string& extra) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(library().server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::string req = "GET " + target + "?token=" + library().server->token() +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n";
  ::send(fd, req.data(), req.size(), 0);
  // The buffer is shared by all calls, so fetch() must not run on two threads at once.
  static char buf[1 << 16];
  std::uint64_t total = 0;
  // The count includes the response's status line and headers.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::uint64_t>(n);
  ::close(fd);
  return total;
}

void BM_RangeStream256MiB(benchmark::State& state) {
  library();
  const long before = rss_kib();
  long peak = before;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Both ends of a range are included: 536870911 - 268435456 + 1 = 268435456 bytes, or 256 MiB.
    bytes += fetch("/api/media/q1/big.mp4", "Range: bytes=268435456-536870911\r\n");
    peak = std::max(peak, rss_kib());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["rss_growth_kib"] = static_cast<double>(peak - before);
}
// Real time is used because the thread spends much of a fetch waiting in recv, which CPU time
// would leave out.
BENCHMARK(BM_RangeStream256MiB)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_HealthRequest(benchmark::State& state) {
  library();
  for (auto _ : state) benchmark::DoNotOptimize(fetch("/api/health", ""));
}
BENCHMARK(BM_HealthRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
