/*
 * Runs the installer over small prefixes in temporary folders and looks at the file tree it leaves
 * behind. Most tests build an old installation, pack a ZIP from a list of entries, hand its
 * descriptor to install_from_fd and check the result. The tests for refused and failing installs
 * take a snapshot of the prefix before and after and demand equality, so a leftover folder or a
 * changed mode fails them as much as changed bytes. Failures in mid-install come from the
 * before_swap hook, which returns an error at a chosen swap.
 */
#include "app/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"
#include "tests/support/zip_maker.hpp"

namespace lorvix::updater {
namespace {

namespace fs = std::filesystem;
using test_support::ZipEntry;

// Every path below the prefix with its type, mode and bytes (links as their target).
std::map<std::string, std::string> snapshot(const fs::path& prefix) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders by default, so a link is recorded as itself and
  // the walk stays inside the prefix.
  for (auto it = fs::recursive_directory_iterator(prefix); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // st_mode carries the file type as well as the permission bits, so a chmod or a file turned
    // into a folder changes the value. A regular file of mode 0755 holding "old program" is stored
    // as "33261:old program", 33261 being 0100755 in decimal.
    std::string v = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) v += test_support::read_bytes(it->path());
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), prefix).string()] = v;
  }
  return out;
}

// An installed program: our two programs, a tool of someone else's in bin/,
// the helper and the resources.
void old_install(const fs::path& p) {
  fs::create_directories(p / "bin");
  fs::create_directories(p / "libexec/lorvix/typst-worker");
  fs::create_directories(p / "share/lorvix/resources");
  test_support::write_bytes(p / "bin/lorvix-local", "old program");
  test_support::write_bytes(p / "bin/lorvix", "old cli");
  // No archive here has an entry for this file, so it survives only if bin/ is replaced file by
  // file and not as a whole.
  test_support::write_bytes(p / "bin/someone-elses-tool", "not ours");
  test_support::write_bytes(p / "libexec/lorvix/node", "old node");
  // Also absent from good_entries(), but below libexec/lorvix, which is swapped as one folder: the
  // file has to disappear, where a merge of old and new would keep it.
  test_support::write_bytes(p / "libexec/lorvix/typst-worker/old-only.mjs", "gone after an update");
  test_support::write_bytes(p / "share/lorvix/resources/sample.txt", "old resource");
  fs::permissions(p / "bin/lorvix-local", fs::perms(0755));
}

// Modes are full st_mode values, type bits included: 040755 is a folder, 0100755 a regular file.
// typst-worker/ and the share/ folders have no entries of their own, so the installer has to
// create them from the file paths.
std::vector<ZipEntry> good_entries() {
  return {{"bin/", "", 040755},
          {"bin/lorvix-local", "new program", 0100755},
          {"bin/lorvix", "new cli", 0100755},
          {"libexec/lorvix/", "", 040755},
          {"libexec/lorvix/node", std::string(200'000, 'n'), 0100755},
          {"libexec/lorvix/typst-worker/worker.mjs", "export {}", 0100644},
          {"share/lorvix/resources/sample.txt", "new resource", 0100644}};
}

// Member order matters: prefix and zip are initialised from dir, so dir has to be declared before
// them.
struct Fixture {
  test_support::TempDir dir;
  fs::path prefix = dir / "prefix";
  fs::path zip = dir / "update.zip";
  Fixture() { old_install(prefix); }

  UpdateResult<> install_entries(const std::vector<ZipEntry>& entries, const InstallOptions& options = {}) {
    EXPECT_TRUE(test_support::make_zip(zip, entries));
    // The descriptor is closed only after the return expression has been evaluated, so it stays
    // open for the whole install.
    os::UniqueFd fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    return install_from_fd(fd.get(), prefix, options);
  }
};

TEST(UpdaterInstall, ReplacesOurFilesAndLeavesOthersAlone) {
  Fixture f;
  auto r = f.install_entries(good_entries());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::read_bytes(f.prefix / "bin/lorvix-local"), "new program");
  EXPECT_EQ(fs::status(f.prefix / "bin/lorvix-local").permissions(), fs::perms(0755));
  EXPECT_EQ(test_support::read_bytes(f.prefix / "bin/lorvix"), "new cli");
  EXPECT_EQ(test_support::read_bytes(f.prefix / "bin/someone-elses-tool"), "not ours");
  EXPECT_EQ(fs::status(f.prefix / "libexec/lorvix/typst-worker/worker.mjs").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(f.prefix / "libexec/lorvix/typst-worker/old-only.mjs"));
  EXPECT_EQ(test_support::read_bytes(f.prefix / "share/lorvix/resources/sample.txt"), "new resource");
  // Only the three folders are left: no staging folder.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(f.prefix)) top.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"bin", "libexec", "share"}));
}

TEST(UpdaterInstall, RefusesHostileArtefactsAndLeavesThePrefixByteIdentical) {
  // The extra entries are appended to a complete good archive, so each case differs from an
  // installable one in a single respect. drop_program takes away the required program instead of
  // adding anything.
  struct Case {
    const char* name;
    std::vector<ZipEntry> extra;
    bool drop_program = false;
  };
  // The octal modes choose the file type where the path alone would be acceptable: 0120777 is a
  // symbolic link, 020644 a character device, and 0104755 a regular file with the setuid bit.
  const std::vector<Case> cases = {
      {"parent path", {{"bin/../../escape", "x"}}},
      {"absolute path", {{"/tmp/escape", "x"}}},
      {"dot path", {{"share/lorvix/./x", "x"}}},
      {"outside the folders", {{"etc/passwd", "x"}}},
      {"folder in bin", {{"bin/sub/tool", "x", 0100755}}},
      {"next to our libexec", {{"libexec/other/tool", "x"}}},
      {"symbolic link", {{"share/lorvix/link", "/etc/passwd", 0120777}}},
      {"device", {{"share/lorvix/dev", "", 020644}}},
      {"duplicate", {{"bin/lorvix-local", "second copy", 0100755}}},
      {"world-writable", {{"share/lorvix/w", "x", 0100666}}},
      {"setuid", {{"bin/helper", "x", 0104755}}},
      {"no program", {}, true},
  };
  for (const auto& c : cases) {
    // A new prefix for each case, so what one case leaves behind cannot hide or cause a failure in
    // the next.
    Fixture f;
    const auto before = snapshot(f.prefix);
    auto entries = good_entries();
    if (c.drop_program) std::erase_if(entries, [](const ZipEntry& e) { return e.name == "bin/lorvix-local"; });
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto r = f.install_entries(entries);
    EXPECT_FALSE(r) << c.name;
    EXPECT_EQ(snapshot(f.prefix), before) << c.name;
    // The snapshot covers only the prefix. Resolved from the prefix, "bin/../../escape" lands
    // beside it in the temporary folder, hence this separate look.
    EXPECT_FALSE(fs::exists(f.dir / "escape")) << c.name;
  }
  // Not a ZIP at all.
  Fixture f;
  const auto before = snapshot(f.prefix);
  // Starts with the signature of a ZIP local file header but has no central directory, so a look
  // at the first four bytes is not enough to refuse it.
  test_support::write_bytes(f.zip, "PK\x03\x04 and then nothing");
  os::UniqueFd fd(::open(f.zip.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(install_from_fd(fd.get(), f.prefix));
  EXPECT_EQ(snapshot(f.prefix), before);
}

TEST(UpdaterInstall, AFailingSwapIsUndoneAtEveryStep) {
  // Swaps: bin/lorvix-local, bin/lorvix, libexec/lorvix, share/lorvix.
  for (int failing = 0; failing < 4; ++failing) {
    Fixture f;
    const auto before = snapshot(f.prefix);
    int seen = 0;
    InstallOptions options;
    options.before_swap = [&](const fs::path&) -> Result<void> {
      // seen++ compares the number of earlier calls. With failing = 2 the two bin/ swaps go
      // through and the call for libexec/lorvix fails, so two finished swaps have to be undone;
      // with failing = 0 nothing has been swapped yet.
      if (seen++ == failing) return fail("injected failure");
      return {};
    };
    auto r = f.install_entries(good_entries(), options);
    ASSERT_FALSE(r) << failing;
    // Makes sure the install got as far as the hook and did not fail earlier for another reason,
    // which would also leave the prefix unchanged.
    EXPECT_NE(r.error().text().find("injected failure"), std::string::npos);
    EXPECT_EQ(snapshot(f.prefix), before) << "failing at swap " << failing;
  }
}

TEST(UpdaterInstall, InstallsIntoAnEmptyPrefixAndUndoesThatToo) {
  // With nothing installed there are no old files to put back, so undoing means removing what was
  // added. The first round leaves before_swap empty, the second fails at the last swap.
  for (bool fail_last : {false, true}) {
    test_support::TempDir dir;
    const fs::path prefix = dir / "fresh";
    fs::create_directories(prefix);
    ASSERT_TRUE(test_support::make_zip(dir / "u.zip", good_entries()));
    os::UniqueFd fd(::open((dir / "u.zip").c_str(), O_RDONLY | O_CLOEXEC));
    InstallOptions options;
    if (fail_last)
      options.before_swap = [](const fs::path& target) -> Result<void> {
        // The file name alone would also match bin/lorvix and libexec/lorvix; the parent's name
        // singles out share/lorvix.
        if (target.filename() == "lorvix" && target.parent_path().filename() == "share") return fail("injected");
        return {};
      };
    auto r = install_from_fd(fd.get(), prefix, options);
    EXPECT_EQ(r.has_value(), !fail_last);
    if (fail_last) EXPECT_TRUE(fs::is_empty(prefix)) << "the folders made for the update go again";
    else EXPECT_EQ(test_support::read_bytes(prefix / "bin/lorvix-local"), "new program");
  }
}

}  // namespace
}  // namespace lorvix::updater
