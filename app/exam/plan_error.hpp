// A plan's rule failure as the render and compose commands report it: the
// bracketed "[E_CMD_PARSE] …" error, made from the code and detail it carries.
#pragma once

#include <type_traits>
#include <utility>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam {

inline CodedError coded(PlanError e) { return CodedError::bracket(PlanError::kCode, std::move(e.detail)); }

template <class T>
Result<T, CodedError> coded(Result<T, PlanError> r) {
  if (!r) return std::unexpected(coded(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

inline AppError to_app_error(PlanError e) { return to_app_error(coded(std::move(e))); }

}  // namespace lorvix::exam
