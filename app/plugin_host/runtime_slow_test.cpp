// An export.beforeRender plugin in a real exam render (the Typst route),
// read back from the PDF with pdftotext.
#include <gtest/gtest.h>

#include "tests/support/paper_render_fixture.hpp"
#include "app/library/plugin_library.hpp"
#include "app/plugin_host/plugin_fixture.hpp"
#include "app/plugin_host/runtime.hpp"

namespace lorvix::plugin {
namespace {

// A real render with plugins attached, where RuntimeHooks reaches them only through `state`.
class PluginRender : public exam::render_test::PaperRender {
 protected:
  plugin_testing::PluginsRoot plugins;
  std::shared_ptr<PluginState> state = plugins.state();
  // The lambda reads `state` on every call, so assigning a new PluginState later switches the
  // plugins without making a new RuntimeHooks.
  RuntimeHooks hooks{[this] { return state; }, host::Services{plugin_library::index_opener(), {}}};
};

TEST_F(PluginRender, APluginsGroupsShowInThePdfAndTooManyFailTheRender) {
  plugins.install_into(*state, "groups", "groups", {"export.beforeRender"});
  const std::string id = compose(plan_of({{"q-a", 5}}));
  auto rendered = render(id, {}, render_settings::RenderEngine::Typst, &hooks);
  ASSERT_TRUE(rendered) << rendered.error();
  const std::string text = exam::render_test::pdf_text(rendered->pdf_path);
  EXPECT_NE(text.find("插件分组"), std::string::npos) << text;
  EXPECT_NE(text.find("计算"), std::string::npos) << text;  // q-b took the place of q-a
  EXPECT_EQ(text.find("已知"), std::string::npos) << text;

  // A fresh state, because a runtime keeps compiled backends by plugin and library; under the old
  // one the id "groups" could still answer with the first module.
  state = plugins.state();
  plugins.install_into(*state, "groups", "groups501", {"export.beforeRender"});
  auto refused = render(id, {}, render_settings::RenderEngine::Typst, &hooks);
  ASSERT_FALSE(refused);
  // 501 groups is one past the limit of 500, and the refusal reaches the caller as the render's
  // own error.
  EXPECT_EQ(refused.error(), "E-PLUGIN-TRAP: export.beforeRender 钩子返回的分组数量 501 超出上限 500");
}

}  // namespace
}  // namespace lorvix::plugin
