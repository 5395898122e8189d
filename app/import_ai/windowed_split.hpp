// The windowed AI split: one cleaned text cut into windows, each window split
// into questions by the import AI service, four windows at a time, every
// question carrying its window's count-mismatch warning, and the windows'
// questions joined in text order with the copy at each overlap dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/types.hpp"
#include "app/base/runtime.hpp"
#include "app/import_ai/error.hpp"
#include "app/import_model/candidate.hpp"
#include "app/ocr/ai_split.hpp"
#include "core/segment.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::ai_split {

namespace fs = std::filesystem;

// Windows split side by side, and candidates enriched or verified side by side.
inline constexpr std::size_t kParallelBatch = 4;
inline constexpr std::uint32_t kTruncationDepth = 3;

// One question of the split with its window's provenance.
struct SplitWithWarning {
  ocr::ai_split::SplitResult result;
  std::string raw_replies_json;  // the window's replies; the same copy on each of its questions
  std::optional<CountMismatchWarning> warning;  // the window's
  std::size_t window_index = 0;
};

// Per structured candidate, in candidate order: the model's image names for
// it and the window it came from (the Word images are placed by them).
struct CandidateWindowSource {
  std::vector<std::string> images;
  std::size_t window_index = 0;

  bool operator==(const CandidateWindowSource&) const = default;
};

// Takes a stage name; called only on the structuring thread.
using ProgressFn = std::function<void(std::string_view stage)>;

// Reports "structuring" first. One window covering the whole text is split
// without a limit; otherwise more windows than `window_limit` fail before any
// call, and the windows are split in batches of four, the first failing
// window of the first failing batch ending the split. `extra_calls` counts
// the halves of cut-off replies.
Result<std::vector<SplitWithWarning>, SplitError> split_content_windowed_with_limit(
    runtime::Runtime* pool, const fs::path& library_root, std::string_view text, const ai::types::Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key, bool count_warnings_off,
    std::size_t window_limit, const ProgressFn& progress, std::atomic<std::uint32_t>& extra_calls);

// None when switched off or without a shortfall; else the expected and
// actual counts, the re-ask's error and the window's 1-based line span (a
// window ending in a line feed ends on the line of its last character).
std::optional<CountMismatchWarning> mismatch_warning_for_outcome(std::string_view text, std::size_t start,
                                                                 std::size_t end,
                                                                 const ocr::ai_split::SplitOutcome& outcome,
                                                                 bool count_warnings_off);

// The questions of each window of `text`, in window order, each once. Two
// questions are the same when one's stem (white space removed) contains the
// other's; the longer stem wins, and on equal length a strictly higher
// confidence. A window's first question is compared with the last one
// joined; every question of a window that begins in the text it shares with
// the window before is compared with that window's questions that end there.
std::vector<SplitWithWarning> join_windows(std::string_view text, std::span<const segment::Window> windows,
                                           std::vector<std::vector<SplitWithWarning>> per_window);

}  // namespace lorvix::import::ai_split
