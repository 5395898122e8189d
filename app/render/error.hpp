// The failure of rendering one rich fragment to a picture: a plain message,
// the diagnostics of a rejected compile, or a fragment Typst cannot take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/base/error.hpp"

namespace lorvix::render {

// One diagnostic of a failed compile; `line` counts lines of the fragment
// from 1, 0 when the error lies outside it or no line is known.
struct RenderDiagnostic {
  std::string message;
  std::uint32_t line = 0;
};

struct RichRenderError {
  struct Message {
    std::string message;  // may begin with "<code>: "
  };
  struct Compile {
    std::string message;
    std::vector<RenderDiagnostic> diagnostics;
    // The compile ran out of its time budget: the fragment may compile when
    // the machine is less busy, so it is remembered for a while only.
    bool timed_out = false;
  };
  struct TypstUnsupported {
    std::string message;     // the translator's error text
    std::string_view code;  // the translator's machine code (static text)
  };

  std::variant<Message, Compile, TypstUnsupported> value;
};

// The text users read: the message, or for an unsupported fragment why
// Typst cannot take it.
std::string display(const RichRenderError& e);

// A message is read as an older coded text; a compile failure or an
// unsupported fragment is E-CMD-RENDER-FAILED.
AppError to_app_error(RichRenderError e);

}  // namespace lorvix::render
