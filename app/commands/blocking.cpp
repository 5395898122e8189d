/*
 * Builds, out of line, the error that run_blocking_step in the header returns for work without a
 * result.
 */
#include "app/commands/blocking.hpp"

#include <string>

namespace lorvix::commands {

AppError background_failure(std::string_view label, std::string_view why) {
  return AppError::command("E-CMD-IO", "errors.cmd.io",
                           std::string(label) + "后台任务异常终止：" + std::string(why));
}

}  // namespace lorvix::commands
