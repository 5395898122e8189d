// Windows through the bounded map, the seam join and the line spans.
#include "app/import_ai/windowed_split.hpp"

#include <algorithm>

#include "app/base/bounded_parallel_map.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/text/expected_count.hpp"

namespace lorvix::import::ai_split {

namespace {

// Back to the first byte of the character `pos` stands in, within the text.
std::size_t char_boundary(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::uint64_t line_of(std::string_view text, std::size_t pos) {
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// The window's questions with its provenance, or the error of its split.
Result<std::vector<SplitWithWarning>, SplitError> split_window(const fs::path& root, std::string_view whole,
                                                               std::string_view window, std::size_t start,
                                                               std::size_t end, std::size_t index,
                                                               const ai::types::Provider& provider,
                                                               std::string_view model,
                                                               const std::optional<std::string>& api_key,
                                                               bool count_warnings_off,
                                                               std::atomic<std::uint32_t>& extra_calls) {
  const std::size_t expected = expected_count::expected_question_count_in_window(window);
  auto outcome = ocr::ai_split::split_multi_with_ai_expected_count_counted(root, window, expected, provider, model,
                                                                          api_key, extra_calls);
  if (!outcome) return fail(SplitError{.kind = SplitError::Kind::Window, .cause = std::move(outcome).error()});
  const auto warning = mismatch_warning_for_outcome(whole, start, end, *outcome, count_warnings_off);
  std::vector<SplitWithWarning> out;
  out.reserve(outcome->results.size());
  for (auto& r : outcome->results)
    out.push_back(SplitWithWarning{.result = std::move(r), .raw_replies_json = outcome->raw_replies_json,
                                   .warning = warning, .window_index = index});
  return out;
}

}  // namespace

std::optional<CountMismatchWarning> mismatch_warning_for_outcome(std::string_view text, std::size_t start,
                                                                 std::size_t end,
                                                                 const ocr::ai_split::SplitOutcome& outcome,
                                                                 bool count_warnings_off) {
  if (count_warnings_off || !outcome.count_shortfall) return std::nullopt;
  start = char_boundary(text, start);
  end = std::max(char_boundary(text, end), start);
  if (end > start && text[end - 1] == '\n') --end;
  return CountMismatchWarning{.expected_count = outcome.count_shortfall->expected,
                              .actual_count = outcome.count_shortfall->actual,
                              .start_line = line_of(text, start),
                              .end_line = line_of(text, end),
                              .retry_error = outcome.warning};
}

std::vector<SplitWithWarning> join_windows(std::vector<std::vector<SplitWithWarning>> windows) {
  std::vector<SplitWithWarning> out;
  for (auto& window : windows) {
    if (window.empty()) continue;
    auto rest = window.begin();
    if (!out.empty()) {
      SplitWithWarning& last = out.back();
      SplitWithWarning& first = window.front();
      const std::string n_last = normalize_for_overlap(last.result.question);
      const std::string n_first = normalize_for_overlap(first.result.question);
      const bool same = !n_last.empty() && !n_first.empty() &&
                        (n_last.find(n_first) != std::string::npos || n_first.find(n_last) != std::string::npos);
      if (same) {
        if (n_first.size() > n_last.size() ||
            (n_first.size() == n_last.size() && first.result.confidence > last.result.confidence))
          last = std::move(first);
        ++rest;
      }
    }
    out.insert(out.end(), std::make_move_iterator(rest), std::make_move_iterator(window.end()));
  }
  return out;
}

Result<std::vector<SplitWithWarning>, SplitError> split_content_windowed_with_limit(
    runtime::Runtime* pool, const fs::path& library_root, std::string_view text, const ai::types::Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key, bool count_warnings_off,
    std::size_t window_limit, const ProgressFn& progress, std::atomic<std::uint32_t>& extra_calls) {
  if (progress) progress("structuring");
  const std::vector<segment::Window> windows = select_import_windows(text, provider, model);
  if (windows.size() == 1 && windows[0].start == 0 && windows[0].end == text.size())
    return split_window(library_root, text, text, 0, text.size(), 0, provider, model, api_key, count_warnings_off,
                        extra_calls);
  if (windows.size() > window_limit)
    return fail(SplitError{.kind = SplitError::Kind::TooManyWindows, .windows = windows.size(), .limit = window_limit});
  auto per_window = TRY(concurrency::bounded_parallel_map_fallible(pool, windows.size(), kParallelBatch, [&](std::size_t i) {
    const segment::Window& w = windows[i];
    return split_window(library_root, text, w.text, w.start, w.end, i, provider, model, api_key, count_warnings_off,
                        extra_calls);
  }));
  return join_windows(std::move(per_window));
}

}  // namespace lorvix::import::ai_split
