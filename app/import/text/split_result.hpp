// One question as the model's split returns it, and one of its choices:
// plain records, shared by the import AI split that fills them and the
// candidate builders that read them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lorvix::ocr::ai_split {

struct SplitChoice {
  std::string label;
  std::string content;
  bool is_correct = false;  // "isCorrect" in the model's reply

  bool operator==(const SplitChoice&) const = default;
};

struct SplitResult {
  std::string question;
  std::vector<SplitChoice> choices;
  std::string answer;
  std::string solution;
  std::string analysis;
  std::vector<std::string> images;  // image references the model reported
  std::optional<std::string> type;
  // The model's value, 0.3 when it gave none, kept within 0.01–1.0.
  double confidence = 0.3;
  bool low_confidence = true;  // the confidence is below 0.7

  bool operator==(const SplitResult&) const = default;
};

}  // namespace lorvix::ocr::ai_split
