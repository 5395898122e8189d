// Every area registers its commands from its own folder through one
// register_<area>_commands(Registry&) function, called from here in one place.
#include "app/commands/all.hpp"

#include "app/ai/commands.hpp"
#include "app/ai/feature_commands.hpp"
#include "app/base/url_opener.hpp"
#include "app/exam/exam_cmds.hpp"
#include "app/exam/render_cmds.hpp"
#include "app/handout/export_cmds.hpp"
#include "app/handout/handout_cmds.hpp"
#include "app/import/pack.hpp"
#include "app/library/scan_library.hpp"
#include "app/index/search_cmds.hpp"
#include "app/interface_log/interface_log.hpp"
#include "app/http_api/commands.hpp"
#include "app/mcp/commands.hpp"
#include "app/logging/commands.hpp"
#include "app/commands/event_auth.hpp"
#include "app/library/conflict_cmds.hpp"
#include "app/library/exam_preview_cmds.hpp"
#include "app/library/folder_cmds.hpp"
#include "app/panic/panic.hpp"
#include "app/render/render_settings.hpp"
#include "app/storage/library_cmds.hpp"
#include "app/library/question_cmds.hpp"
#include "app/storage/media_cmds.hpp"
#include "app/telemetry/commands.hpp"

namespace lorvix::commands {

// All areas fill the same table, and Registry::insert aborts the process on a malformed name or
// one already taken. No area can therefore replace another's command, and running this twice on
// one Registry ends the program at the first repeated name.
void register_all_commands(Registry& registry) {
  register_ai_commands(registry);
  register_ai_feature_commands(registry);
  register_scan_commands(registry);
  register_search_commands(registry);
  register_shell_commands(registry);
  register_storage_commands(registry);
  register_question_commands(registry);
  register_folder_commands(registry);
  register_conflict_commands(registry);
  register_media_commands(registry);
  register_render_commands(registry);
  logging::commands::register_logging_commands(registry);
  register_exam_commands(registry);
  register_exam_render_commands(registry);
  register_exam_preview_commands(registry);
  register_export_commands(registry);
  register_handout_commands(registry);
  register_pack_commands(registry);
  telemetry::register_telemetry_commands(registry);
  panic::register_crash_commands(registry);
  register_interface_log_commands(registry);
  register_mcp_commands(registry);
  register_http_api_commands(registry);
}

// Commands look their states up by type, and one whose state is absent is answered with the text
// of detail::missing_state, so this has to run before such commands are invoked. The body itself
// emplaces no Runtime: ensure_runtime does that, and while none is managed pool_for gives no pool
// and asynchronous commands run on the caller's thread.
void manage_all_states(StateRegistry& states) {
  scan_library::manage_scan_states(states);
  manage_question_states(states);
  states.emplace<MediaServerState>();
  states.emplace<exam::preview::PreviewRenderState>();
  manage_exam_render_states(states);
  // Unlike the two states emplaced above, this one starts with content: a shared opener object,
  // here XdgOpen.
  states.emplace<url_opener::State>(url_opener::State{std::make_shared<url_opener::XdgOpen>()});
  manage_mcp_states(states);
  manage_http_api_states(states);
}

}  // namespace lorvix::commands
