// Hooks through which the window tests and the start-up benchmark drive a
// real window. They exist only in builds made with LORVIX_TEST_HOOKS; in
// other builds both calls do nothing.
//
// LORVIX_TEST_STEPS names a JSON file: an array of steps run one after the
// other once the main window's page has first loaded:
//   {"js": "<async function body>"}   its value goes into the report
//   {"resize": [w, h]}                asks for a new inner size
//   {"size": true}                    reports the inner size as [w, h]
//   {"wait": ms}
//   {"snapshot": "<png path>"}
//   {"close": true}                   a close request, as from the title bar
//   {"hide": true}                    hides the main window
//   {"until_visible": ms}             waits until it is shown again (true), or false
//   {"mark": "<path>"}                writes an empty file there
//   {"allow": "<path>"}               adds the path to the asset scope
//   {"stay": true}                    keeps running after the steps
//   {"window": {"label", "url", "init"}}  makes a hidden window at run time
//                                     (navigation only to its own scheme)
//   {"eval_in": {"label", "js"}}      an async function body in another window
//   {"drop": [paths]}                 files dropped onto the main window
//   {"answer_dialog": {"response": "ok"|"cancel", "path": p, "name": n}}
//                                     answers the open dialog (waits for it; a
//                                     chooser reports the folder it opened in)
//   {"clipboard_image": true}         the clipboard's image as [w, h], or null
//   {"screen": "<png path>"}          the whole screen, dialogs included
//   {"app_listen": "<event>"}         the application listens to a page event
//   {"app_heard": "<event>"}          what it heard: [{source, payload}]
//   {"route_tls": {"base", "port", "root"}}  requests to the https origin `base`
//                                     reach 127.0.0.1:port, trusting the PEM root
//                                     certificate in the file `root` (a fake service)
//   {"until_file": [path, ms]}        waits until the file exists (true), or false
//   {"until_loads": [n, ms]}          waits until the main window's page has finished
//                                     loading n times (the count), or false
//   {"route": {"base", "to"}}         requests to the https origin `base` go to the
//                                     plain loopback base `to`
//   {"updater": {"endpoints", "pubkey"}}  the updater asks this service instead
// With the hooks the command table also has a few test commands:
//   test_bytes {size}                 bytes i*31 % 251, i = 0 … size-1
//   test_emit_burst {event, count}    count backend events {"i": k} from a worker
//   {"invoke": {"cmd", "args"}}       calls a command as the page would: {"ok"} or {"err"}
// The report (a JSON array, one entry a step) is written to LORVIX_TEST_REPORT,
// then the application exits with 0 unless a step said stay.
// LORVIX_TEST_LOG_STDERR=1 writes the log to standard error.
#pragma once

namespace lorvix::commands {
class Registry;
}  // namespace lorvix::commands

namespace lorvix::shell {
class App;
class Window;
}  // namespace lorvix::shell

namespace lorvix::shell::test_hooks {

void at_build();
void after_first_load(App& app, Window& main);
void register_commands(commands::Registry& registry);

}  // namespace lorvix::shell::test_hooks
