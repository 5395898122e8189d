// Windows through the bounded map, the seam join and the line spans.
#include "app/import_ai/windowed_split.hpp"

#include <algorithm>

#include "app/base/bounded_parallel_map.hpp"
#include "app/import/text/ai_split.hpp"
#include "app/import/text/expected_count.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::ai_split {

namespace {

// Back to the first byte of the character `pos` stands in, within the text.
std::size_t char_boundary(std::string_view text, std::size_t pos) {
  // An offset past the end becomes the text's size, where the loop stops at once without reading a
  // byte. Inside the text it steps back over UTF-8 continuation bytes (10xxxxxx): in a three-byte
  // character at offsets 0 to 2, position 2 goes back to 0.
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
  // The expected count comes from this window alone, so a shortfall is measured against what the
  // model was really shown.
  const std::size_t expected = expected_count::expected_question_count_in_window(window);
  auto outcome = ocr::ai_split::split_multi_with_ai_expected_count_counted(root, window, expected, provider, model,
                                                                          api_key, extra_calls);
  if (!outcome) return fail(SplitError{.kind = SplitError::Kind::Window, .cause = std::move(outcome).error()});
  // Takes the whole text, not the window, because start and end are offsets into it and the
  // reported lines must be lines of the full document.
  const auto warning = mismatch_warning_for_outcome(whole, start, end, *outcome, count_warnings_off);
  std::vector<SplitWithWarning> out;
  out.reserve(outcome->results.size());
  // Each question gets its own copy of the window's raw replies, warning and index, so this
  // provenance survives when the join mixes questions of several windows.
  for (auto& r : outcome->results)
    out.push_back(SplitWithWarning{.result = std::move(r), .raw_replies_json = outcome->raw_replies_json,
                                   .warning = warning, .window_index = index});
  return out;
}

}  // namespace

// Gives a warning only when warnings are on and the split reported a shortfall; the byte range is
// then turned into line numbers of the whole text.
std::optional<CountMismatchWarning> mismatch_warning_for_outcome(std::string_view text, std::size_t start,
                                                                 std::size_t end,
                                                                 const ocr::ai_split::SplitOutcome& outcome,
                                                                 bool count_warnings_off) {
  if (count_warnings_off || !outcome.count_shortfall) return std::nullopt;
  start = char_boundary(text, start);
  // Rounding back to a character could leave the end before the start, so it is held at the start
  // at least.
  end = std::max(char_boundary(text, end), start);
  if (end > start && text[end - 1] == '\n') --end;
  return CountMismatchWarning{.expected_count = outcome.count_shortfall->expected,
                              .actual_count = outcome.count_shortfall->actual,
                              .start_line = line_of(text, start),
                              .end_line = line_of(text, end),
                              .retry_error = outcome.warning};
}

namespace {

// The characters of a question's text without white space that place it in
// the text: enough to tell it from its neighbours, few enough that a copy cut
// by a window's edge keeps them.
constexpr std::size_t kPlacingChars = 8;

// Counts characters, not bytes, so the cut never lands inside one; a shorter string is returned
// whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (; end < s.size() && n > 0; --n) end += utf8::decode(s, end).length;
  return s.substr(0, end);
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t start = s.size();
  for (; start > 0 && n > 0; --n) {
    // Steps back one byte at least, then on over continuation bytes to the character's first byte,
    // so each round takes one whole character.
    do --start;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
  }
  return s.substr(start);
}

bool same_question(std::string_view a, std::string_view b) {
  // One text within the other is enough, since a window's edge may have cut one copy short. Empty
  // texts are ruled out first because find() reports an empty string in every text, which would
  // make any two questions equal.
  return !a.empty() && !b.empty() && (a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos);
}

}  // namespace

// Walks the windows in text order and appends each question unless an earlier window already gave
// it. `out` and `stems` run in parallel, so an index into one is valid for the other and both must
// change together.
std::vector<SplitWithWarning> join_windows(std::string_view text, std::span<const segment::Window> windows,
                                           std::vector<std::vector<SplitWithWarning>> per_window) {
  std::vector<SplitWithWarning> out;
  std::vector<std::string> stems;  // of `out`, without white space
  std::size_t previous_from = 0;   // where the questions of the window before begin in `out`
  std::optional<std::size_t> previous;
  for (std::size_t k = 0; k < per_window.size(); ++k) {
    std::vector<SplitWithWarning>& window = per_window[k];
    if (window.empty()) continue;
    // The text this window shares with the one before, when that one gave questions.
    std::string shared;
    // Text is shared only when the window directly before gave questions and its end lies beyond
    // this one's start. With windows 0 to 100 and 80 to 180, bytes 80 to 100 are compared.
    if (k > 0 && previous == k - 1 && k < windows.size() && windows[k].start < windows[k - 1].end &&
        windows[k - 1].end <= text.size())
      shared = normalize_for_overlap(text.substr(windows[k].start, windows[k - 1].end - windows[k].start));
    const std::size_t from = out.size();
    for (std::size_t j = 0; j < window.size(); ++j) {
      SplitWithWarning& question = window[j];
      std::string stem = normalize_for_overlap(question.result.question);
      std::optional<std::size_t> same;
      // The first question is also compared with the last one kept, whether or not the windows
      // overlap, which catches a question repeated right at the seam.
      if (j == 0 && from > 0 && same_question(stems[from - 1], stem)) same = from - 1;
      // A question that begins in the shared text came from the window before
      // too, if one of its questions that end there says the same.
      const bool in_shared = !shared.empty() && shared.find(first_chars(stem, kPlacingChars)) != std::string::npos;
      // Only questions added by the window before are candidates; stopping at `from` keeps two
      // similar questions of the same window apart.
      for (std::size_t i = previous_from; !same && in_shared && i < from; ++i)
        if (shared.find(last_chars(stems[i], kPlacingChars)) != std::string::npos && same_question(stems[i], stem))
          same = i;
      if (!same) {
        out.push_back(std::move(question));
        stems.push_back(std::move(stem));
        continue;
      }
      // The longer copy wins, on equal length a strictly higher confidence.
      if (stem.size() > stems[*same].size() ||
          (stem.size() == stems[*same].size() && question.result.confidence > out[*same].result.confidence)) {
        // The better copy takes the old one's place, so the order of the questions stays as it
        // was, and its stem follows for later comparisons.
        out[*same] = std::move(question);
        stems[*same] = std::move(stem);
      }
    }
    // Windows without questions skip these two updates, so `previous` falls behind and the next
    // window sees no shared text.
    previous_from = from;
    previous = k;
  }
  return out;
}

Result<std::vector<SplitWithWarning>, SplitError> split_content_windowed_with_limit(
    runtime::Runtime* pool, const fs::path& library_root, std::string_view text, const ai::types::Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key, bool count_warnings_off,
    std::size_t window_limit, const ProgressFn& progress, std::atomic<std::uint32_t>& extra_calls) {
  if (progress) progress("structuring");
  const std::vector<segment::Window> windows = select_import_windows(text, provider, model);
  // A single window over the whole text is split directly, without the pool, the join or the
  // window limit.
  if (windows.size() == 1 && windows[0].start == 0 && windows[0].end == text.size())
    return split_window(library_root, text, text, 0, text.size(), 0, provider, model, api_key, count_warnings_off,
                        extra_calls);
  // Checked before any window is sent to the model, so a text that is too long costs no calls.
  if (windows.size() > window_limit)
    return fail(SplitError{.kind = SplitError::Kind::TooManyWindows, .windows = windows.size(), .limit = window_limit});
  // The first step that fails ends the whole split through TRY, with no partial list. The join
  // relies on the results standing in window order, since it pairs per_window[k] with windows[k].
  auto per_window = TRY(concurrency::bounded_parallel_map_fallible(pool, windows.size(), kParallelBatch, [&](std::size_t i) {
    const segment::Window& w = windows[i];
    return split_window(library_root, text, w.text, w.start, w.end, i, provider, model, api_key, count_warnings_off,
                        extra_calls);
  }));
  return join_windows(text, windows, std::move(per_window));
}

}  // namespace lorvix::import::ai_split
