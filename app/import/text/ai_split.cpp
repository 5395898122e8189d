/*
 * Cuts an import's text into windows that carry their byte range in that text. The provider and
 * model decide the cut: one particular model gets small windows aligned to question starts, all
 * others get large overlapping ones. The window count and the ranges are taken from the same
 * selection, so they agree with the windows when given the same text, provider and model.
 */
#include "app/import/text/ai_split.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::ai_split {

namespace {

constexpr std::size_t kDefaultSize = 8000;
constexpr std::size_t kDefaultOverlap = 400;
constexpr std::size_t kDefaultSearch = 300;
constexpr std::size_t kQuestionSize = 400;
constexpr std::size_t kQuestionOverlap = 50;

const regex::Regex& question_line_start() {
  static const auto re = regex::Regex::must(QUESTION_LINE_START, "题号行首正则必须有效");
  return re;
}

// Byte offset of every character, and the text's length last: one pass per text.
std::vector<std::size_t> scalar_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  out.reserve(text.size() / 2 + 1);
  for (std::size_t i = 0; i < text.size(); i += utf8::decode(text, i).length) out.push_back(i);
  out.push_back(text.size());
  return out;
}

// Counts characters between two byte positions by binary search, so offsets must be ascending. For
// "题a" the offsets are 0, 3, 4, and the range 0 to 4 holds 2 characters.
std::size_t chars_between(const std::vector<std::size_t>& offsets, std::size_t from, std::size_t to) {
  const auto a = std::lower_bound(offsets.begin(), offsets.end(), from);
  const auto b = std::lower_bound(a, offsets.end(), to);
  return static_cast<std::size_t>(b - a);
}

std::vector<segment::Window> question_aligned_windows(std::string_view text) {
  const std::vector<std::size_t> starts = question_line_starts(text);
  if (starts.empty()) return segment::segment_by_size(text, kQuestionSize, kQuestionOverlap, 0);
  const std::vector<std::size_t> offsets = scalar_offsets(text);
  std::vector<segment::Window> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // The first window starts at 0 so that text ahead of the first question is not lost. With
    // starts 12 and 40 in 90 bytes, the windows are 0 to 40 and 40 to 90.
    const std::size_t from = k == 0 ? 0 : starts[k];
    const std::size_t to = k + 1 < starts.size() ? starts[k + 1] : text.size();
    if (from >= to) continue;
    const std::string_view block = text.substr(from, to - from);
    if (chars_between(offsets, from, to) <= kQuestionSize) {
      out.push_back(segment::Window{.text = std::string(block), .start = from, .end = to});
      continue;
    }
    // A question over the limit is cut by size. The positions returned count from the block's
    // start, so from is added to make them positions in the whole text.
    for (segment::Window& w : segment::segment_by_size(block, kQuestionSize, kQuestionOverlap, 0)) {
      w.start += from;
      w.end += from;
      out.push_back(std::move(w));
    }
  }
  return out;
}

}  // namespace

std::vector<std::size_t> question_line_starts(std::string_view text) {
  std::vector<std::size_t> out;
  for (const regex::Match& m : question_line_start().find_all(text)) out.push_back(m.begin());
  return out;
}

std::vector<segment::Window> default_import_windows(std::string_view text) {
  // If the cut at kDefaultSize characters drops nothing, the text fits in one window.
  if (utf8::cut_scalars(text, kDefaultSize).size() == text.size())
    return {segment::Window{.text = std::string(text), .start = 0, .end = text.size()}};
  return segment::segment_by_size(text, kDefaultSize, kDefaultOverlap, kDefaultSearch);
}

// Case and surrounding white space in the model name don't matter, but the provider's kind must be
// Custom.
bool is_command_code_mimo_v2_5(const ai::types::Provider& provider, std::string_view model) {
  return provider.kind == ai::types::Provider::Kind::Custom && ascii::iequals(utf8::trim(model), "xiaomi/mimo-v2.5");
}

std::vector<segment::Window> select_import_windows(std::string_view text, const ai::types::Provider& provider,
                                                   std::string_view model) {
  // Empty text must return here, since default_import_windows would give one empty window for it.
  if (text.empty()) return {};
  if (!is_command_code_mimo_v2_5(provider, model)) return default_import_windows(text);
  return question_aligned_windows(text);
}

std::size_t window_count_for_import(std::string_view text, const std::optional<ai::types::Provider>& provider,
                                    std::optional<std::string_view> model) {
  if (provider && model) return select_import_windows(text, *provider, *model).size();
  return default_import_windows(text).size();
}

std::vector<WindowRange> import_window_ranges_for_cleaned_content(std::string_view text,
                                                                  const ai::types::Provider& provider,
                                                                  std::string_view model) {
  std::vector<WindowRange> out;
  for (const segment::Window& w : select_import_windows(text, provider, model)) out.push_back({w.start, w.end});
  return out;
}

// Drops all white space and copies the other bytes unchanged, so "第 1 题" and "第1题" compare equal.
std::string normalize_for_overlap(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!utf8::is_white_space(d.scalar)) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

}  // namespace lorvix::import::ai_split
