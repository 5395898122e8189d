// Typst figures: the model answers {"typst": …}; the code passes the
// translator's passthrough safety check and is always drawn by the embedded
// Typst engine, whatever the render-engine setting says.
#pragma once

#include <optional>
#include <string>

#include "app/ai/tikz.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::ai::typst_figure {

struct TypstFigureCandidate {
  std::string typst;
  std::optional<std::string> explanation;  // read, never returned
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, TypstFigureCandidate& out);

// The trimmed code of a reply that passes every check, or the message fed back.
Result<std::string> check_typst_reply(std::string_view reply);

// The passthrough block the translator hands to Typst unchanged.
std::string render_fragment(std::string_view code);

}  // namespace lorvix::ai::typst_figure
