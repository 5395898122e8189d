// Test helpers of the storage tests: a scratch directory removed at the end
// and small file helpers.
#pragma once

#include "tests/support/scratch.hpp"

namespace lorvix::storage_test {

namespace fs = std::filesystem;

using test_support::dead_pid;
using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

}  // namespace lorvix::storage_test
