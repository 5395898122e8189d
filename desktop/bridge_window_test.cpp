// The command bridge in the real window under a private X display: what the
// interface's page can call and receive, and what other pages, frames and
// windows cannot; dialogs, the clipboard, the URL opener, drops and
// notifications as the shell's own commands carry them out.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::DesktopLaunch;
using test_support::DesktopUser;
using namespace std::chrono_literals;
namespace budget = test_support::budget;

const fs::path kProgram = LORVIX_LOCAL_BIN;

using test_support::js;
// Gives a duration as a plain number of milliseconds, the form the until_file step takes in its
// JSON.
long long ms_of(std::chrono::milliseconds d) { return d.count(); }

// An invoke whose outcome comes back as {ok} or {err}.
json call(const std::string& command, const std::string& args = "{}") {
  // The command is quoted as a JSON string, but args is pasted in as JavaScript source. Callers
  // can therefore write unquoted keys and expressions such as 'x'.repeat(100000), and must quote
  // their own strings.
  return js("try { return {ok: await window.__LORVIX_BRIDGE__.invoke(" + json(command).dump() + ", " + args +
            ")}; } catch (e) { return {err: e}; }");
}

// A message to the page's handler with a made-up key; its outcome, or "timeout".
const char* kForged =
    "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lorvix;"
    "const forged = h ? String(await Promise.race([h.postMessage(JSON.stringify({key: 'guess', cmd: CMD, args: ARGS})),"
    " new Promise(r => setTimeout(() => r('timeout'), 500))])) : 'no handler';";

// Returns statements rather than a whole script: they leave the outcome in a constant named forged
// for the caller's next statements, so they fit once into a scope. With event_nonce and {} the
// message becomes {key: 'guess', cmd: "event_nonce", args: {}}.
std::string forged(const std::string& command, const std::string& args) {
  std::string s = kForged;
  // Replaces the first CMD in capitals; the lower-case property name before it does not match.
  s.replace(s.find("CMD"), 3, json(command).dump());
  s.replace(s.find("ARGS"), 4, args);
  return s;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A session bus of the test's own with a notification server on it that
// records what it is asked to show: the peer libnotify talks to.
class NotificationServer {
 public:
  // Neither wait below reports a failure from here. If the bus or the name does not come up,
  // owned() stays false, and the test has to check it before relying on the server.
  NotificationServer(const DesktopUser& user) {
    test_support::ChildProcess::Options o;
    o.env = {"PATH=/usr/bin:/bin"};
    o.out = user.dir() / "bus-address.txt";
    // With --nofork the daemon stays the child process held in bus_, and --print-address sends its
    // address to standard output, which goes to the file.
    bus_ = std::make_unique<test_support::ChildProcess>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address"}, o);
    // The newline ends the address, so waiting for it keeps a half-written address from being
    // used.
    test_support::wait_until([&] { return test_support::read_text_or_empty(o.out).find('\n') != std::string::npos; },
                             budget::kServerStart);
    address_ = test_support::read_text_or_empty(o.out);
    // Removes that newline; the check is needed because pop_back on an empty string is undefined.
    if (!address_.empty()) address_.pop_back();
    thread_ = std::thread([this] { serve(); });
    // The name is granted asynchronously on the other thread. Without this wait the program could
    // send a notification before anyone owns the name.
    test_support::wait_until([&] { return owned_.load(); }, budget::kServerStart);
  }
  ~NotificationServer() {
    if (loop_) g_main_loop_quit(loop_);
    // The bus callbacks hold a plain pointer to this object, so their thread has to end before the
    // members are destroyed. bus_ is declared first and therefore goes last.
    if (thread_.joinable()) thread_.join();
  }
  const std::string& address() const { return address_; }
  bool owned() const { return owned_.load(); }
  // Returns a copy made under the lock, so the caller can compare it while the server thread goes
  // on adding entries.
  json shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // GDBus checks incoming calls against this description, so the handler can read parameters by
  // index without testing their types. Notify takes eight arguments and returns one unsigned
  // number.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  // Runs on thread_ from connecting to the bus until the destructor stops the loop. If the
  // connection fails, it skips the loop and cleans up, and owned_ stays false.
  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this has to come before the object is registered and the name requested. Otherwise the
    // callbacks would go to the global context, which this loop does not run.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    // Connects to the address directly, because this process's own session bus may be a different
    // one. The message-bus flag makes GDBus register with the daemon, which owning a name
    // requires.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      // The handlers are lambdas without captures, as a C function table needs; the server reaches
      // them through the user-data pointer given at registration.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer self) {
            auto* server = static_cast<NotificationServer*>(self);
            const std::string m = method;
            if (m == "Notify") {
              const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
              // "&s" lends a pointer into params instead of copying. The strings are good while
              // params lives, and the JSON entry below makes its own copies.
              g_variant_get_child(params, 0, "&s", &app);
              g_variant_get_child(params, 2, "&s", &icon);
              g_variant_get_child(params, 3, "&s", &summary);
              g_variant_get_child(params, 4, "&s", &body);
              {
                // Held just for the append; the test's thread reads the same list through shown().
                std::lock_guard lock(server->mutex_);
                server->shown_.push_back(json{{"app", app}, {"summary", summary}, {"body", body}});
              }
              // Each notification gets the id 1, as the unsigned number the description declares.
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
            } else if (m == "GetCapabilities") {
              // The null marks the end of the list for the "^as" format, which takes a C string
              // array without a length.
              const gchar* caps[] = {"body", nullptr};
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
            } else if (m == "GetServerInformation") {
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "lorvix", "1", "1.2"));
            } else {
              // CloseNotification ends up here: it has no output arguments, so a null value sends
              // an empty reply and the caller is not left waiting.
              g_dbus_method_invocation_return_value(invocation, nullptr);
            }
          },
          nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that sees the name also finds the
      // object behind it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // The registration keeps its own reference to the interface description, so the parsed node
      // can be released now.
      g_dbus_node_info_unref(node);
      // This just files the request. The callback runs once the loop below does, and it sets the
      // flag the constructor is waiting for.
      g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                   [](GDBusConnection*, const gchar*, gpointer self) {
                                     static_cast<NotificationServer*>(self)->owned_ = true;
                                   },
                                   nullptr, this, nullptr);
      // Blocks here, serving calls, until the destructor quits the loop from the test's thread.
      g_main_loop_run(loop_);
      g_object_unref(bus);
    } else {
      g_error_free(error);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::unique_ptr<test_support::ChildProcess> bus_;
  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  // Written on the server thread and polled from the test's thread, hence atomic.
  std::atomic<bool> owned_{false};
  std::mutex mutex_;
  json shown_ = json::array();  // guarded by mutex_
};

// Each test gets its own display and user directory. launch_ is declared last and so destroyed
// first, while the display and the directory it was started with still exist.
class Bridge : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no window is launched without
  // a display.
  void SetUp() override { ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start"; }

  // Runs the steps to the end and returns one result for each. If the count is wrong it returns an
  // empty array, which callers must check for before they index. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  json run(const json& steps, std::vector<std::string> extra_env = {}) {
    // Kept in a member rather than a local, so that err() can still read the log after the run.
    launch_ = std::make_unique<DesktopLaunch>(kProgram, user_, x_.display(), steps, std::vector<std::string>{},
                                              "first", std::move(extra_env));
    EXPECT_TRUE(launch_->reported()) << launch_->err();
    EXPECT_EQ(launch_->process().wait_for(budget::kProcessExit), 0) << launch_->err();
    json r = launch_->report();
    EXPECT_TRUE(r.is_array() && r.size() == steps.size()) << r.dump() << launch_->err();
    return r.is_array() && r.size() == steps.size() ? r : json::array();
  }
  std::string err() const { return launch_ ? launch_->err() : ""; }

  test_support::Xvfb x_;
  DesktopUser user_;
  std::unique_ptr<DesktopLaunch> launch_;
};

// Commands, an authenticated backend event, bytes both ways and a burst of
// events, all from the interface's own page.
TEST_F(Bridge, CommandsEventsAndBytesFromThePage) {
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  // Results are checked by position, 0 to 12. Listeners are set up before the call that triggers
  // their event. The byte steps return the length if each byte i equals i * 31 % 251 (byte 9 is
  // 279 % 251 = 28) and false otherwise; the pattern repeats after 251 bytes, so a lost or swapped
  // block of a power-of-two size breaks it.
  const json steps = json::array({
      js("const b = window.__LORVIX_BRIDGE__; const d = Object.getOwnPropertyDescriptor(window, '__LORVIX_BRIDGE__');"
         "return {keys: Object.keys(b), frozen: Object.isFrozen(b), label: b.metadata.windowLabel,"
         " enumerable: d.enumerable, inKeys: Object.keys(window).includes('__LORVIX_BRIDGE__')};"),
      call("event_nonce"),
      call("no_such_command"),
      call("inbox_list", "{}"),
      call("ocr_custom_delete", "{libPath: '/no-such-library', ident: 'x'}"),
      // The scan answers at once; its result comes later as an event with the nonce.
      js("const b = window.__LORVIX_BRIDGE__; const nonce = await b.invoke('event_nonce');"
         "let got = null; await b.listen('library://scan-result', e => { got = e.payload; });"
         "const id = await b.invoke('scan_library', {path: " + json(lib.string()).dump() + "});"
         "for (let i = 0; i < 600 && !got; i++) await new Promise(r => setTimeout(r, 25));"
         "return {id, got, nonceOk: got && got.__nonce === nonce};"),
      js("const v = new Uint8Array(await window.__LORVIX_BRIDGE__.invoke('test_bytes', {size: 1000}));"
         "return v.every((x, i) => x === (i * 31) % 251) && v.length;"),
      js("const v = new Uint8Array(await window.__LORVIX_BRIDGE__.invoke('test_bytes', {size: 5000000}));"
         "return v.every((x, i) => x === (i * 31) % 251) && v.length;"),
      // A noisy picture: its PNG is far larger than one message carries.
      js("const c = document.createElement('canvas'); c.width = 300; c.height = 200;"
         "const x = c.getContext('2d'); const d = x.createImageData(300, 200);"
         "for (let i = 0; i < d.data.length; i++) d.data[i] = (i % 4 === 3) ? 255 : Math.floor(Math.random() * 256);"
         "x.putImageData(d, 0, 0); const blob = await new Promise(r => c.toBlob(r, 'image/png'));"
         "try { await window.__LORVIX_BRIDGE__.invoke('plugin:clipboard-manager|write_image', blob);"
         " return {size: blob.size}; } catch (e) { return {err: e}; }"),
      json{{"clipboard_image", true}},
      call("log", "{level: 'info', message: 'large-' + 'x'.repeat(100000)}"),
      js("const b = window.__LORVIX_BRIDGE__; const got = []; await b.listen('t://burst', e => got.push(e.payload.i));"
         "await b.invoke('test_emit_burst', {event: 't://burst', count: 3000});"
         "for (let i = 0; i < 400 && got.length < 3000; i++) await new Promise(r => setTimeout(r, 25));"
         "return {n: got.length, inOrder: got.every((v, i) => v === i)};"),
      // Without the key nothing runs: the forged emit reaches no listener.
      js("const b = window.__LORVIX_BRIDGE__; let heard = 0; await b.listen('t://forged', () => heard++);" +
         forged("plugin:event|emit", "{event: 't://forged', payload: 1}") +
         "await new Promise(r => setTimeout(r, 300)); return {forged, heard};"),
  });
  json r = run(steps);
  ASSERT_FALSE(r.empty());

  // The list is compared in order as well as content, since Object.keys gives string keys in the
  // order they were added.
  EXPECT_EQ(r[0]["keys"], (json{"invoke", "listen", "unlisten", "emit", "emitTo", "convertFileSrc", "metadata"}));
  EXPECT_EQ(r[0]["frozen"], true);
  EXPECT_EQ(r[0]["label"], "main");
  EXPECT_EQ(r[0]["enumerable"], false);
  EXPECT_EQ(r[0]["inKeys"], false);

  const std::string nonce = r[1]["ok"].get<std::string>();
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(r[2], (json{{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(r[3], (json{{"err", "invalid args `libPath` for command `inbox_list`: command inbox_list missing "
                                "required key libPath"}}));
  // A command's own failure is an object with code and detail, unlike the two plain strings above
  // for an unknown command and a missing argument.
  EXPECT_EQ(r[4]["err"]["code"], "E-CMD-IO") << r[4];
  EXPECT_EQ(r[4]["err"]["detail"], "未找到 ident=x 的 OCR custom provider");

  ASSERT_TRUE(r[5]["got"].is_object()) << r[5] << err();
  EXPECT_EQ(r[5]["got"]["status"], "success") << r[5];
  // The id the call returned at once comes back in the later event, which lets the page match a
  // result to its request.
  EXPECT_EQ(r[5]["got"]["requestId"], r[5]["id"]);
  EXPECT_EQ(r[5]["nonceOk"], true);

  EXPECT_EQ(r[6], 1000);
  EXPECT_EQ(r[7], 5000000);
  ASSERT_TRUE(r[8].contains("size")) << r[8];
  // The canvas has 300 * 200 = 60000 pixels with three random bytes each, about 180000 bytes that
  // hardly compress, so the PNG stays well above this limit.
  EXPECT_GT(r[8]["size"].get<int>(), 100000) << "the picture went by the fetch route";
  // The clipboard holds a picture with the canvas's width and height, so the bytes arrived as a
  // readable image.
  EXPECT_EQ(r[9], json::array({300, 200}));
  EXPECT_EQ(r[10], (json{{"ok", nullptr}}));
  // The message is 100006 characters long; finding its start in the log is enough to show that the
  // call went through.
  EXPECT_NE(err().find("large-xxxxxxxx"), std::string::npos);
  // Both values matter: the order check alone would also pass for a burst cut short, or for no
  // events at all.
  EXPECT_EQ(r[11], (json{{"n", 3000}, {"inOrder", true}}));

  EXPECT_EQ(r[12]["heard"], 0);
  // Rules out the empty success in which nothing was heard because the page had no handler to post
  // to.
  EXPECT_NE(r[12]["forged"], "no handler");
  EXPECT_NE(err().find("\"reason\":\"wrong key\""), std::string::npos) << err();
}

// A frame, a web-import window and a plugin-panel page reach no application
// command; the shell's own commands follow the grants; the URL opener keeps
// to its scope, also for links the page hands it.
TEST_F(Bridge, WhoMayCallWhat) {
  // A page of another origin in a frame of the interface.
  const fs::path frame_dir = user_.data_dir() / "frame";
  auto asset_url = [](const fs::path& p) {
    std::string out = "asset://localhost/";
    // The bytes are taken as unsigned because isalnum is undefined for negative values, which
    // non-ASCII bytes could otherwise give.
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  test_support::write_bytes(frame_dir / "frame.html",
                            "<!doctype html><script src=\"" + asset_url(frame_dir / "frame.js") + "\"></script>");
  // The frame reports three things to its parent: the type of its own bridge, whether it can look
  // into the parent's window (a cross-origin access throws, giving 'blocked'), and what became of
  // a forged call.
  test_support::write_bytes(frame_dir / "frame.js",
                            "(async () => { const out = {bridge: typeof window.__LORVIX_BRIDGE__};"
                            " try { out.parent = typeof parent.__LORVIX_BRIDGE__; } catch (e) { out.parent = 'blocked'; }" +
                                forged("event_nonce", "{}") +
                                " out.forged = forged; parent.postMessage(out, '*'); })();");
  // What the system opens for the settings links, standing in for System Settings.
  const fs::path opened = user_.dir() / "opened.txt";
  const fs::path opener = user_.dir() / "settings.sh";
  // Writes the argument without a newline, so the file can be compared with the URL exactly.
  test_support::write_bytes(opener, "#!/bin/sh\nprintf '%s' \"$1\" > " + opened.string() + "\n");
  fs::permissions(opener, fs::perms::owner_all);
  // This entry offers the script as a handler for the scheme, and the mimeapps.list below makes it
  // the default. Both lie in the test user's own directory.
  test_support::write_bytes(user_.dir() / "data/applications/lorvix-test-settings.desktop",
                            "[Desktop Entry]\nType=Application\nName=Settings\nExec=" + opener.string() +
                                " %u\nMimeType=x-scheme-handler/x-apple.systempreferences;\nNoDisplay=true\n");
  test_support::write_bytes(user_.dir() / "config/mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/x-apple.systempreferences="
                            "lorvix-test-settings.desktop\n");

  // Runs inside the web-import window. It reports the bridge it sees there and puts the label main
  // into its payload, to show that the payload has no say in the event's source.
  const std::string import_init =
      "(async () => { const b = window.__LORVIX_BRIDGE__; const out = {keys: Object.keys(b),"
      " label: b.metadata.windowLabel};" +
      forged("event_nonce", "{}") +
      " out.forged = forged; await b.emit('import-web-result', {label: 'main', payload: out}); })();";
  // Order matters here: the page and the application both start listening (steps 11 and 12) before
  // the import window opens in step 13. Leaving for the plugin page comes last, since it discards
  // the interface's page along with its bridge and recorded events.
  const json steps = json::array({
      call("plugin:window|title"),
      call("plugin:window|set_title", "{title: 'x'}"),
      call("plugin:clipboard-manager|read_text"),
      call("plugin:window|inner_size"),
      call("plugin:app|name"),
      call("plugin:app|version"),
      call("plugin:menu|new"),
      call("plugin:opener|open_url", "{url: 'https://example.com/'}"),
      call("plugin:opener|open_url", "{url: 'x-apple.systempreferences:com.apple.preference.notifications'}"),
      // Links: target _blank and Ctrl+click go to the opener (refused there);
      // a plain link is a navigation, which the shell refuses itself.
      js("const click = (href, opts = {}) => { const a = document.createElement('a'); a.href = href;"
         " if (opts.blank) a.target = '_blank'; document.body.append(a);"
         " a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, button: 0, ctrlKey: !!opts.ctrl}));"
         " a.remove(); };"
         "click('https://example.com/blank', {blank: true}); click('mailto:someone@example.com', {ctrl: true});"
         "click('https://example.com/plain'); await new Promise(r => setTimeout(r, 500)); return location.href;"),
      js("const got = new Promise(r => addEventListener('message', e => r(e.data), {once: true}));"
         "const f = document.createElement('iframe'); f.src = " + json(asset_url(frame_dir / "frame.html")).dump() + ";"
         "document.body.append(f);"
         "return await Promise.race([got, new Promise(r => setTimeout(() => r('no answer'), 5000))]);"),
      js("const b = window.__LORVIX_BRIDGE__; window.__heard = [];"
         "await b.listen('import-web-result', e => window.__heard.push({source: e.source, payload: e.payload}));"
         "return true;"),
      json{{"app_listen", "import-web-result"}},
      json{{"window", {{"label", "import-web-t1"}, {"url", "import-web://localhost/0123/index.html"}, {"init", import_init}}}},
      js("for (let i = 0; i < 200 && window.__heard.length === 0; i++) await new Promise(r => setTimeout(r, 25));"
         "return window.__heard;"),
      json{{"app_heard", "import-web-result"}},
      // A window with another label gets no bridge at all.
      json{{"window", {{"label", "other"}, {"url", "import-web://localhost/0123/index.html"}}}},
      json{{"eval_in", {{"label", "other"}, {"js", "return typeof window.__LORVIX_BRIDGE__;"}}}},
      // The interface's window showing a plugin panel's page: no bridge there either.
      js("location.href = 'plugin-panel://localhost/p/index.html'; return true;"),
      json{{"wait", 800}},
      js(std::string(test_support::kPageHelpers) + "await until(() => location.href.startsWith('plugin-panel:'), " +
         test_support::page_ms(budget::kWindowStart) + ");"
         "return {href: location.href, bridge: typeof window.__LORVIX_BRIDGE__};"),
  });
  json r = run(steps);
  ASSERT_FALSE(r.empty());
  // Read after the program has exited, so the counts below are taken from a finished log.
  const std::string log = err();

  EXPECT_EQ(r[0], (json{{"ok", "Lorvix"}}));
  // Setting the title and reading the clipboard are refused by the grants, and the message names
  // the calling window.
  for (int i : {1, 2}) EXPECT_NE(r[i]["err"].get<std::string>().find("not allowed on window main"), std::string::npos) << r[i];
  EXPECT_GT(r[3]["ok"]["width"].get<int>(), 0);
  EXPECT_EQ(r[4], (json{{"ok", "Lorvix"}}));
  EXPECT_EQ(r[5], (json{{"ok", "0.7.0-594"}}));
  // A command the shell lacks gets a different answer from one that is refused, so the two cases
  // stay distinguishable.
  EXPECT_EQ(r[6], (json{{"err", "plugin:menu|new is not implemented"}}));
  EXPECT_EQ(r[7], (json{{"err", "Not allowed to open url https://example.com/"}}));
  EXPECT_EQ(r[8], (json{{"ok", nullptr}}));
  // The handler is a separate process that may still be starting when the program has already
  // exited.
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(opened); }, budget::kProcessExit));
  EXPECT_EQ(test_support::read_text_or_empty(opened), "x-apple.systempreferences:com.apple.preference.notifications");

  // The page is still at its own address after the three clicks, so none of them navigated it
  // away.
  EXPECT_EQ(r[9], "lorvix-app://localhost/index.html");
  EXPECT_NE(log.find(R"("url":"https://example.com/blank")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("url":"mailto:someone@example.com")"), std::string::npos) << log;
  // The count also shows that the accepted settings link writes no such line, and that the plain
  // link did not go through the opener.
  EXPECT_EQ(count_of(log, "[opener] "), 3u) << "the two links and the https call: " << log;
  EXPECT_NE(log.find(R"("uri":"https://example.com/plain")"), std::string::npos) << "refused as a navigation";

  EXPECT_EQ(r[10]["bridge"], "undefined") << r[10];
  EXPECT_EQ(r[10]["parent"], "blocked");
  EXPECT_NE(r[10]["forged"], "no handler") << "frames see the handler, but without the key nothing runs";

  // The web-import window may only emit; its label is the shell's, whatever the payload says.
  ASSERT_EQ(r[14].size(), 1u) << r[14] << log;
  EXPECT_EQ(r[14][0]["source"], "import-web-t1");
  EXPECT_EQ(r[14][0]["payload"]["label"], "main");
  // The first payload is what the window emitted, the second the report inside it. This window's
  // bridge has just emit and metadata, with no invoke to call commands.
  EXPECT_EQ(r[14][0]["payload"]["payload"]["keys"], (json{"emit", "metadata"}));
  EXPECT_EQ(r[14][0]["payload"]["payload"]["label"], "import-web-t1");
  // The application's own listener heard the event once as well, with the same source as the page
  // saw.
  ASSERT_EQ(r[15].size(), 1u) << r[15];
  EXPECT_EQ(r[15][0]["source"], "import-web-t1");
  EXPECT_EQ(r[17], "undefined");
  EXPECT_EQ(r[20]["href"], "plugin-panel://localhost/p/index.html");
  EXPECT_EQ(r[20]["bridge"], "undefined");

  // The two forged calls (the frame's and the web-import window's) were dropped.
  EXPECT_EQ(count_of(log, "\"reason\":\"wrong key\""), 2u) << log;
  EXPECT_EQ(log.find("event_nonce not allowed"), std::string::npos) << "the forged calls never reached the router";
}

// The help menu's "反馈问题" link, really clicked, goes to the system's mail
// handler (xdg-open, the address as one argument); the same link clicked by
// a script stays a refused navigation, and the page stays.
TEST_F(Bridge, TheFeedbackMailLinkOpensOnlyOnTheUsersClick) {
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  const fs::path bin = user_.dir() / "bin", record = user_.dir() / "xdg-open.txt";
  // Puts a '|' after each argument and appends to the file, so one call with one address leaves
  // "address|", while a split address or a second call would show up as extra parts.
  test_support::write_bytes(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" >> " + record.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The program creates ready once the link is laid out and then waits for done, which keeps the
  // window open while the test clicks from outside.
  const fs::path ready = user_.dir() / "ready", done = user_.dir() / "done";
  // Script text that opens the help menu and waits for the entry, leaving it in a constant named
  // link for the statements the callers append.
  const std::string open_help = std::string(test_support::kPageHelpers) + "(await until(() => button('帮助'), " +
                                test_support::page_ms(budget::kWindowStart) + ")).click();"
                                "const link = await until(() => item('反馈问题'), " +
                                test_support::page_ms(budget::kWindowStart) + ");";
  // Step 0 stores the library path and reloads from a short timer, so that its own answer gets out
  // before the page goes; the wait after it gives the reload time to finish.
  const json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', JSON.stringify([" + json(lib.string()).dump() + "]));"
         " setTimeout(() => location.reload(), 50); return 1;"),
      json{{"wait", 1500}},
      // The steps' own scripts count as the user's; the page's timer, well
      // past the time a gesture carries over into one, does not.
      // The address is read when the link is clicked: the subject gains the
      // version once the page has it.
      js(open_help + "return await new Promise(r => setTimeout(() => { link.click(); r(link.getAttribute('href')); }, 1500));"),
      // The real link, laid over the whole page for the pointer to find.
      js(open_help + "link.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:block';"
                     "return link.getAttribute('href');"),
      json{{"mark", ready.string()}},
      json{{"until_file", json::array({done.string(), ms_of(budget::kWindowStart)})}},
      js("return location.href;"),
  });
  // Started directly instead of through run(), which returns after the program has exited; this
  // test has to act while the window is open.
  launch_ = std::make_unique<DesktopLaunch>(kProgram, user_, x_.display(), steps, std::vector<std::string>{}, "first",
                                            std::vector<std::string>{"PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin"});
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(ready); }, budget::kWindowStart)) << err();

  // A real button press and release at the window, through the X server.
  const std::vector<std::string> env = {"DISPLAY=" + x_.display(), "PATH=/usr/bin:/bin"};
  auto found = lorvix::testing::run_process("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid",
                                            std::to_string(launch_->process().pid())}, env, user_.dir().path());
  ASSERT_EQ(found.status, 0) << found.err;
  // xdotool prints one window id per line; the first one is used.
  const std::string window = found.out.substr(0, found.out.find('\n'));
  // The coordinates are relative to the window. The link covers the whole page, so the exact point
  // does not matter as long as it lies inside.
  auto clicked = lorvix::testing::run_process("/usr/bin/xdotool", {"mousemove", "--window", window, "300", "300", "click", "1"},
                                              env, user_.dir().path());
  ASSERT_EQ(clicked.status, 0) << clicked.err;
  EXPECT_TRUE(test_support::wait_until([&] { return !test_support::read_text_or_empty(record).empty(); },
                                       budget::kProcessExit))
      << err();
  // Lets the program go on, after the click has been recorded or the wait for it has run out.
  test_support::write_bytes(done, "");

  ASSERT_TRUE(launch_->reported()) << err();
  EXPECT_EQ(launch_->process().wait_for(budget::kProcessExit), 0) << err();
  const json r = launch_->report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << err();
  ASSERT_TRUE(r[2].is_string() && r[2].get<std::string>().starts_with("mailto:")) << r.dump();
  ASSERT_TRUE(r[3].is_string() && r[3].get<std::string>().starts_with("mailto:")) << r.dump();
  // Kept apart because the link's address may have changed between the two steps: the first is
  // looked for in the log, the second in the script's record.
  const std::string refused = r[2], clicked_address = r[3];
  EXPECT_EQ(r[6], "lorvix-app://localhost/index.html");
  // Exact equality also shows that the scripted click before it started no mail handler, as its
  // address would stand first in this file.
  EXPECT_EQ(test_support::read_text_or_empty(record), clicked_address + "|");
  EXPECT_NE(err().find("\"uri\":\"" + refused + "\""), std::string::npos) << "refused as a navigation: " << err();
}

// The shell's dialogs, a drop onto the window and a notification: picked
// and dropped files join the asset scope; the notification reaches the
// desktop's notification server.
TEST_F(Bridge, DialogsDropsAndNotifications) {
  NotificationServer notifications(user_);
  ASSERT_TRUE(notifications.owned()) << "the test's notification server did not start";
  const std::string png = test_support::read_text_or_empty(fs::path(LORVIX_SOURCE_DIR) / "app/config/icons/32x32.png");
  // The two files lie in different directories, so access gained by picking one cannot explain why
  // the other loads.
  const fs::path picked = user_.dir() / "outside/picked.png";
  const fs::path dropped = user_.dir() / "elsewhere/dropped.png";
  test_support::write_bytes(picked, png);
  test_support::write_bytes(dropped, png);
  const fs::path shot = user_.dir() / "dialog.png";
  const fs::path cards = user_.dir() / "cards";
  fs::create_directories(cards);
  // GLib allocates the encoded text, so it is copied into a string and then released with g_free.
  auto base64 = [](const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
  };
  // A probe of the asset scope: the step returns true if the page can load the file as an image
  // and false if loading fails.
  auto loads = [](const fs::path& p) {
    return js("const img = new Image(); return await new Promise(r => { img.onload = () => r(true);"
              " img.onerror = () => r(false); img.src = window.__LORVIX_BRIDGE__.convertFileSrc(" +
              json(p.string()).dump() + "); });");
  };
  // A dialog's call stays open until it is answered, and awaiting it would keep the answering step
  // from running. The promise is parked in window.__pending instead, with a rejection turned into
  // {err}. There is one slot, so each start needs its settle before the next start.
  auto start = [](const std::string& command, const std::string& args) {
    return js("window.__pending = window.__LORVIX_BRIDGE__.invoke(" + json(command).dump() + ", " + args +
              ").then(v => ({ok: v}), e => ({err: e})); return true;");
  };
  const json settle = js("return await window.__pending;");
  // Each dialog takes a start, an answer_dialog and a settle step. The image probes stand before
  // and after picking and dropping, so that the change from false to true can be tied to that
  // action.
  const json steps = json::array({
      start("plugin:dialog|message", "{message: '删除这道题吗？', title: '确认', kind: 'warning', buttons: 'OkCancel'}"),
      json{{"wait", 400}},
      json{{"screen", shot.string()}},
      json{{"answer_dialog", {{"response", "ok"}}}},
      settle,
      start("plugin:dialog|message", "{message: '继续？', buttons: 'YesNo'}"),
      json{{"answer_dialog", {{"response", "cancel"}}}},
      settle,
      loads(picked),
      start("plugin:dialog|open", "{options: {title: '选择题库文件夹', multiple: false}}"),
      json{{"answer_dialog", {{"response", "ok"}, {"path", picked.string()}}}},
      settle,
      loads(picked),
      start("plugin:dialog|save", "{options: {defaultPath: " + json((user_.dir() / "out" / "卡片.png").string()).dump() + "}}"),
      json{{"answer_dialog", {{"response", "ok"}, {"folder", user_.dir().path().string()}, {"name", "saved.png"}}}},
      settle,
      start("plugin:dialog|open", "{options: {}}"),
      json{{"answer_dialog", {{"response", "cancel"}}}},
      settle,
      loads(dropped),
      js("window.__drops = []; await window.__LORVIX_BRIDGE__.listen('shell://drag-drop', e => window.__drops.push(e.payload));"
         "return true;"),
      json{{"drop", {dropped.string()}}},
      js("for (let i = 0; i < 100 && window.__drops.length === 0; i++) await new Promise(r => setTimeout(r, 20));"
         "return window.__drops;"),
      loads(dropped),
      call("plugin:notification|is_permission_granted"),
      call("plugin:notification|notify", "{options: {title: '导入完成', body: '已加入收件箱'}}"),
      // A command that asks where to save gets the same native chooser.
      start("save_question_card_png", "{pngBase64: '" + base64(png) + "', suggestedName: 'question-Q1.png'}"),
      json{{"answer_dialog", {{"response", "ok"}, {"folder", cards.string()}}}},
      settle,
  });
  // Points the program at the test's own bus, so the notification reaches the server above and not
  // a real desktop.
  json r = run(steps, {"DBUS_SESSION_BUS_ADDRESS=" + notifications.address()});
  ASSERT_FALSE(r.empty());

  // The step that answers a dialog also reports what the dialog showed, so the texts are checked
  // as they reached the native window.
  EXPECT_EQ(r[3]["text"], "删除这道题吗？") << r[3];
  EXPECT_EQ(r[3]["title"], "确认");
  EXPECT_EQ(r[4], (json{{"ok", "Ok"}}));
  // The same cancel response is reported by the button's meaning: with YesNo it is "No", not
  // "Cancel".
  EXPECT_EQ(r[7], (json{{"ok", "No"}}));
  EXPECT_EQ(r[8], false) << "outside the scope before it is picked";
  EXPECT_EQ(r[10]["chooser"], true) << r[10];
  EXPECT_EQ(r[10]["title"], "选择题库文件夹") << "the settings under options reach the chooser";
  // The file name from defaultPath was in the chooser before the test answered with another one.
  EXPECT_EQ(r[14]["with"]["name"], "卡片.png") << r[14];
  EXPECT_EQ(r[11], (json{{"ok", picked.string()}}));
  EXPECT_EQ(r[12], true) << "a picked file joins the scope";
  // The folder and name given in the answer win over the proposed path.
  EXPECT_EQ(r[15], (json{{"ok", (user_.dir() / "saved.png").string()}}));
  EXPECT_EQ(r[18], (json{{"ok", nullptr}})) << "a cancelled dialog answers null";
  EXPECT_EQ(r[19], false);
  ASSERT_EQ(r[22].size(), 1u) << r[22];
  EXPECT_EQ(r[22][0]["paths"], json::array({dropped.string()}));
  EXPECT_EQ(r[23], true) << "a dropped file joins the scope";
  EXPECT_EQ(r[24], (json{{"ok", true}}));
  EXPECT_EQ(r[25], (json{{"ok", nullptr}})) << err();
  EXPECT_EQ(r[27]["chooser"], true) << r[27];
  EXPECT_EQ(r[28], (json{{"ok", (cards / "question-Q1.png").string()}})) << "the proposed name was kept";
  // The file holds the same bytes as the icon, so the picture survived the base64 round trip
  // unchanged.
  EXPECT_EQ(test_support::read_text_or_empty(cards / "question-Q1.png"), png);
  // Compares the whole list, so a second or repeated notification would fail the test too.
  EXPECT_EQ(notifications.shown(), json::parse(R"([{"app": "Lorvix", "summary": "导入完成", "body": "已加入收件箱"}])"));
  EXPECT_GT(fs::file_size(shot), 1000u);
  // With the variable set to an existing directory, the dialog's picture is kept there, replacing
  // one from an earlier run.
  if (const char* keep = std::getenv("LORVIX_KEEP_SCREENSHOTS")) fs::copy_file(shot, fs::path(keep) / "dialog.png", fs::copy_options::overwrite_existing);
}

// The page ends the application through the shell's process command.
TEST_F(Bridge, ThePageEndsTheProcessWithItsCode) {
  // The second step gives the exit time to happen; a program that ignored it would go on to finish
  // its steps and write a report.
  const json steps = json::array({call("plugin:process|exit", "{code: 7}"), json{{"wait", 5000}}});
  // Launched without run(), which expects a complete report and exit code 0, neither of which
  // applies here.
  DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  EXPECT_EQ(launch.process().wait_for(budget::kWindowStart), 7) << launch.err();
  // A short wait is enough, since the process should have ended by now and can write nothing more.
  EXPECT_FALSE(launch.reported(100ms)) << "it ended before its last step";
}

}  // namespace
}  // namespace lorvix::desktop
