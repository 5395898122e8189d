// bubblewrap: every namespace unshared (so no network and a private process
// tree that dies with the launcher), a private /tmp, /usr read-only, of /etc
// only what the tools read, and only the named mounts. No tool of ours needs
// /proc (where the mount table and the environment would name host paths),
// and of /dev only pdfcrop needs the null device, for its ghostscript's output.
#include "app/base/sandbox.hpp"

#include <system_error>

namespace lorvix::sandbox {
namespace {

// Top-level system folders that are either links into /usr or folders of
// their own, depending on the distribution.
constexpr std::string_view kUsrLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// What the tools read of /etc; the rest of it (host name, accounts, keys,
// the network's settings) stays out of reach of a document that names it.
constexpr std::string_view kEtc[] = {
    "/etc/texmf",         // TeX's own configuration layer and its search tree
    "/etc/fonts",         // fontconfig: font folders, cache folders, aliases
    "/etc/ld.so.cache",   // the dynamic linker's index of libraries
    "/etc/localtime",     // the local time zone, for dates a document prints
};

// Generated TeX Live files (formats, file database, font maps) and the
// font cache: without them every new build folder would rebuild them.
constexpr std::string_view kCaches[] = {"/var/lib/texmf", "/var/cache/fontconfig"};

// A system path as the host has it: a link made again (its target is
// reached through what else is bound), anything else bound read-only;
// nothing when it is missing.
void add_system_entry(std::vector<std::string>& a, const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_symlink(st)) {
    const fs::path target = fs::read_symlink(p, ec);
    if (!ec) a.insert(a.end(), {"--symlink", target.string(), p.string()});
  } else {
    a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  }
}

class Bubblewrap final : public Sandbox {
 public:
  const fs::path& launcher() const override { return launcher_; }

  Command wrap(const Request& r) const override {
    std::vector<std::string> a = {"--unshare-all", "--die-with-parent", "--new-session", "--clearenv"};
    for (const auto& [name, value] : r.env) a.insert(a.end(), {"--setenv", name, value});
    a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
    for (std::string_view top : kUsrLinks) add_system_entry(a, fs::path(top));
    for (std::string_view etc : kEtc) add_system_entry(a, fs::path(etc));
    for (std::string_view cache : kCaches) a.insert(a.end(), {"--ro-bind-try", std::string(cache), std::string(cache)});
    if (r.dev_null) a.insert(a.end(), {"--dev-bind", "/dev/null", "/dev/null"});
    // The working folder is there even when nothing is mounted at it.
    a.insert(a.end(), {"--tmpfs", "/tmp", "--dir", r.cwd.string()});
    for (const auto& m : r.mounts)
      a.insert(a.end(), {m.writable ? "--bind" : "--ro-bind-try", m.host.string(), m.inside.string()});
    // The sandbox's own root (where the mount points were made) stays read-only.
    a.insert(a.end(), {"--remount-ro", "/", "--chdir", r.cwd.string(), "--", r.tool.string()});
    a.insert(a.end(), r.args.begin(), r.args.end());
    // The launcher needs no environment of its own (the tool's is set above)
    // and starts in a folder that names nothing.
    return Command{launcher_, std::move(a), "/", {}};
  }

  bool launcher_failed(std::string_view err) const override { return err.starts_with("bwrap: "); }

 private:
  fs::path launcher_{"/usr/bin/bwrap"};
};

}  // namespace

const Sandbox& platform() {
  static const Bubblewrap instance;
  return instance;
}

}  // namespace lorvix::sandbox
