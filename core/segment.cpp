// Works in character indices over one table of byte offsets, so every cut
// falls between characters.
#include "core/segment.hpp"

#include <algorithm>
#include <optional>

#include "core/base/utf8.hpp"

namespace lorvix::segment {

namespace {

// Nearest end just after a pair of line feeds within [target-r, target+r),
// ignoring ends at or before `start`; the earlier one wins a tie.
std::optional<std::size_t> blank_line_end(std::string_view text, const std::vector<std::size_t>& offsets,
                                          std::size_t n, std::size_t start, std::size_t target, std::size_t r) {
  const std::size_t lo = target > r ? target - r : 0;
  const std::size_t hi = std::min(n, target + r);
  std::optional<std::size_t> best;
  std::size_t best_distance = 0;
  for (std::size_t i = lo; i + 1 < hi;) {
    if (text[offsets[i]] == '\n' && text[offsets[i + 1]] == '\n') {
      const std::size_t end = i + 2;
      if (end > start) {
        const std::size_t distance = end > target ? end - target : target - end;
        if (!best || distance < best_distance) {
          best = end;
          best_distance = distance;
        }
      }
      i += 2;
    } else {
      ++i;
    }
  }
  return best;
}

}  // namespace

std::vector<Window> segment_by_size(std::string_view text, std::size_t size, std::size_t overlap,
                                    std::size_t search) {
  std::vector<Window> out;
  if (text.empty()) return out;
  // One slot per byte at most; only the pages written are touched.
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  const auto cont = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && text.size() - i > 2 && cont(i + 1) && cont(i + 2)) {
      i += 3;  // most of CJK text, as decode would step
    } else {
      i += utf8::decode(text, i).length;
    }
  }
  const std::size_t n = offsets.size();
  offsets.push_back(text.size());
  const auto emit = [&](std::size_t from, std::size_t to) {
    out.push_back(Window{.text = std::string(text.substr(offsets[from], offsets[to] - offsets[from])),
                         .start = offsets[from], .end = offsets[to]});
  };
  if (n <= size || size == 0) {
    emit(0, n);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end;
    if (start + size >= n) {
      end = n;
    } else if (search == 0) {
      end = start + size;
    } else {
      const std::size_t target = start + size;
      const std::size_t widest = 3 * size;
      std::size_t r = std::min(search, widest);
      while (true) {
        if (const auto found = blank_line_end(text, offsets, n, start, target, r)) {
          end = *found;
          break;
        }
        if (r >= widest) {
          end = target;
          break;
        }
        r = std::min(r * 2, widest);
      }
    }
    emit(start, end);
    if (end >= n) break;
    start = end >= overlap && end - overlap > start ? end - overlap : end;
    if (start >= n) break;
  }
  return out;
}

}  // namespace lorvix::segment
