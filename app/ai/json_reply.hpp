// Finds the first Markdown code fence in a model's reply and hands back what
// is inside, so that callers can parse the JSON a model wrapped in prose. It
// only locates text: nothing is parsed, copied or allocated.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

namespace lorvix::ai::json_reply {

struct NotFenced {};  // no three backticks anywhere
struct Unclosed {};   // an opening fence without a closing one
struct Fenced {
  std::string_view inner;  // into the input; trailing white space kept
  bool json_tagged = false;  // the opening fence began with "json" in any case
  std::size_t end = 0;       // just past the closing fence, to scan on from
};

using FenceScan = std::variant<NotFenced, Unclosed, Fenced>;

FenceScan strip_json_fence(std::string_view text);

}  // namespace lorvix::ai::json_reply
