/*
 * Edits flag lists in place, matching a flag by its exact code and never by its message or
 * severity.
 */
#include "app/import_model/flags.hpp"

#include <algorithm>
#include <array>

namespace lorvix::import::commands {

namespace {

constexpr std::array<std::string_view, 4> kLayer2Codes = {"STEM_INCOMPLETE", "ANSWER_INCOHERENT", "SUSPECTED_MISREAD",
                                                          "TYPE_UNCERTAIN"};
constexpr std::string_view kUnavailable = "SEMANTIC_DEDUP_UNAVAILABLE";

}  // namespace

bool is_layer2_code(std::string_view code) { return std::ranges::find(kLayer2Codes, code) != kLayer2Codes.end(); }

// Only removes: nothing is put in place of the erased flags here.
void replace_layer2_flags(std::vector<Flag>& flags) {
  std::erase_if(flags, [](const Flag& f) { return is_layer2_code(f.code); });
}

void add_semantic_unavailable_flag(std::span<CandidateQuestion> candidates, std::string_view reason) {
  for (CandidateQuestion& c : candidates) {
    // Tested for each candidate on its own, so with one of three flagged already, a call adds the
    // flag to the other two.
    if (std::ranges::any_of(c.flags, [](const Flag& f) { return f.code == kUnavailable; })) continue;
    c.flags.push_back(Flag{std::string(kUnavailable), std::string(reason), "info"});
  }
}

}  // namespace lorvix::import::commands
