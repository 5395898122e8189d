// Cuts long source texts into overlapping windows of bounded size that
// prefer to break at blank lines, for sending to a model piece by piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lorvix::segment {

struct Window {
  std::string text;
  std::size_t start = 0;  // byte offsets into the input, end exclusive
  std::size_t end = 0;
  bool operator==(const Window&) const = default;
};

// Sizes, overlap and search radius count characters. A radius of 0 gives
// fixed cuts; otherwise each window ends after the blank line nearest its
// target, searching up to three window sizes away before cutting hard.
std::vector<Window> segment_by_size(std::string_view text, std::size_t size, std::size_t overlap,
                                    std::size_t search);

}  // namespace lorvix::segment
