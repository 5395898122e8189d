// Majority in vote order.
#include "app/import_ai/arbitration.hpp"

#include <algorithm>

namespace lorvix::import::arbitration {

// More than half is strict: A against B counts 1 of 2 and stays unresolved, while A, B, A counts 2
// of 3 and gives A. An empty list stays unresolved too.
ArbitrationOutcome arbitrate(std::vector<Vote> votes) {
  ArbitrationOutcome out;
  for (const Vote& v : votes) {
    const auto shared = std::ranges::count_if(votes, [&](const Vote& o) { return o.value == v.value; });
    if (static_cast<std::size_t>(shared) * 2 > votes.size()) {
      out.final_value = v.value;
      out.unresolved = false;
      break;
    }
  }
  // Moved only after the loop, which still reads the votes.
  out.votes = std::move(votes);
  return out;
}

std::string describe_votes(const std::vector<Vote>& votes) {
  std::string out;
  for (const Vote& v : votes) {
    if (!out.empty()) out += "，";
    out += v.source + "=" + v.value;
  }
  return out;
}

}  // namespace lorvix::import::arbitration
