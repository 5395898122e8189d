#include "app/import/text/ai_split.hpp"

#include "core/base/ascii.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::ai_split {

namespace {

const regex::Regex& question_line_start() {
  static const auto re = regex::Regex::must(QUESTION_LINE_START);
  return re;
}

}  // namespace

std::vector<std::size_t> question_line_starts(std::string_view text) {
  std::vector<std::size_t> out;
  for (const regex::Match& m : question_line_start().find_all(text)) out.push_back(m.begin());
  return out;
}

bool is_command_code_mimo_v2_5(const ai::types::Provider& provider, std::string_view model) {
  return provider.kind == ai::types::Provider::Kind::Custom && ascii::iequals(utf8::trim(model), "xiaomi/mimo-v2.5");
}

}  // namespace lorvix::import::ai_split
