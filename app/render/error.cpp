// The conversion of rich-render failures to the command error.
#include "app/render/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lorvix::render {

// The first two alternatives give their stored text unchanged. With those ruled out only
// TypstUnsupported is left, so std::get needs no test of its own.
std::string display(const RichRenderError& e) {
  using R = RichRenderError;
  if (auto* m = std::get_if<R::Message>(&e.value)) return m->message;
  if (auto* c = std::get_if<R::Compile>(&e.value)) return c->message;
  return fmt::format("Typst 引擎暂不支持该片段（{}），应回退 XeLaTeX 渲染", std::get<R::TypstUnsupported>(e.value).message);
}

// Takes the error by value so that its strings can be moved out.
AppError to_app_error(RichRenderError e) {
  using R = RichRenderError;
  if (auto* m = std::get_if<R::Message>(&e.value)) return AppError::from(std::string_view(m->message));
  if (auto* c = std::get_if<R::Compile>(&e.value)) {
    nlohmann::json diagnostics = nlohmann::json::array();
    for (auto& d : c->diagnostics) diagnostics.push_back({{"line", d.line}, {"message", std::move(d.message)}});
    AppError out = AppError::command("E-CMD-RENDER-FAILED", "errors.cmd.renderFailed", std::move(c->message));
    // Set for every rejected compile, with an empty array when there are no diagnostics; an
    // unsupported fragment gets no context.
    std::get<error::Command>(out.value).context = nlohmann::json{{"diagnostics", std::move(diagnostics)}};
    return out;
  }
  return AppError::command("E-CMD-RENDER-FAILED", "errors.cmd.renderFailed", display(e));
}

}  // namespace lorvix::render
