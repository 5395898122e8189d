// The figure commands: up to three attempts through the audited call
// pipeline, each failure fed back into the next prompt; TikZ pictures go
// through the rich-block renderer with its engine setting, Typst figures
// always through the embedded Typst engine.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/ai/tikz.hpp"
#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::commands {

namespace fs = std::filesystem;

// What one figure command does with a reply: the checked code, or the
// message fed back as an invalid output.
using CheckReply = std::function<Result<std::string>(std::string_view reply)>;
// Renders checked code: the PNG path, or the render error's display text.
using RenderCode = std::function<Result<fs::path>(const std::string& code)>;

// A failed model call fails the whole command with the call's text.
Result<tikz::TikzGenerationResult, AppError> generate_figure(const fs::path& library_root,
                                                             const tikz::TikzGenerateRequest& request,
                                                             const CheckReply& check, const RenderCode& draw);

Result<tikz::TikzGenerationResult, AppError> ai_generate_tikz(const std::string& lib_path,
                                                              const tikz::TikzGenerateRequest& request);
Result<tikz::TikzGenerationResult, AppError> ai_generate_typst_figure(const std::string& lib_path,
                                                                      const tikz::TikzGenerateRequest& request);

}  // namespace lorvix::ai::commands
