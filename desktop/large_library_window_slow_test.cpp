// A teacher's large library in the real window under a private X display:
// while an inbox listing, a batch approval for review, a rebuild of the index
// and a scan run on it, keys typed at the window through the X server reach
// the search box, and a click on the view switch is drawn, each within a
// second; and a click and keys made while the page's own thread is busy
// reach it in the order they were made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/import_model/candidate.hpp"
#include "app/import_model/store.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/storage/library.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/window_test.hpp"
#include "tests/support/xvfb.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace budget = test_support::budget;
using test_support::js;

const fs::path kProgram = LORVIX_LOCAL_BIN;
const fs::path kArtifacts = LORVIX_E2E_ARTIFACTS;

// Large enough that each job outlasts the typing and the click in the
// sanitizer build: a rebuild or a first scan of the library, a listing of
// the staged candidates (a large workbook's worth), a batch approval of
// some of them.
constexpr int kQuestions = 3000;
constexpr int kStaged = 8000;
constexpr int kApproved = 300;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string question(std::string_view id, int n, std::string_view tags) {
  std::string body;
  while (body.size() < 1200)
    body += fmt::format("已知函数 $f(x)=x^{}+{}x$，讨论它在区间 $[{},{}]$ 上的单调性与极值，并求参数的取值范围。\n",
                        n % 7 + 2, n % 13, n % 5, n % 5 + 3);
  return fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%% chapter: 代数/函数\n"
                     "%% tags: [{}]\n%% difficulty: {}\n%%END-META\n\n\\begin{{question}}\n{}\\end{{question}}\n",
                     id, tags, n % 101, body);
}

void write_library(const fs::path& root, int count = kQuestions, int digits = 5) {
  fs::create_directories(root);
  ASSERT_TRUE(library::create_library(root, "高三数学总复习", "数学", "高中"));
  for (int n = 0; n < count; ++n) {
    const std::string id = fmt::format("h{:0{}}", n, digits);
    test_support::write_bytes(root / "items" / (id + ".q") / "source.lrq",
                              question(id, n, n % 300 == 7 ? "needs_review" : "基础"));
  }
}

constexpr std::string_view kViews[] = {"list", "card", "waterfall", "compact"};

std::string staged_id(int i) { return fmt::format("staged-{:05}", i); }

void stage_candidates(const fs::path& root) {
  for (int i = 0; i < kStaged; ++i) {
    import::CandidateQuestion c;
    c.item_id = staged_id(i);
    c.tex = question(fmt::format("r{:05}", i), i, "复习");
    c.confidence = 0.9;
    c.source_type = "ocr";
    c.source_ref = "第三章.pdf";
    c.status = "pending";
    c.created_at = fmt::format("2026-05-{:02}T{:02}:{:02}:00Z", 1 + i % 28, i % 24, i % 60);
    ASSERT_TRUE(import::store::save_candidate(root, c));
  }
}

// A staging folder that a crash left without its record, two days old: the
// first thing an inbox listing does is to sweep it away.
void plant_orphan(const fs::path& root) {
  const fs::path orphan = root / import::store::kStagingDir / "orphan-folder";
  fs::create_directories(orphan / "assets");
  const std::time_t old = std::time(nullptr) - 2 * 86400;
  struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, orphan.c_str(), times, 0), 0);
}

// The page's records of what reached it: keys and presses with the page's
// wall-clock time, and each change of the list's view with the time its
// second frame after the change was drawn.
constexpr const char* kProbe =
    "window.__probe = {keys: [], downs: [], views: [], inputs: []};"
    "document.addEventListener('input', e => __probe.inputs.push({v: e.target.value, t: Date.now()}), true);"
    "document.addEventListener('keydown', e => __probe.keys.push({k: e.key, t: Date.now()}), true);"
    "document.addEventListener('mousedown', e => __probe.downs.push({x: e.clientX, y: e.clientY, t: Date.now()}), true);"
    "const chosen = () => { const b = document.querySelector('.lr-view-switch button[aria-checked=true]');"
    "  const v = document.querySelector('.lr-list-scroller')?.dataset.view; return b ? b.textContent + '|' + v : null; };"
    "let shown = chosen();"
    "new MutationObserver(() => { const v = chosen(); if (!v || v === shown) return; shown = v; const t = Date.now();"
    "  const at = [...document.querySelectorAll('.lr-view-switch button')].findIndex(b => b.getAttribute('aria-checked') === 'true');"
    "  requestAnimationFrame(() => requestAnimationFrame(() => __probe.views.push({at, v, t, drawn: Date.now()}))); })"
    ".observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['data-view', 'aria-checked']});";

// Where the search box and the view switch's buttons are, in page pixels.
constexpr const char* kPlaces =
    "const rect = (el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2),"
    " Math.round(r.top + r.height / 2)]; };"
    "const places = {search: rect(document.querySelector('[data-lr-search]')),"
    " views: [...document.querySelectorAll('.lr-view-switch button')].map(rect)};"
    "await window.__LORVIX_BRIDGE__.invoke('log', {level: 'info', message: '[window-test] 控件位置', fields: {places}});"
    "return places;";

struct Job {
  std::string name;
  std::string start;              // page script: starts the job, sets __job.end when it ends
  std::function<bool()> started;  // seen from outside the program, on disk
};

// The call made and left running, the page going on at once.
std::string call_left_running(const std::string& cmd, const json& args) {
  return "window.__LORVIX_BRIDGE__.invoke(" + json(cmd).dump() + ", " + args.dump() +
         ").then(() => __job.end = Date.now(), (e) => { __job.end = Date.now(); __job.error = JSON.stringify(e);"
         " window.__LORVIX_BRIDGE__.invoke('log', {level: 'warn', message: '[window-test] ' + __job.error}); });";
}

class LargeLibraryWindow : public test_support::WindowTest {
 protected:
  // xdotool at the program's window, through the X server.
  void x(const std::vector<std::string>& args) {
    const std::vector<std::string> env = {"DISPLAY=" + x_.display(), "PATH=/usr/bin:/bin"};
    auto r = lorvix::testing::run_process("/usr/bin/xdotool", args, env, user_.dir().path());
    ASSERT_EQ(r.status, 0) << fmt::format("xdotool {}: {}", fmt::join(args, " "), r.err);
  }
};

// The page reloaded onto `lib`, its probe set and its controls' places told,
// then `ready` marked.
json opening_steps(const fs::path& lib, const std::string& ms, const std::string& ready) {
  return json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib.string()}).dump()).dump() +
         "); setTimeout(() => location.reload(), 50); return true;"),
      json{{"wait", 1500}},
      js(std::string(test_support::kPageHelpers) + "if (!(await until(() => document.querySelector('.lr-card[data-qid]'), " +
         ms + "))) return null;" + kProbe + kPlaces),
      json{{"mark", ready}},
  });
}

// What the page told through the log (standard error here) under `key`:
// where its controls are, what a step saw.
std::optional<json> logged(const std::string& err, std::string_view key) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[window-test]") == std::string::npos) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("fields") || !j["fields"].contains("fields_json")) continue;
    json fields = json::parse(j["fields"]["fields_json"].get<std::string>(), nullptr, false);
    if (fields.is_object() && fields.contains(key)) return fields[key];
  }
  return std::nullopt;
}
std::optional<json> places_in(const std::string& err) { return logged(err, "places"); }

TEST_F(LargeLibraryWindow, TypingAndAViewSwitchGetThroughWhileLongJobsRun) {
  const fs::path lib = user_.dir() / "library", other = user_.dir() / "second-library";
  write_library(lib);
  {
    auto scanned = scan_cmds::build_index(lib);
    ASSERT_TRUE(scanned) << scanned.error().message;
  }
  stage_candidates(lib);
  write_library(other);
  const fs::path marks = user_.dir() / "marks";
  fs::create_directories(marks);
  auto mark = [&](std::string_view name) { return (marks / name).string(); };

  json approved = json::array();
  for (int i = 0; i < kApproved; ++i) approved.push_back(staged_id(i));
  const std::vector<Job> jobs = {
      {"inbox listing", call_left_running("inbox_list", {{"libPath", lib.string()}}),
       [&] { return !fs::exists(lib / import::store::kStagingDir / "orphan-folder"); }},
      {"batch approval",
       call_left_running("inbox_batch_approve_for_review", {{"libPath", lib.string()}, {"itemIds", approved}}),
       [&] { return fs::exists(lib / "items" / "r00000.q" / "source.lrq"); }},
      {"rebuild", call_left_running("rebuild_index", {{"libPath", lib.string()}}),
       // Its lock file comes with its start and stays.
       [&] { return fs::exists(lib / ".index" / "rebuild.lock"); }},
      // A first scan of another library: it ends with its result event.
      {"scan",
       "const b = window.__LORVIX_BRIDGE__; let asked = null;"
       "await b.listen('library://scan-result', (e) => { if (e.payload.requestId === asked) __job.end = Date.now(); });"
       "asked = await b.invoke('scan_library', " + json{{"path", other.string()}}.dump() + ");",
       [&] { return fs::exists(other / ".index" / "lib.db"); }},
  };

  const std::string ms = test_support::page_ms(budget::kWindowStart);
  const auto until_ms = static_cast<std::int64_t>(std::chrono::milliseconds(budget::kWindowStart).count());
  json steps = opening_steps(lib, ms, mark("ready"));
  constexpr std::size_t kFirstJobStep = 4, kStepsPerJob = 5;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    steps.push_back(json{{"until_file", json::array({mark(fmt::format("go-{}", j)), until_ms})}});
    steps.push_back(js("window.__job = {start: Date.now()}; __probe.keys = []; __probe.views = []; __probe.downs = []; __probe.inputs = [];" +
                       jobs[j].start + " return true;"));
    steps.push_back(json{{"until_file", json::array({mark(fmt::format("tried-{}", j)), until_ms})}});
    steps.push_back(json{{"snapshot", (user_.dir() / fmt::format("during-{}.png", j)).string()}});
    steps.push_back(js(std::string(test_support::kPageHelpers) + "await until(() => window.__job.end, " + ms + ");"
                       "return {job: __job, keys: __probe.keys, views: __probe.views, downs: __probe.downs, inputs: __probe.inputs,"
                       " value: document.querySelector('[data-lr-search]').value};"));
  }
  test_support::DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(mark("ready")); }, budget::kWindowStart)) << launch.err();
  const auto places = places_in(launch.err());
  ASSERT_TRUE(places) << "the page did not say where its controls are: " << launch.err();
  ASSERT_EQ((*places)["views"].size(), 4u) << *places;

  auto found = lorvix::testing::run_process("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid",
                                            std::to_string(launch.process().pid())},
                                            {"DISPLAY=" + x_.display(), "PATH=/usr/bin:/bin"}, user_.dir().path());
  ASSERT_EQ(found.status, 0) << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));

  struct Tried {
    std::int64_t typed = 0, clicked = 0;  // when the last key was sent; just before the click
    std::array<int, 2> at{};
  };
  std::vector<Tried> tried(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (j == 0) plant_orphan(lib);
    test_support::write_bytes(marks / fmt::format("go-{}", j), "");
    ASSERT_TRUE(test_support::wait_until(jobs[j].started, budget::kServerStart))
        << jobs[j].name << " did not start: " << launch.err();
    // Into the search box, its text chosen and typed over; then the next
    // view by its button.
    const json& box = (*places)["search"];
    x({"mousemove", "--window", window, std::to_string(box[0].get<int>()), std::to_string(box[1].get<int>()), "click",
       "1"});
    x({"key", "ctrl+a"});
    x({"type", "--delay", "120", "h0042"});
    tried[j].typed = now_ms();
    const json& button = (*places)["views"][(j + 1) % 4];
    tried[j].at = {button[0].get<int>(), button[1].get<int>()};
    tried[j].clicked = now_ms();
    x({"mousemove", "--window", window, std::to_string(tried[j].at[0]), std::to_string(tried[j].at[1]), "click", "1"});
    test_support::write_bytes(marks / fmt::format("tried-{}", j), "");
  }

  ASSERT_TRUE(launch.reported(budget::kWindowStart * 4)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  const json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  std::error_code ec;
  fs::create_directories(kArtifacts, ec);
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE(jobs[j].name);
    fs::copy_file(user_.dir() / fmt::format("during-{}.png", j),
                  kArtifacts / fmt::format("window-large-library-during-{}.png", j),
                  fs::copy_options::overwrite_existing, ec);
    const json& seen = r[kFirstJobStep + j * kStepsPerJob + 4];
    ASSERT_TRUE(seen.is_object()) << seen;
    EXPECT_FALSE(seen["job"].contains("error")) << seen["job"];
    EXPECT_EQ(seen["value"], "h0042") << "typing reached the search box: " << seen["keys"] << seen["inputs"];
    std::int64_t last_key = 0;
    for (const json& k : seen["keys"]) last_key = std::max(last_key, k["t"].get<std::int64_t>());
    EXPECT_LE(last_key - tried[j].typed, 1000) << "the keys reached the page after the typing: " << seen["keys"];
    const std::size_t want = (j + 1) % 4;
    std::int64_t drawn = 0;
    for (const json& v : seen["views"])
      if (v["at"] == want && v["v"].get<std::string>().ends_with(std::string(kViews[want])))
        drawn = v["drawn"].get<std::int64_t>();
    ASSERT_GT(drawn, 0) << "the view was not switched to " << want << ": " << seen;
    EXPECT_LE(drawn - tried[j].clicked, 1000) << "drawn after the click";
    // Tried while the job ran, or the library is too small to tell.
    EXPECT_GT(seen["job"]["end"].get<std::int64_t>(), std::max(drawn, last_key)) << seen["job"];
  }
}

// While the page's own thread is busy (a long task, the library read again
// behind it), a click into the search box and the keys typed after it reach
// the page in the order they were made: every key lands in the box, and the
// search runs on the whole text.
TEST_F(LargeLibraryWindow, KeysTypedWhileThePageIsBusyAllReachTheSearchBox) {
  const fs::path lib = user_.dir() / "library";
  write_library(lib, 400, 4);  // h0042 is one of them
  ASSERT_TRUE(scan_cmds::build_index(lib));
  const fs::path marks = user_.dir() / "marks";
  fs::create_directories(marks);
  auto mark = [&](std::string_view name) { return (marks / name).string(); };
  const std::string ms = test_support::page_ms(budget::kWindowStart);
  const auto until_ms = static_cast<std::int64_t>(std::chrono::milliseconds(budget::kWindowStart).count());

  // The page's thread held for six seconds, starting just after the step;
  // `then` runs in the same task once the hold ends.
  auto hold = [](const std::string& before, const std::string& then) {
    return before + "window.__busy = {}; setTimeout(() => { __busy.start = Date.now(); const end = __busy.start + 6000;"
                    " while (Date.now() < end); __busy.end = Date.now();" + then + " }, 200); return true;";
  };
  const std::string reread =
      "window.__reread = {};"
      "await window.__LORVIX_BRIDGE__.listen('library://scan-result', () => __reread.done = Date.now());"
      "const root = document.querySelector('.lr-list-scroller');";
  const std::string reread_now =
      "root.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 400, clientY: 300}));"
      "const pick = () => { const b = [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.trim() === '刷新');"
      "  if (b) b.click(); else setTimeout(pick, 10); }; pick();";
  struct Case {
    std::string name;
    std::string start;    // page script
    bool elsewhere;       // the mouse comes from elsewhere, the box not focused
    bool over;            // the box's text chosen and typed over
    std::string before;   // the box's text before
  };
  const std::vector<Case> cases = {
      {"a long task, the box empty", hold("", ""), false, false, ""},
      {"a long task, the box left and its text typed over",
       hold("document.activeElement.blur();", ""), true, true, "h0399"},
      {"the library read again as the long task ends", hold(reread, reread_now), true, true, "h0399"},
  };

  json steps = opening_steps(lib, ms, mark("ready"));
  for (std::size_t c = 0; c < cases.size(); ++c) {
    steps.push_back(json{{"until_file", json::array({mark(fmt::format("go-{}", c)), until_ms})}});
    steps.push_back(js(std::string(test_support::kPageHelpers) + "__probe.keys = []; __probe.inputs = []; __probe.downs = [];"
                       "type(document.querySelector('[data-lr-search]'), " + json(cases[c].before).dump() + ");"
                       "await until(() => { const cards = [...document.querySelectorAll('.lr-card[data-qid]')];"
                       "  return cards.length > 0 && cards.every(c => c.dataset.qid !== 'h0042'); }, 5000);" + cases[c].start));
    steps.push_back(json{{"mark", mark(fmt::format("held-{}", c))}});
    steps.push_back(json{{"until_file", json::array({mark(fmt::format("typed-{}", c)), until_ms})}});
    steps.push_back(js(std::string(test_support::kPageHelpers) + "await until(() => __busy.end, " + ms + ");" +
                       (cases[c].name.starts_with("the library") ? "await until(() => __reread.done, " + ms + ");" : "") +
                       "const one = () => { const cards = [...document.querySelectorAll('.lr-card[data-qid]')];"
                       "  return cards.length === 1 && cards[0].dataset.qid === 'h0042'; };"
                       "const found = await until(one, " + ms + "); await sleep(1000);"
                       "const seen = {busy: __busy, keys: __probe.keys, inputs: __probe.inputs, downs: __probe.downs, found: !!found && one(),"
                       " value: document.querySelector('[data-lr-search]').value,"
                       " stats: document.querySelector('.lr-bottombar')?.innerText ?? ''};"
                       "await window.__LORVIX_BRIDGE__.invoke('log', {level: 'info', message: '[window-test] 所见',"
                       " fields: {" + json(fmt::format("seen-{}", c)).dump() + ": seen}}); return seen;"));
  }
  test_support::DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(mark("ready")); }, budget::kWindowStart)) << launch.err();
  const auto places = places_in(launch.err());
  ASSERT_TRUE(places) << "the page did not say where its controls are: " << launch.err();
  auto found = lorvix::testing::run_process("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid",
                                            std::to_string(launch.process().pid())},
                                            {"DISPLAY=" + x_.display(), "PATH=/usr/bin:/bin"}, user_.dir().path());
  ASSERT_EQ(found.status, 0) << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));
  const json& box = (*places)["search"];

  std::array<std::int64_t, 2> tried{};  // the click and the last key
  for (std::size_t c = 0; c < cases.size(); ++c) {
    test_support::write_bytes(marks / fmt::format("go-{}", c), "");
    ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(mark(fmt::format("held-{}", c))); }, budget::kWindowStart))
        << cases[c].name << ": " << launch.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // into the hold
    if (cases[c].elsewhere) x({"mousemove", "--window", window, "700", "400"});
    tried[0] = now_ms();
    x({"mousemove", "--window", window, std::to_string(box[0].get<int>()), std::to_string(box[1].get<int>()), "click",
       "1"});
    if (cases[c].over) x({"key", "ctrl+a"});
    x({"type", "--delay", "60", "h0042"});
    tried[1] = now_ms();
    test_support::write_bytes(marks / fmt::format("typed-{}", c), "");

    SCOPED_TRACE(cases[c].name);
    const std::string key = fmt::format("seen-{}", c);
    ASSERT_TRUE(test_support::wait_until([&] { return logged(launch.err(), key).has_value(); }, budget::kWindowStart))
        << launch.err();
    const json seen = *logged(launch.err(), key);
    // Clicked and typed while the page could take none of it.
    ASSERT_GT(tried[0], seen["busy"]["start"].get<std::int64_t>()) << seen["busy"];
    ASSERT_LT(tried[1], seen["busy"]["end"].get<std::int64_t>()) << seen["busy"];
    EXPECT_EQ(seen["value"], "h0042") << seen.dump();
    EXPECT_TRUE(seen["found"].get<bool>()) << "the search did not run on the text in the box: " << seen["stats"];
  }

  ASSERT_TRUE(launch.reported(budget::kWindowStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
}

}  // namespace
}  // namespace lorvix::desktop
