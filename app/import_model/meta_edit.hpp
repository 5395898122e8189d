// Single-field edits of a question's META block as pure text: one field line
// is replaced or inserted and every other byte stays as it was; the tag
// functions add and remove the review tag "needs_review".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::meta_edit {

inline constexpr std::string_view kReviewTag = "needs_review";

struct MetaEditError {
  enum class Kind : std::uint8_t {
    LineBreak,  // the key or the value holds a line feed or carriage return
    NotClosed,  // no header, or no end line where one is needed
  };
  Kind kind = Kind::NotClosed;
  std::string key;  // LineBreak only

  // E-CMD-OCR-LINT with "META 字段名/值不能包含换行：<key>" or "META 块未闭合".
  CodedError coded() const;
  // The coded text: "E-CMD-OCR-LINT: META 块未闭合".
  std::string message() const;
};

// E-CMD-IO with the whole message: the command layer does not know the code.
AppError to_app_error(MetaEditError e);

template <class T>
using EditResult = Result<T, MetaEditError>;

// Sets the first `key` line of the first META block to "%% key: value"
// (value verbatim), or inserts that line before the block's end line.
EditResult<std::string> set_meta_field(std::string_view source, std::string_view key, std::string_view value);

// The items of a list-valued `tags`; empty when it is missing or a scalar.
// Needs a closed META block.
EditResult<std::vector<std::string>> current_tags(std::string_view source);
// Rewrites the `tags` line from `tags`, each quoted as a META list item.
EditResult<std::string> write_tags(std::string_view source, const std::vector<std::string>& tags);
// Appends "needs_review" unless a tag is exactly that (then the source comes back as it was).
EditResult<std::string> ensure_meta_tag(std::string_view source);
// Drops every "needs_review" (the source as it was when there is none).
EditResult<std::string> remove_meta_tag(std::string_view source);

}  // namespace lorvix::import::meta_edit
