// Managed states whose owners are not built yet: each holds what its owner
// will guard, and moves to the owner's area when that lands.
#pragma once

#include <mutex>

namespace lorvix::app_setup::pending {

// The one exam PDF the interface may read back.
struct ExamPdfPreviewState {
  std::mutex mutex;
};

// The running MCP HTTP server's handle.
struct McpHttpServerState {
  std::mutex mutex;
};

// The running REST API server's handle.
struct HttpApiServerState {
  std::mutex mutex;
};

}  // namespace lorvix::app_setup::pending
