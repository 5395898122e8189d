/*
 * Answers the updater's HTTP requests from state that a test sets beforehand: one manifest, a map
 * of named artefacts and one fault for each of the two routes. The server calls answer() for a
 * request, which records it, picks the route by its target and shapes the response according to
 * the current fault. A single mutex guards this state, since setters and requests may come from
 * different threads. A fault stays in force until the test sets another.
 */
#include "app/updater/testing/fake_update_service.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lorvix::updater::testing {

using test_http_server::Response;

// The handler captures this, so the object must stay at its address. server_ is the last member,
// so the state answer() uses already exists when the server starts.
FakeUpdateHost::FakeUpdateHost()
    : server_(std::make_unique<test_http_server::Server>([this](const test_http_server::Request& r) { return answer(r); })) {}

std::string FakeUpdateHost::manifest(const std::string& version, const std::string& artefact_url,
                                     const std::string& signature) {
  nlohmann::ordered_json j = {
      {"version", version},
      {"notes", "Fixes and improvements"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms", {{"linux-x86_64", {{"url", artefact_url}, {"signature", signature}}}}},
  };
  return j.dump();
}

void FakeUpdateHost::set_manifest(std::string body) {
  std::lock_guard lock(mu_);
  manifest_ = std::move(body);
}

void FakeUpdateHost::set_manifest_fault(ManifestFault fault) {
  std::lock_guard lock(mu_);
  manifest_fault_ = fault;
}

std::string FakeUpdateHost::set_artefact(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  // Setting the same name again replaces the bytes behind an unchanged URL.
  artefacts_[name] = std::make_shared<const std::string>(std::move(bytes));
  return base_url() + "/artefacts/" + name;
}

void FakeUpdateHost::set_artefact_fault(ArtefactFault fault) {
  std::lock_guard lock(mu_);
  artefact_fault_ = fault;
}

void FakeUpdateHost::set_slow(std::chrono::milliseconds slow) {
  std::lock_guard lock(mu_);
  slow_ = slow;
}

std::vector<std::string> FakeUpdateHost::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeUpdateHost::manifest_requests() const {
  std::lock_guard lock(mu_);
  // Compares whole "METHOD target" strings, so a request with a query string or another method is
  // not counted.
  return static_cast<std::size_t>(
      std::count(requests_.begin(), requests_.end(), "GET " + std::string(kManifestPath)));
}

Response FakeUpdateHost::answer(const test_http_server::Request& request) {
  // Held until the response is built, so a request sees one consistent set of manifest, artefacts
  // and faults. Delays are only noted in the response; nothing sleeps here under the lock.
  std::lock_guard lock(mu_);
  requests_.push_back(request.method + " " + request.target);
  Response r;
  if (request.target == kManifestPath) {
    r.headers.emplace_back("Content-Type", "application/json");
    switch (manifest_fault_) {
      case ManifestFault::none: r.body = manifest_; break;
      case ManifestFault::drop: r.drop = true; break;
      case ManifestFault::not_found: return Response::text("not found", 404);
      case ManifestFault::server_error: return Response::text("internal error", 500);
      case ManifestFault::garbage: r.body = "<html>captive portal</html>"; break;
      case ManifestFault::duplicate_key: {
        r.body = manifest_;
        auto at = r.body.find('{');
        // {"version":"1.2.0",…} becomes {"version":"99.0.0","version":"1.2.0",…}: a parser that
        // keeps the last value would accept it unnoticed.
        if (at != std::string::npos) r.body.insert(at + 1, "\"version\":\"99.0.0\",");
        break;
      }
      case ManifestFault::no_platform: {
        // The false turns exceptions off: a body that is not JSON gives a discarded value, which
        // is no object, so the block below is skipped.
        auto j = nlohmann::json::parse(manifest_, nullptr, false);
        if (j.is_object() && j.contains("platforms")) {
          // Moves the entry to another platform's key, so the manifest stays well formed and only
          // the lookup of the platform fails.
          j["platforms"] = {{"darwin-aarch64", j["platforms"].value("linux-x86_64", nlohmann::json::object())}};
        }
        r.body = j.dump();
        break;
      }
      case ManifestFault::slow_head:
        r.body = manifest_;
        r.delay = slow_;
        break;
    }
    return r;
  }
  constexpr std::string_view kArtefacts = "/artefacts/";
  if (!request.target.starts_with(kArtefacts)) return Response::text("not found", 404);
  auto it = artefacts_.find(request.target.substr(kArtefacts.size()));
  if (it == artefacts_.end() || artefact_fault_ == ArtefactFault::not_found) return Response::text("not found", 404);
  const std::string& bytes = *it->second;
  r.headers.emplace_back("Content-Type", "application/zip");
  switch (artefact_fault_) {
    case ArtefactFault::none:
    // not_found has already been answered above, so only `none` reaches this line.
    case ArtefactFault::not_found: r.body = bytes; break;
    case ArtefactFault::no_length: {
      r.headers.emplace_back("Transfer-Encoding", "chunked");
      constexpr std::size_t kChunk = 64 * 1024;
      // Writes the chunked framing by hand: size in hex, CRLF, data, CRLF. 150,000 bytes become
      // chunks of 10000, 10000 and 49f0; an empty artefact has only the closing zero chunk.
      for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        std::string_view piece = std::string_view(bytes).substr(at, kChunk);
        r.body += fmt::format("{:x}\r\n", piece.size());
        r.body += piece;
        r.body += "\r\n";
      }
      r.body += "0\r\n\r\n";
      break;
    }
    case ArtefactFault::wrong_length:
      // A body of 500 bytes is announced as 1500, so the client can notice the shortfall only by
      // counting.
      r.headers.emplace_back("Content-Length", std::to_string(bytes.size() + 1000));
      r.headers.emplace_back("Connection", "close");
      r.body = bytes;  // the promised rest never comes
      break;
    case ArtefactFault::stall:
      r.body = bytes;
      r.body_delay = slow_;
      r.stall_after = bytes.size() / 2;
      break;
    case ArtefactFault::altered:
      r.body = bytes;
      // Flips one bit in the middle and keeps the length, so a length check passes and only the
      // signature shows the change. An empty body has no byte to flip.
      if (!r.body.empty()) r.body[r.body.size() / 2] ^= 0x20;
      break;
  }
  return r;
}

}  // namespace lorvix::updater::testing
