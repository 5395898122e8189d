/*
 * Adds the AI commands to the command registry and adapts their handlers to it. The prompt,
 * question and figure handlers are registered directly; the log commands go through small lambdas
 * that take the arguments, call the log modules and turn their errors into AppError by way of
 * as_command_result. Commands that may wait on a model or the cloud are Async, while those on a
 * library's own log are Sync.
 */
#include "app/ai/feature_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/audited_call.hpp"
#include "app/ai/command_helpers.hpp"
#include "app/ai/figure_commands.hpp"
#include "app/ai/log.hpp"
#include "app/ai/rag.hpp"
#include "app/ai/remote_log.hpp"
#include "app/commands/registry.hpp"

namespace lorvix::commands {

namespace {

// Passes a value on by move and converts an error of another type with AppError::from. T cannot be
// void, since the value is moved out.
template <class T, class E>
Result<T, AppError> as_command_result(Result<T, E> r) {
  if (!r) return fail(AppError::from(std::move(r).error()));
  return std::move(*r);
}

}  // namespace

void register_ai_feature_commands(Registry& registry) {
  namespace log = ai::log;
  namespace ai_commands = ai::commands;
  // The names stand in the order of the handler's parameters, so a change to one side needs the
  // same change on the other.
  registry.add("ai_invoke", Mode::Async, {"lib_path", "request"}, ai_commands::ai_invoke);
  registry.add("ai_rag_query", Mode::Async, {"lib_path", "request"}, ai_commands::ai_rag_query);
  registry.add("ai_generate_tikz", Mode::Async, {"lib_path", "request"}, ai_commands::ai_generate_tikz);
  registry.add("ai_generate_typst_figure", Mode::Async, {"lib_path", "request"},
               ai_commands::ai_generate_typst_figure);
  // The AppHandle parameter has no entry in the name list; it supplies the Runtime below. Every
  // listed argument is optional and is handed over as given.
  registry.add("ai_admin_logs_query", Mode::Async, {"user_id", "provider", "status", "offset", "limit"},
               [](AppHandle& app, std::optional<std::string> user_id, std::optional<std::string> provider,
                  std::optional<std::string> status, std::optional<std::int64_t> offset,
                  std::optional<std::int64_t> limit)
                   -> Result<std::vector<ai::remote_log::AdminAiLogEntry>, AppError> {
                 ai::remote_log::AdminQuery query{.user_id = std::move(user_id),
                                                  .provider = std::move(provider),
                                                  .status = std::move(status),
                                                  .offset = offset,
                                                  .limit = limit};
                 // The work captures query by reference, so it must be finished when
                 // run_ai_blocking returns.
                 return ai_commands::run_ai_blocking(
                     "查询管理员 AI 日志",
                     [&] { return as_command_result(ai::remote_log::admin_logs_query(query)); },
                     app.states.find<runtime::Runtime>());
               });
  registry.add("ai_log_query", Mode::Sync, {"lib_path", "filter"},
               [](std::string lib_path, log::LogFilter filter) -> Result<std::vector<log::AiLogEntry>, AppError> {
                 return as_command_result(log::query(lib_path, filter));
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
