// Test support: Debian's `minisign` makes keys and signatures for update
// artefacts and checks them, apart from the code under test. Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/base64.hpp"
#include "tests/support/run_process.hpp"

namespace lorvix::test_support {

class MinisignKey {
 public:
  // A fresh key pair without a password in `dir`, under `name`.
  MinisignKey(const std::filesystem::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    auto r = testing::run_process("/usr/bin/minisign", {"-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()},
                                  testing::inherited_env(), dir);
    ok_ = r.status == 0;
  }
  bool ok() const { return ok_; }
  // The public-key file as the build carries it: base64 of the whole file.
  std::string pubkey_base64() const { return base64::encode(slurp(pub_)); }

  // Signs `file` (hashed form, or the legacy form with `legacy`) and returns
  // base64 of the signature file, or "" when minisign failed.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "lorvix test") const {
    std::vector<std::string> args{"-S", "-s", sec_.string(), "-m", file.string(), "-t", trusted_comment};
    if (legacy) args.insert(args.begin() + 1, "-l");
    auto r = testing::run_process("/usr/bin/minisign", args, testing::inherited_env(), file.parent_path());
    if (r.status != 0) return "";
    return base64::encode(slurp(file.string() + ".minisig"));
  }

  // Whether `minisign -V` accepts `file` with the signature file given as base64.
  bool verifies(const std::filesystem::path& file, const std::string& signature_base64) const {
    auto sig = base64::decode(signature_base64);
    if (!sig) return false;
    const auto sig_path = file.string() + ".check.minisig";
    std::ofstream(sig_path, std::ios::binary) << *sig;
    auto r = testing::run_process("/usr/bin/minisign", {"-V", "-q", "-p", pub_.string(), "-m", file.string(), "-x", sig_path},
                                  testing::inherited_env(), file.parent_path());
    std::filesystem::remove(sig_path);
    return r.status == 0;
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path pub_, sec_;
  bool ok_ = false;
};

}  // namespace lorvix::test_support
