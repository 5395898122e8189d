// A plan's rule failure as the render and compose commands report it: the
// bracketed "[E_CMD_PARSE] …" error, made from the code and detail it carries.
#pragma once

#include <utility>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/exam_wire.hpp"

namespace lorvix::exam {

inline CodedError coded(PlanError e) { return CodedError::bracket(PlanError::kCode, std::move(e.detail)); }

inline AppError to_app_error(PlanError e) { return to_app_error(coded(std::move(e))); }

}  // namespace lorvix::exam
