// The seams of a test-hook build of the tool, read from the environment at
// start: LORVIX_TEST_ROUTES, a JSON object of fixed service bases and the
// loopback peers that stand for them, and LORVIX_TEST_OCR_POLL_MS, the poll
// interval of OCR batch recognition. A shipped build reads neither.
#pragma once

namespace lorvix::cli_test_hooks {

// Installs the routes and timings for the rest of the process; a malformed
// value is reported on standard error and left out.
void install_from_env();

}  // namespace lorvix::cli_test_hooks
