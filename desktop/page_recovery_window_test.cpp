// The web process of the real window killed under a private X display: the
// shell notices, logs it, loads the interface again with the library the
// teacher had open and says what happened.
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::DesktopLaunch;
using test_support::js;
namespace budget = test_support::budget;

const fs::path kProgram = LORVIX_LOCAL_BIN;

// The web processes below `root`: every descendant whose name says so.
std::vector<pid_t> web_processes(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string id = e.path().filename();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid …": the name may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    const pid_t pid = std::stoi(id);
    parent[pid] = ppid;
    name[pid] = line.substr(line.find('(') + 1, close - line.find('(') - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, n] : name) {
    if (!n.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.contains(up) ? parent[up] : 0)
      if (up == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

class PageRecovery : public test_support::WindowTest {};

TEST_F(PageRecovery, AKilledPageComesBackWithItsLibraryAndSaysSo) {
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  const fs::path ready = user_.dir() / "ready";
  const std::string helpers = test_support::kPageHelpers;
  const std::string window_ms = test_support::page_ms(budget::kWindowStart);
  const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget::kWindowStart).count();
  const std::string cards = "document.querySelectorAll('.lr-card[data-qid]').length";
  // The open library by its name: how many cards are drawn depends on when one looks.
  const std::string library = "return document.querySelector('.lr-switcher-name')?.textContent ?? null;";
  const json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib.string()}).dump()).dump() +
         "); setTimeout(() => location.reload(), 50); return true;"),
      json{{"until_loads", {2, start_ms}}},
      js(helpers + "await until(() => " + cards + ", " + window_ms + ");" + library),
      json{{"mark", ready.string()}},
      // The test kills the page's process now; the shell loads it again.
      json{{"until_loads", {3, start_ms}}},
      js(helpers + "const n = await until(() => " + cards + ", " + window_ms + ");" +
         "const toast = await until(() => [...document.querySelectorAll('.lr-toast')].find("
         "t => t.textContent.includes('界面意外停止')), " + window_ms + ");"
         "return {cards: n, toast: toast && toast.textContent, address: location.href,"
         " library: document.querySelector('.lr-switcher-name')?.textContent ?? null};"),
      json{{"snapshot", (fs::path(LORVIX_E2E_ARTIFACTS) / "page-recovered-window.png").string()}},
      // Loaded again by hand, the page says nothing more.
      js("setTimeout(() => location.reload(), 50); return true;"),
      json{{"until_loads", {4, start_ms}}},
      // A notice is raised before the page draws anything: with the cards there, it would be too.
      js(helpers + "await until(() => " + cards + ", " + window_ms + ");"
         "return document.querySelectorAll('.lr-toast').length;"),
  });
  fs::create_directories(LORVIX_E2E_ARTIFACTS);
  DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(ready); }, budget::kWindowStart * 2)) << launch.err();
  std::vector<pid_t> pages = web_processes(launch.process().pid());
  ASSERT_EQ(pages.size(), 1u) << "one web process for the main window";
  ASSERT_EQ(::kill(pages[0], SIGKILL), 0);

  ASSERT_TRUE(launch.reported(budget::kWindowStart * 2)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  const json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  const json& back = r[5];
  EXPECT_GT(back["cards"].get<int>(), 0) << back << launch.err();
  ASSERT_TRUE(r[2].is_string()) << r[2];
  EXPECT_EQ(back["library"], r[2]) << "the same library is open again";
  EXPECT_NE(back["toast"].get<std::string>().find("题库已重新打开"), std::string::npos) << back;
  EXPECT_EQ(back["address"].get<std::string>().find("recovered"), std::string::npos) << back;
  EXPECT_EQ(r[6], true);
  EXPECT_EQ(r[9], 0) << "no notice after a reload of the teacher's own";
  EXPECT_NE(launch.err().find("界面的网页进程意外结束"), std::string::npos) << launch.err();
}

}  // namespace
}  // namespace lorvix::desktop
