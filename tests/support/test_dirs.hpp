// Where a test finds the project's files and its build tree. The build
// writes the two folders into a file of its own for each checkout, so that
// the test files compile alike in every checkout and ccache shares them.
// The test programs' precompiled header brings this in.
#pragma once

namespace lorvix::test_support {
const char* source_dir();
const char* binary_dir();
}  // namespace lorvix::test_support

#define LORVIX_SOURCE_DIR (::lorvix::test_support::source_dir())
#define LORVIX_BINARY_DIR (::lorvix::test_support::binary_dir())
