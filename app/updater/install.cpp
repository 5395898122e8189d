/*
 * Installs an update archive into a prefix so that a failure reported on the way puts the old
 * files back. The archive's list is checked in full first, then everything is extracted and synced
 * in a staging folder, and only then are the programs and the two lorvix trees swapped with the
 * live ones by rename. Each swap records what it did, so that undo() can reverse it. After success
 * the staging folder holds the old files and is removed with them.
 */
#include "app/updater/install.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/zipfile.hpp"

namespace lorvix::updater {

namespace {

// The three places an artefact may write; everything of ours lies below one.
constexpr std::array<std::string_view, 3> kRoots = {"bin/", "libexec/lorvix/", "share/lorvix/"};

// Returns 0 or -1 with errno set. The flags decide whether the two paths trade places or an
// existing target makes the call fail.
int exchange(const fs::path& a, const fs::path& b, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags));
}

struct Entry {
  std::uint64_t index = 0;
  std::string name;  // without a trailing "/"
  bool dir = false;
  mode_t mode = 0644;
};

// What is wrong inside the artefact, and a failed system call.
Error bad_artefact(std::string words) { return Error::of(Error::Kind::artefact, std::move(words)); }
Error system_error(int err) { return Error::of(Error::Kind::io, os::IoError::from_errno(err).message); }

// Looks at every part between slashes: "bin/../x" fails on "..", "share//x" on the empty part.
UpdateResult<> check_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(bad_artefact(fmt::format("the update holds a bad path {}", name)));
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..")
      return fail(bad_artefact(fmt::format("the update holds a bad path {}", name)));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return {};
}

bool under_roots(std::string_view name, bool dir) {
  for (auto root : kRoots) {
    // The root without its slash, so that a folder entry for the root itself matches.
    std::string_view bare = root.substr(0, root.size() - 1);
    // "libexec" and "share" are let through as folders only because they are the parents of our
    // roots; a file "share/x" is still refused.
    if (dir && (name == bare || name == "libexec" || name == "share")) return true;
    if (name.starts_with(root) && name.size() > root.size()) {
      // bin/ holds programs only, no folders
      if (root == "bin/" && (dir || name.find('/', root.size()) != std::string_view::npos)) return false;
      return true;
    }
  }
  return false;
}

// Refuses the archive at the first entry that breaks a rule; nothing has been written at this
// point.
UpdateResult<std::vector<Entry>> list_entries(const zipfile::Reader& zip) {
  if (zip.entry_count() > kMaxEntries) return fail(bad_artefact("the update holds too many entries"));
  std::vector<Entry> out;
  std::set<std::string> seen;
  std::uint64_t inflated = 0;
  bool program = false;
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    auto info = zip.entry(i);
    if (!info) return fail(bad_artefact("the update cannot be read: " + info.error()));
    Entry e{.index = i, .name = info->name};
    e.dir = e.name.ends_with('/');
    if (e.dir) e.name.pop_back();
    TRY(check_name(e.name));
    if (!under_roots(e.name, e.dir))
      return fail(bad_artefact(fmt::format("the update writes outside its folders: {}", info->name)));
    // The trailing slash is already gone, so a folder "share/lorvix/a/" and a file
    // "share/lorvix/a" count as the same name.
    if (!seen.insert(e.name).second) return fail(bad_artefact(fmt::format("the update holds {} twice", e.name)));
    // An entry without a Unix mode is taken as a plain 0755 folder or 0644 file.
    const std::uint32_t mode = info->unix_mode.value_or(e.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644));
    const std::uint32_t type = mode & S_IFMT;
    // A mode may leave the type bits at 0; links, devices and a type that contradicts the name's
    // slash are refused.
    if (e.dir ? (type != S_IFDIR && type != 0) : (type != S_IFREG && type != 0))
      return fail(bad_artefact(fmt::format("the update holds {}, which is not a plain file or folder", e.name)));
    if (!e.dir) {
      // The mask includes the setuid, setgid and sticky bits, so 04755 is refused although its
      // lower bits are 0755.
      const std::uint32_t perm = mode & 07777;
      if (perm != 0755 && perm != 0644)
        return fail(bad_artefact(fmt::format("the update gives {} the mode {:o}", e.name, perm)));
      e.mode = static_cast<mode_t>(perm);
      inflated += info->size;
      if (inflated > kMaxInflatedBytes) return fail(bad_artefact("the update inflates beyond its limit"));
      if (e.name == kProgram) program = true;
    }
    out.push_back(std::move(e));
  }
  if (!program) return fail(bad_artefact(fmt::format("the update has no {}", kProgram)));
  return out;
}

UpdateResult<> io(os::IoResult<> r) {
  if (!r) return fail(Error::of(Error::Kind::io, r.error().message));
  return {};
}

UpdateResult<> extract(const zipfile::Reader& zip, const Entry& e, const fs::path& target) {
  auto stream = zip.open(e.index);
  if (!stream) return fail(bad_artefact("the update cannot be read: " + stream.error()));
  // O_EXCL makes an existing target an error. The file stays private to its owner until fchmod
  // below.
  os::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(system_error(errno));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto n = stream->read(buffer.data(), buffer.size());
    if (!n) return fail(bad_artefact("the update cannot be read: " + n.error().message));
    if (*n == 0) break;
    TRY(io(os::write_all(fd.get(), std::string_view(buffer.data(), *n))));
  }
  // Unlike the mode given to open(), fchmod is not reduced by the umask.
  if (::fchmod(fd.get(), e.mode) != 0) return fail(system_error(errno));
  TRY(io(os::sync_fd(fd.get())));
  // Closed by hand because a destructor could not report the error.
  if (int err = fd.close(); err != 0) return fail(system_error(err));
  return {};
}

// One replacement: `staged` takes the place of `live` (which may be absent).
struct Swap {
  fs::path staged, live;
  bool exchanged = false;  // both existed: an exchange; else a plain rename
  bool done = false;
};

UpdateResult<> apply(Swap& s) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the live path counts as existing
  // and is exchanged like a file.
  s.exchanged = fs::exists(fs::symlink_status(s.live, ec));
  if (s.exchanged) {
    if (exchange(s.staged, s.live, RENAME_EXCHANGE) != 0) return fail(system_error(errno));
  } else {
    // If something appears at the live path after the look above, the rename fails instead of
    // overwriting it.
    if (exchange(s.staged, s.live, RENAME_NOREPLACE) != 0) return fail(system_error(errno));
  }
  s.done = true;
  return {};
}

// Swaps that never happened are skipped, so the whole list can be passed through after a failure.
void undo(Swap& s) {
  if (!s.done) return;
  if (s.exchanged) (void)exchange(s.staged, s.live, RENAME_EXCHANGE);
  else (void)exchange(s.live, s.staged, RENAME_NOREPLACE);
  s.done = false;
}

}  // namespace

UpdateResult<> install(const Downloaded& artefact, const fs::path& prefix, const InstallOptions& options) {
  return install_from_fd(artefact.fd(), prefix, options);
}

UpdateResult<> install_from_fd(int fd, const fs::path& prefix, const InstallOptions& options) {
  // The reader takes ownership of its descriptor, so it gets a duplicate and the caller's stays
  // open.
  os::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return fail(system_error(errno));
  // A duplicate shares the file offset with the original, which may stand anywhere, so both are
  // moved to the start.
  if (::lseek(own.get(), 0, SEEK_SET) != 0) return fail(system_error(errno));
  auto zip = zipfile::Reader::from_fd(std::move(own));
  if (!zip) return fail(bad_artefact("the update is not a ZIP archive: " + zip.error()));
  std::vector<Entry> entries = TRY(list_entries(*zip));

  os::sweep_stale_tmps(prefix);  // staging left by a killed install
  // Made in the prefix because a rename cannot cross file systems.
  auto staging = os::TmpDir::create(prefix, "lorvix-update");
  if (!staging) return fail(Error::of(Error::Kind::staging, staging.error().message));
  const fs::path root = staging->path();
  // Parents come before children. Both lorvix trees now exist even if the archive has no entry for
  // them, so the swaps below have something to move.
  for (auto dir : {"bin", "libexec", "libexec/lorvix", "share", "share/lorvix"})
    if (::mkdir((root / dir).c_str(), 0755) != 0) return fail(system_error(errno));
  for (const auto& e : entries) {
    const fs::path target = root / e.name;
    if (e.dir) {
      // The folder may be one of those made above, or already made as the parent of an earlier
      // file.
      if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) return fail(system_error(errno));
      continue;
    }
    std::error_code ec;
    // An archive need not list a folder before the files in it, or at all.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(Error::of(Error::Kind::io, ec.message()));
    TRY(extract(*zip, e, target));
  }
  // Puts the new names on disk before any of them goes live.
  for (auto dir : {"bin", "libexec/lorvix", "share/lorvix", "libexec", "share", ""}) os::sync_dir(root / dir);

  // The live folders must exist to take the new trees; those made here go
  // again when the install fails.
  std::vector<fs::path> made;
  auto remove_made = [&] {
    // Newest first; rmdir removes only empty folders, so one that has gained content stays.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  };
  for (auto dir : {"bin", "libexec", "share"}) {
    if (::mkdir((prefix / dir).c_str(), 0755) == 0) made.push_back(prefix / dir);
    else if (errno != EEXIST) {
      // Saved first, because the rmdir calls may change errno.
      const int err = errno;
      remove_made();
      return fail(system_error(err));
    }
  }
  // libexec/lorvix and share/lorvix are ours whole; in bin/ only our programs are.
  std::vector<Swap> swaps;
  // One swap for each program, so other files in the live bin/ are left alone.
  for (const auto& e : entries)
    if (!e.dir && e.name.starts_with("bin/")) swaps.push_back({root / e.name, prefix / e.name});
  // Swapped as whole trees, so a file that the new version no longer has disappears from the live
  // folder.
  swaps.push_back({root / "libexec/lorvix", prefix / "libexec/lorvix"});
  swaps.push_back({root / "share/lorvix", prefix / "share/lorvix"});
  for (auto& s : swaps) {
    // The optional hook runs before each swap, and its failure counts as a failed swap.
    Result<void> step = options.before_swap ? options.before_swap(s.live) : Result<void>();
    if (step) step = as_text(apply(s));
    if (!step) {
      // Undone in reverse order; the step that failed was never marked done. If the third swap
      // fails, the second and then the first go back.
      for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) undo(*it);
      remove_made();
      for (auto dir : {"bin", "libexec", "share"}) os::sync_dir(prefix / dir);
      return fail(Error::of(Error::Kind::swap, std::move(step).error()));
    }
  }
  for (auto dir : {"bin", "libexec", "share"}) os::sync_dir(prefix / dir);
  return {};  // the staging folder, now holding the old files, goes with `staging`
}

}  // namespace lorvix::updater
