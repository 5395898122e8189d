// One split result of the model becomes one import candidate: a question
// source with its META block, choices or answer marks where the question's
// kind calls for them, a solution and a hidden analysis; whatever cannot be
// decided safely becomes a reviewer note. Also the answer-text rules that
// answer pairing and verification share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_model/candidate.hpp"
#include "app/import/text/split_result.hpp"

namespace lorvix::import::candidate {

// An image a new candidate may bind: the path or name the source refers to
// it by, and the logical name it is staged under (assets/<staged_name>).
struct AvailableImage {
  std::string reference;
  std::string staged_name;

  bool operator==(const AvailableImage&) const = default;
};

struct ImageResolution {
  enum class Kind : std::uint8_t { Unique, Missing, Ambiguous };
  Kind kind = Kind::Missing;
  std::optional<AvailableImage> image;  // Unique only
};

struct BuiltCandidate {
  CandidateQuestion candidate;
  std::vector<std::string> staged_names;  // images bound, each once, first seen first
};

// Never fails: an unusable answer, type, subject or image is a note.
BuiltCandidate candidate_from_split(const ocr::ai_split::SplitResult& split, std::string_view source_type,
                                    std::string_view source_ref, std::string_view subject, bool subject_placeholder,
                                    std::optional<CountMismatchWarning> count_warning,
                                    std::span<const AvailableImage> images);

// The new text on a line of its own after a note that is not blank, else the note.
void append_candidate_note(CandidateQuestion& candidate, std::string_view text);

// "判断" in the type, or "true" in its ASCII lower case.
bool is_judge_type(std::string_view type);
// "填空" in the type, or "fill" in its ASCII lower case.
bool is_fill_type(std::string_view type);
// t, true, 对, 是, √, ✓, ✔, 正确 and f, false, 错, 否, ×, ✗, ✘, 错误 (trimmed,
// ASCII letters in any case); none otherwise.
std::optional<bool> normalize_judge_answer(std::string_view text);
// Trimmed, trailing ) . 、 。 ） removed, ASCII letters upper-cased: "b）" and "B." give "B".
std::string normalize_label(std::string_view text);
bool same_label(std::string_view a, std::string_view b);
// Leading "答案" (repeatedly), then leading ":" and "：", removed.
std::string_view strip_answer_prefix(std::string_view text);
// The answer trimmed and without that prefix, cut at white space and at
// , ; ， ； 、 和, pieces trimmed, empty ones dropped: 答案：A、C gives A, C.
std::vector<std::string> answer_tokens(std::string_view answer);
// The letter of choice `position` from 0: A … Z, AA, AB, …
std::string choice_letter(std::size_t position);
// An exact reference match first; else, for a reference without "/" or "\",
// a match of the last path component of the images' references.
ImageResolution resolve_image_reference(std::string_view reference, std::span<const AvailableImage> images);

}  // namespace lorvix::import::candidate
