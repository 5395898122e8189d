// The root and the leaf certificates on OpenSSL 3: P-256 keys, SHA-256
// signatures, the extensions a verifying client looks at (CA flag and key
// usage on the root, subject alternative names and server use on a leaf).
#include "app/base/net/testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace lorvix::test_http_server {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Extension = std::unique_ptr<X509_EXTENSION, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string pem_of(const Cert& cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "writing a certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(const Key& key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  check(key != nullptr, "reading the root key");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  check(cert != nullptr, "reading the root certificate");
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

// A certificate of `key` named `common_name`, valid from an hour ago for a day.
Cert new_cert(const Key& key, const std::string& common_name) {
  Cert cert(X509_new());
  check(cert && X509_set_version(cert.get(), 2) == 1, "a new certificate");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "a serial number");
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())), "setting the serial number");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "setting the public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "naming the certificate");
  return cert;
}

}  // namespace

TestCa::TestCa() {
  Key key = new_key();
  Cert cert = new_cert(key, "Lorvix test root");
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "the root's issuer");
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the root");
  root_pem_ = pem_of(cert);
  root_key_pem_ = pem_of(key);
}

TlsIdentity TestCa::issue(const std::vector<std::string>& hosts) const {
  check(!hosts.empty(), "a certificate needs a host");
  Key root_key = read_key(root_key_pem_);
  Cert root = read_cert(root_pem_);
  Key key = new_key();
  Cert cert = new_cert(key, hosts.front());
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(root.get())) == 1, "the leaf's issuer");
  std::string names;
  for (const auto& h : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
  add_extension(cert.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), root.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), root.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), root.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), root.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), root_key.get(), EVP_sha256()) > 0, "signing the leaf");
  return TlsIdentity{.cert_pem = pem_of(cert), .key_pem = pem_of(key)};
}

}  // namespace lorvix::test_http_server
