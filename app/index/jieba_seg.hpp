// Chinese word segmentation for the index and for search: a prefix-dictionary
// segmenter (word DAG, maximum-probability route, HMM for unknown words) over
// the python3-jieba dictionary, whose output matches jieba's own cut. Its
// tables ship once beside the programs (libexec/lorvix/segment-tables.bin)
// and are mapped at first use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/os/io_error.hpp"
#include "core/base/result.hpp"

namespace lorvix::jieba_seg {

// Why the tables beside the programs cannot be used, with the file looked at.
struct TablesError {
  enum class Kind { unreadable, other_build, damaged } kind;
  std::filesystem::path file;
  os::IoError io;      // unreadable: the system's error
  std::string detail;  // damaged: what is wrong with the image
  std::string text() const;
};

// Names the segmenter and its dictionary version ("jieba_seg=<version>+<digest>");
// it changes whenever the dictionary data changes, which resets stored indexes.
std::string_view dictionary_id();

// Maps the process-wide dictionary now instead of on first use (it is read
// in place) and tells whether it can be used; the answer holds for the life
// of the process. Concurrent callers wait for the one setup; later calls
// return at once. The cuts below need it: without tables they end the
// process, so whatever cuts asks first (the index does on open).
Result<void, TablesError> ready();

// ready() for a warm-up thread, which has no one to tell.
void warm_up();

// Default cut: every character of the text lands in exactly one word, in order.
// With `hmm` unknown runs of Han characters are joined into new words.
std::vector<std::string> cut(std::string_view text, bool hmm = true);

// Search-mode cut: the default cut, where every word longer than two
// characters is preceded by its dictionary 2-grams and, when longer than three,
// its dictionary 3-grams.
std::vector<std::string> cut_for_search(std::string_view text);

// The same cut without copies: appends views into `text` to `out`.
void cut_for_search(std::string_view text, std::vector<std::string_view>& out);

// The search-mode words of `text` joined with single spaces; this fills the
// segmented full-text column and cuts search terms.
std::string segment_body(std::string_view text);

}  // namespace lorvix::jieba_seg
