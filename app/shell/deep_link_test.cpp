/*
 * Checks the URL filter, the start-up URLs and the desktop entry's text on fixed input, then
 * registers for real in a temporary folder. That last test needs xdg-mime on the machine.
 */
#include "app/shell/deep_link.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/base/os/file.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::shell::deep_link {
namespace {

// Reduces the URLs to their text, so that a failed comparison prints something readable.
std::vector<std::string> hrefs(const std::vector<url::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.href);
  return out;
}

TEST(DeepLinkUrls, OnlyUrlsOfTheSchemesInArgumentOrder) {
  const std::vector<std::string> argv = {"/usr/bin/lorvix-local", "https://example.com/x", "lorvix://auth/cb?code=1",
                                         "/home/t/file.lrq", "LORVIX://Second", "lorvix:", "lorvix://bad:99999/",
                                         "--flag", "lorvixx://other"};
  EXPECT_EQ(hrefs(scheme_urls(argv, {"lorvix"})),
            (std::vector<std::string>{"lorvix://auth/cb?code=1", "lorvix://Second", "lorvix:"}));
  EXPECT_TRUE(scheme_urls(argv, {}).empty());
}

TEST(DeepLinks, StartUpUrlsLeaveOutTheProgramPath) {
  // The first argument would match the scheme, yet it is dropped for its position alone.
  DeepLinks none({"lorvix"}, {"lorvix://as-program-path"}, "/x");
  ASSERT_TRUE(none.get_current());
  EXPECT_FALSE(none.get_current()->has_value());
  DeepLinks some({"lorvix"}, {"/bin/lorvix-local", "a", "lorvix://open/1"}, "/x");
  auto current = some.get_current();
  ASSERT_TRUE(current && current->has_value());
  EXPECT_EQ(hrefs(**current), std::vector<std::string>{"lorvix://open/1"});
}

TEST(DeepLinks, DesktopEntryQuotesTheProgram) {
  EXPECT_EQ(desktop_entry("/opt/my \"apps\"/100%/lorvix-local", {"lorvix"}),
            "[Desktop Entry]\nType=Application\nName=Lorvix\n"
            "Exec=\"/opt/my \\\"apps\\\"/100%%/lorvix-local\" %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/lorvix;\n");
}

// Registering writes the entry and makes it the handler through the real xdg-mime.
TEST(DeepLinks, RegisterAllMakesTheEntryTheDefaultHandler) {
  // Both XDG folders point into the temporary one, so the user's own handlers stay untouched. They
  // are unset before the first assertion, which could leave the test early.
  test_support::TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  DeepLinks links({"lorvix"}, {}, "/opt/lorvix/bin/lorvix-local");
  auto r = links.register_all();
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(r) << r.error();
  auto entry = os::read_text(tmp / "data/applications" / kDesktopFile);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/lorvix;"), std::string::npos);
  // xdg-mime writes this file itself, so finding the scheme here proves that the program really
  // ran.
  auto mimeapps = os::read_text(tmp / "config/mimeapps.list");
  ASSERT_TRUE(mimeapps);
  EXPECT_NE(mimeapps->find("x-scheme-handler/lorvix=" + std::string(kDesktopFile)), std::string::npos) << *mimeapps;

  // Without schemes it returns before it looks up any folder, which matters now that the variables
  // are unset.
  DeepLinks without({}, {}, "/x");
  EXPECT_TRUE(without.register_all());
}

}  // namespace
}  // namespace lorvix::shell::deep_link
