// One AI action in the real window under a private X display: the app
// scheme is a secure context (the question hash needs crypto.subtle), and
// "生成解析" on a card reaches the Ollama fake at the configured endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/ai/testing/provider_fakes.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace budget = test_support::budget;
using provider_fakes::Reply;

const fs::path kProgram = LORVIX_LOCAL_BIN;

using test_support::js;

// Adds nothing to the fixture but a suite name of its own; the user directory and the X display
// come from the base.
class AiWindow : public test_support::WindowTest {};

// Polls `probe` (an expression) in the page for up to `limit`.
std::string wait_for(const std::string& probe, std::chrono::milliseconds limit) {
  // The loop looks every 50 ms and ends quietly at the limit, so the script after it must cope
  // with, or report, a missing element. `end` is scoped to the loop, which lets several waits be
  // joined in one script.
  return "for (const end = Date.now() + " + std::to_string(limit.count()) + "; !(" + probe +
         ") && Date.now() < end;) await new Promise(r => setTimeout(r, 50));";
}

TEST_F(AiWindow, AnExplanationFromTheOllamaFakeInTheRealWindow) {
  provider_fakes::Fake ollama(provider_fakes::Family::Ollama);
  // The scripted answer is the text looked for in the dialog at the end, tying what the window
  // shows to this fake.
  ollama.script("/api/chat", {Reply::json(provider_fakes::replies::ollama_chat("顶点在 y 轴上，故 b=0。"))});
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  const std::string card = "document.querySelector('.lr-card[data-qid]')";
  const std::string item = "[...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.startsWith(NAME))";
  // Fills the NAME placeholder with the label as a JSON string, which brings its own quotes and
  // escapes and so is a valid JavaScript literal.
  auto menu_item = [&](const std::string& name) {
    std::string s = item;
    s.replace(s.find("NAME"), 4, json(name).dump());
    return s;
  };
  // Points the Ollama endpoint at the fake, so the chat request arrives where the test can read
  // it.
  const json settings = {{"libPath", lib.string()},
                         {"defaultProvider", {{"kind", "ollama"}}},
                         {"ollamaEndpoint", ollama.base_url()},
                         {"selectedModel", "qwen2.5:7b"}};
  // Results are read back by step index, so adding or moving a step means renumbering the checks
  // on `r`. The first step stores the library path and delays the reload by 50 ms so that its
  // return value can get out first; the wait after it gives the reload time. The inner dump there
  // makes the JSON text to store, the outer one quotes it for the script. Consent and settings are
  // sent before the last step opens the card's menu and clicks through to the explanation.
  const json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib.string()}).dump()).dump() +
         "); setTimeout(() => location.reload(), 50); return isSecureContext;"),
      json{{"wait", 1500}},
      js(wait_for(card, budget::kWindowStart) + "return !!" + card + ";"),
      json{{"invoke", {{"cmd", "ai_set_consent"}, {"args", {{"libPath", lib.string()}, {"consented", true}}}}}},
      json{{"invoke", {{"cmd", "ai_update_settings"}, {"args", settings}}}},
      js("const c = " + card + "; const r = c.getBoundingClientRect();"
         "c.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: r.x + 20, clientY: r.y + 10}));" +
         wait_for(menu_item("AI 助手"), 5s) + menu_item("AI 助手") + ".click();" + wait_for(menu_item("生成解析"), 5s) +
         menu_item("生成解析") + ".click();" +
         wait_for("document.querySelector('[role=dialog]')", budget::kServerStart) +
         "const d = document.querySelector('[role=dialog]');"
         "return {secure: isSecureContext, subtle: !!(crypto && crypto.subtle), dialog: d ? d.textContent : null,"
         " toasts: [...document.querySelectorAll('.lr-toast')].map(t => t.textContent)};"),
  });
  test_support::DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  // The limit adds the window and server budgets because the steps wait on both, for the card and
  // then for the dialog.
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kServerStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  // Must hold before the indexed checks below, which rely on one result per step.
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  EXPECT_EQ(r[0], true);
  EXPECT_EQ(r[2], true) << launch.err();
  EXPECT_FALSE(r[3].contains("err")) << r[3];
  EXPECT_FALSE(r[4].contains("err")) << r[4];
  EXPECT_EQ(r[5]["secure"], true);
  EXPECT_EQ(r[5]["subtle"], true);
  // The script returns null when no dialog appeared; stopping here prints the whole result, toasts
  // included.
  ASSERT_TRUE(r[5]["dialog"].is_string()) << r[5] << launch.err();
  EXPECT_NE(r[5]["dialog"].get<std::string>().find("顶点在 y 轴上，故 b=0。"), std::string::npos) << r[5];

  // Only chat calls are kept, so requests to other paths do not disturb the count: one click must
  // give exactly one chat request.
  std::vector<provider_fakes::Recorded> sent;
  for (auto& q : ollama.requests())
    if (q.path() == "/api/chat") sent.push_back(q);
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0].body);
  EXPECT_EQ(body["model"], "qwen2.5:7b");
  // The phrase is searched in the whole dumped body, so the check does not depend on which message
  // carries it; dump leaves Chinese text unescaped by default.
  EXPECT_NE(body.dump().find("撰写详细解析"), std::string::npos) << sent[0].body;
}

}  // namespace
}  // namespace lorvix::desktop
