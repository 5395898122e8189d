/*
 * Turns a prompt into a drawn figure by asking a model for code, checking it and rendering it, and
 * trying again with the failure quoted in the prompt. Both commands share generate_figure and
 * differ in the check and draw functions they hand it. Each command first rejects blank arguments,
 * then the loop runs call, check and draw in that order. A failed call ends the command with an
 * error, while running out of attempts gives a normal result with success false.
 */
#include "app/ai/figure_commands.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/ai/audited_call.hpp"
#include "app/ai/typst_figure.hpp"
#include "app/render/rich_block_cmds.hpp"
#include "app/render/typst_rich.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::commands {

namespace {

// Testing b against the room left above a avoids the wrap of a + b. With a = 4294967290 the room
// is 5, so b = 10 gives 4294967295 instead of 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The limit bounds both the returned diagnostics and what is quoted in the next prompt.
std::string diagnostic_of(std::string_view message) {
  return std::string(utf8::cut_scalars(message, tikz::kMaxDiagnosticChars));
}

}  // namespace

Result<tikz::TikzGenerationResult, AppError> generate_figure(const fs::path& library_root,
                                                             const tikz::TikzGenerateRequest& request,
                                                             const CheckReply& check, const RenderCode& draw) {
  tikz::TikzGenerationResult out;
  std::string prompt = request.prompt;
  for (std::uint32_t attempt = 1; attempt <= tikz::kMaxAttempts; ++attempt) {
    types::CallRequest call{.provider = request.provider,
                            .model = request.model,
                            .prompt = prompt,
                            .system_prompt = std::nullopt,
                            .temperature = 0.2f,
                            .max_tokens = 2000,
                            .response_format = std::nullopt,
                            .purpose = types::Purpose::Tikz,
                            .qid_hash = request.qid_hash};
    auto reply = ai_invoke_with_log_purpose(library_root, call, "tikz", {});
    if (!reply) return fail(std::move(reply).error());
    // Counted before the check, so that attempts with unusable replies are part of the totals.
    out.usage.input_tokens = saturating_add(out.usage.input_tokens, reply->usage.input_tokens);
    out.usage.output_tokens = saturating_add(out.usage.output_tokens, reply->usage.output_tokens);
    out.cost_cny += reply->cost_cny;
    const bool last = attempt == tikz::kMaxAttempts;

    auto code = check(reply->text);
    if (!code) {
      out.diagnostics.push_back(diagnostic_of(code.error()));
      // Built from request.prompt and not from prompt, so a retry quotes the latest failure and
      // not a growing history.
      if (!last) prompt = fmt::format("{}\n\n上一次 AI 输出无效，诊断：\n{}", request.prompt, out.diagnostics.back());
      continue;
    }
    // Set before drawing, so a command that fails still returns the last code that passed the
    // check, even if a later reply was invalid.
    out.tikz = *code;
    auto png = draw(*code);
    if (png) {
      out.success = true;
      out.png_path = utf8::to_valid_lossy(png->string());
      out.attempts = attempt;
      return out;
    }
    out.diagnostics.push_back(diagnostic_of(png.error()));
    if (!last)
      prompt = fmt::format("{}\n\n上一次候选图形代码：\n{}\n\n编译诊断：\n{}\n请只返回修复后的 JSON。", request.prompt, *code,
                           out.diagnostics.back());
  }
  out.attempts = tikz::kMaxAttempts;
  return out;
}


Result<tikz::TikzGenerationResult, AppError> ai_generate_tikz(const std::string& lib_path,
                                                              const tikz::TikzGenerateRequest& request) {
  // Blank arguments are refused before the loop, so they cost no model call.
  if (utf8::trim(request.prompt).empty()) return fail(AppError::io("TikZ prompt 不能为空"));
  if (utf8::trim(request.template_dir).empty() || utf8::trim(request.cache_dir).empty())
    return fail(AppError::io("TikZ 渲染目录不能为空"));
  auto check = [](std::string_view reply) -> Result<std::string> {
    // A parse error leaves the lambda through TRY and becomes a diagnostic for the next prompt.
    auto candidate = TRY(tikz::parse_tikz_response(reply));
    return std::move(candidate.tikz);
  };
  auto draw = [&](const std::string& code) -> Result<fs::path> {
    auto rendered = render::render_rich_block_with_timeout(code, request.template_dir, request.cache_dir);
    if (!rendered) return fail(render::display(rendered.error()));
    return std::move(rendered->png_path);
  };
  return generate_figure(lib_path, request, check, draw);
}


Result<tikz::TikzGenerationResult, AppError> ai_generate_typst_figure(const std::string& lib_path,
                                                                      const tikz::TikzGenerateRequest& request) {
  if (utf8::trim(request.prompt).empty()) return fail(AppError::io("Typst 绘图 prompt 不能为空"));
  if (utf8::trim(request.template_dir).empty() || utf8::trim(request.cache_dir).empty())
    return fail(AppError::io("Typst 绘图渲染目录不能为空"));
  auto draw = [&](const std::string& code) -> Result<fs::path> {
    // render_fragment is applied for drawing alone; the result's tikz field keeps the Typst code
    // as the check returned it.
    auto rendered = render::TypstRenderer{}.render(typst_figure::render_fragment(code), request.template_dir,
                                                   request.cache_dir);
    if (!rendered) return fail(render::display(rendered.error()));
    return std::move(rendered->png_path);
  };
  return generate_figure(lib_path, request, typst_figure::check_typst_reply, draw);
}


}  // namespace lorvix::ai::commands
