// Test support: a root certificate authority made fresh with OpenSSL for one
// test process, and the server certificates it signs, so that fakes can
// speak real TLS under the host names of the services they stand in for.
#pragma once

#include <string>
#include <vector>

#include "app/base/net/testing/test_http_server.hpp"

namespace lorvix::test_http_server {

class TestCa {
 public:
  // A new P-256 root key and its self-signed certificate (valid for a day).
  // Throws when OpenSSL fails: test support, not product code.
  TestCa();

  // The root certificate, PEM: what a client trusts.
  const std::string& root_pem() const { return root_pem_; }

  // A certificate for `hosts` (DNS names in the subject alternative name)
  // signed by the root, and its new private key.
  TlsIdentity issue(const std::vector<std::string>& hosts) const;

 private:
  std::string root_pem_;
  std::string root_key_pem_;
};

}  // namespace lorvix::test_http_server
