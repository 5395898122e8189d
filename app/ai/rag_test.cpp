// The citation scan of library answers and the id normalisation.
#include "app/ai/rag.hpp"

#include <gtest/gtest.h>

namespace lorvix::ai::rag {
namespace {

using C = RagCitationCheck;

TEST(RagCitations, Scan) {
  const std::set<std::string, std::less<>> allowed{"q1", "q 2"};
  struct Case {
    std::string_view text;
    std::vector<C> expected;
  };
  // A span with a comma stays one id, so "q1, q2" is not valid although q1 is allowed. An unclosed
  // marker yields nothing, and of nested markers only the innermost counts. The marker is matched
  // exactly, so "[q:" and "[Q :" are plain text.
  const Case cases[] = {
      {"见 [Q:q1]，又见 [Q:q1] 和 [Q:q9]。", {{"q1", true}, {"q9", false}}},
      {"[Q: q1 ] 与 [Q:q 2]", {{"q1", true}, {"q 2", true}}},
      {"[Q:q1, q2]", {{"q1, q2", false}}},
      {"[Q:q1 never closed", {}},
      {"[Q:outer [Q:q1] tail]", {{"q1", true}}},
      {"[Q:] [Q:   ] [q:q1] [Q :q1]", {}},
      {"[Q:a][Q:b]", {{"a", false}, {"b", false}}},
      {"[Q:[Q:[Q:q1]", {{"q1", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_citations(c.text, allowed), c.expected) << c.text;
  EXPECT_EQ(commands::normalize_rag_qid("  q1\t"), "q1");
  EXPECT_EQ(commands::normalize_rag_qid(" \n"), std::nullopt);
}

}  // namespace
}  // namespace lorvix::ai::rag
