// The due check and the pool task of the background snapshot.
#include "app/library/background_snapshot.hpp"

#include "app/base/os/clock.hpp"
#include "app/library/question_cmds.hpp"
#include "app/logging/log.hpp"
#include "app/storage/snapshot.hpp"

namespace lorvix::scan_cmds {

void trigger_background_snapshot_if_due(runtime::Runtime& runtime, const std::filesystem::path& root) {
  if (!snapshot::snapshot_due(root, os::now_secs())) return;
  if (!runtime.submit([root] { question_cmds::run_background_snapshot(root); }))
    log::error("scan_library", "E-BG-SNAPSHOT: 后台快照未能启动：应用正在退出");
}

}  // namespace lorvix::scan_cmds
