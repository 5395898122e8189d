// The votes on an objective answer: the candidate's own, the independent
// solve's and, when the two differ, an arbitration provider's; the first
// value more than half of the votes share is the final one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lorvix::import::arbitration {

struct Vote {
  std::string source;  // "primary", "verify" or "arbiter"
  std::string value;   // the normalised answer

  bool operator==(const Vote&) const = default;
};

struct ArbitrationOutcome {
  std::vector<Vote> votes;
  std::optional<std::string> final_value;  // present when a majority exists
  bool unresolved = true;
};

ArbitrationOutcome arbitrate(std::vector<Vote> votes);

// "primary=A，verify=B，arbiter=C".
std::string describe_votes(const std::vector<Vote>& votes);

}  // namespace lorvix::import::arbitration
