// Text that already is question markup becomes one "text-direct" candidate
// without any model: older "% !LR " header sources are converted, the META
// block is completed where the migration can (a complete block without an
// id gets a fresh one), and the text is linted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/meta_edit.hpp"
#include "core/base/result.hpp"
#include "core/meta.hpp"

namespace lorvix::import::parse {

struct ParseError {
  enum class Kind : std::uint8_t {
    NoStructure,  // neither "\begin{question}" nor "%%LORVIX-META" anywhere
    MetaEdit,     // writing a legacy header value into the converted block failed
  };
  Kind kind = Kind::NoStructure;
  meta_edit::MetaEditError edit;  // MetaEdit only

  // E-CMD-IMPORT-PARSE "未找到可识别的题目结构", or the META edit's failure.
  CodedError coded() const;
  // Its coded text.
  std::string message() const;
};

AppError to_app_error(ParseError e);

// Exactly one candidate. A missing or unclosed META block is a note
// ("E-CMD-IMPORT-PARSE: …") with confidence 0, never a failure.
Result<std::vector<CandidateQuestion>, ParseError> parse_structured(std::string_view text,
                                                                    std::string_view source_label);

// A list as "[a, b]" (items as read, quotes removed), any other value as its
// scalar text.
std::optional<std::string> answer_display(const MetaValue& value);

}  // namespace lorvix::import::parse
