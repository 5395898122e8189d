// The import code's clock text, also the time stamp of the MCP and REST
// settings: the current UTC second as RFC 3339 ("2026-01-31T08:05:09Z").
#pragma once

#include "app/storage/folders.hpp"

namespace lorvix::import {

using folders::now_rfc3339;

}  // namespace lorvix::import
