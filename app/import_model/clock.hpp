// The import code's clock text: the application's clock as RFC 3339 UTC
// ("2026-01-31T08:05:09Z").
#pragma once

#include "app/base/os/clock.hpp"

namespace lorvix::import {

using os::now_rfc3339;

}  // namespace lorvix::import
