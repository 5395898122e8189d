// How far a whole-paper render has got, told at its steps' boundaries on the
// render's own thread: the questions read and projected into the paper's
// source, the document being set by Typst or TeX, and TeX's passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace lorvix::exam::render {

enum class RenderStep : std::uint8_t {
  Questions,  // done of total questions taken into the source
  Document,   // the source holds all total questions; the engine sets it
  Compile,    // TeX: done of the total passes planned
};

enum class RenderEngineUsed : std::uint8_t { Typst, Tex };

struct RenderProgress {
  RenderStep step = RenderStep::Questions;
  RenderEngineUsed engine = RenderEngineUsed::Typst;
  std::size_t done = 0;
  std::size_t total = 0;
};

using RenderProgressListener = std::function<void(const RenderProgress&)>;

constexpr std::string_view step_name(RenderStep step) {
  switch (step) {
    case RenderStep::Questions: return "questions";
    case RenderStep::Document: return "document";
    case RenderStep::Compile: return "compile";
  }
  return "questions";
}

constexpr std::string_view engine_name(RenderEngineUsed engine) {
  return engine == RenderEngineUsed::Tex ? "tex" : "typst";
}

// Tells `listener`, when there is one.
inline void tell(const RenderProgressListener& listener, RenderProgress progress) {
  if (listener) listener(progress);
}

// The questions step of `engine` as the source builders tell it (done, total);
// nothing without a listener.
inline std::function<void(std::size_t, std::size_t)> questions_step(const RenderProgressListener& listener,
                                                                     RenderEngineUsed engine) {
  if (!listener) return {};
  return [&listener, engine](std::size_t done, std::size_t total) {
    listener(RenderProgress{.step = RenderStep::Questions, .engine = engine, .done = done, .total = total});
  };
}

}  // namespace lorvix::exam::render
