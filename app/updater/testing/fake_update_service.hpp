// Test support: the update service as two stateful hosts on the test HTTP
// server (the updater host, which serves the manifest, and the download
// host, which serves the manifest too and the artefacts), each scriptable
// with the faults a real service shows. Requests are recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/net/testing/test_http_server.hpp"

namespace lorvix::updater::testing {

inline constexpr std::string_view kManifestPath = "/nightly-v2/latest.json";

// What the manifest route answers.
enum class ManifestFault {
  none,           // the manifest set last
  drop,           // the connection closes without an answer
  not_found,      // 404
  server_error,   // 500
  garbage,        // not JSON
  duplicate_key,  // "version" twice
  no_platform,    // no entry for this build's platform
  slow_head,      // the answer comes after `slow` has passed
};

// What an artefact route answers.
enum class ArtefactFault {
  none,
  no_length,     // chunked, without Content-Length
  wrong_length,  // Content-Length longer than the body, connection closed
  stall,         // half the body, then nothing for `slow`
  altered,       // one byte changed after signing
  not_found,
};

class FakeUpdateHost {
 public:
  FakeUpdateHost();
  FakeUpdateHost(const FakeUpdateHost&) = delete;
  FakeUpdateHost& operator=(const FakeUpdateHost&) = delete;

  std::string base_url() const { return server_->base_url(); }
  std::string manifest_url() const { return base_url() + std::string(kManifestPath); }

  // The manifest for `version` naming the artefact at `artefact_url` with `signature`.
  static std::string manifest(const std::string& version, const std::string& artefact_url, const std::string& signature);

  void set_manifest(std::string body);
  void set_manifest_fault(ManifestFault fault);
  // Serves `bytes` at "/artefacts/<name>"; returns that URL.
  std::string set_artefact(const std::string& name, std::string bytes);
  void set_artefact_fault(ArtefactFault fault);
  void set_slow(std::chrono::milliseconds slow);

  // "GET /nightly-v2/latest.json", … in arrival order.
  std::vector<std::string> requests() const;
  std::size_t manifest_requests() const;

 private:
  test_http_server::Response answer(const test_http_server::Request& request);

  mutable std::mutex mu_;
  std::string manifest_;
  ManifestFault manifest_fault_ = ManifestFault::none;
  std::map<std::string, std::shared_ptr<const std::string>> artefacts_;
  ArtefactFault artefact_fault_ = ArtefactFault::none;
  std::chrono::milliseconds slow_{3000};
  std::vector<std::string> requests_;
  std::unique_ptr<test_http_server::Server> server_;  // last: stops before the state goes
};

}  // namespace lorvix::updater::testing
