#include "app/ai/feature_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/log.hpp"
#include "app/commands/registry.hpp"

namespace lorvix::commands {

namespace {

template <class T>
Result<T, AppError> as_command_result(Result<T> r) {
  if (!r) return fail(AppError::from(std::string_view(r.error())));
  return std::move(*r);
}

}  // namespace

void register_ai_feature_commands(Registry& registry) {
  namespace log = ai::log;
  registry.add("ai_log_query", Mode::Sync, {"lib_path", "filter"},
               [](std::string lib_path, log::LogFilter filter) -> Result<Reply, AppError> {
                 auto rows = TRY(as_command_result(log::query(lib_path, filter)));
                 return Reply(rows);
               });
  registry.add("ai_log_count", Mode::Sync, {"lib_path", "filter"}, [](std::string lib_path, log::LogFilter filter) {
    return as_command_result(log::count(lib_path, filter));
  });
  registry.add("ai_log_export_csv", Mode::Sync, {"lib_path", "filter", "dest_path"},
               [](std::string lib_path, log::LogFilter filter, std::string dest_path) {
                 return as_command_result(log::export_csv(lib_path, filter, dest_path));
               });
  registry.add("ai_log_purge", Mode::Sync, {"lib_path", "filter", "before_ts"},
               [](std::string lib_path, log::LogFilter filter, std::optional<std::int64_t> before_ts) {
                 return as_command_result(log::purge(lib_path, filter, before_ts));
               });
}

}  // namespace lorvix::commands
