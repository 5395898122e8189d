// The bridge without a window: the messages a page sends, who may call what,
// the reply envelopes and the event batches; and the event hub.
#include "app/shell/bridge.hpp"

#include <gtest/gtest.h>

#include "app/shell/events.hpp"

namespace lorvix::shell::bridge {
namespace {

using nlohmann::json;

// Covers the three payload forms (arguments, bytes, neither) and then one message for each way a
// call can be malformed.
TEST(BridgeMessage, ParsesCallsAndRefusesTheRest) {
  auto call = parse_message(R"({"key":"k1","cmd":"inbox_list","args":{"libPath":"/x"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->key, "k1");
  EXPECT_EQ(call->command, "inbox_list");
  EXPECT_EQ(std::get<json>(call->payload), (json{{"libPath", "/x"}}));

  // The base64 text "AAEC/w==" stands for the four bytes 0, 1, 2 and 255; the last one shows that
  // values above 127 survive the way through char.
  auto bytes = parse_message(R"({"key":"k","cmd":"plugin:clipboard-manager|write_image","bytes":"AAEC/w=="})");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::get<commands::RawBytes>(bytes->payload).data, (std::vector<std::uint8_t>{0, 1, 2, 255}));

  // Without "args" the payload is an empty object, not null.
  auto bare = parse_message(R"({"key":"k","cmd":"event_nonce"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<json>(bare->payload), json::object());

  // In order: empty text, an array, no JSON, no key, a key that is a number, no command, bytes
  // that are not base64, and bytes that are not a string.
  for (const char* bad : {"", "[]", "not json", R"({"cmd":"x"})", R"({"key":1,"cmd":"x"})", R"({"key":"k"})",
                          R"({"key":"k","cmd":"x","bytes":"***"})", R"({"key":"k","cmd":"x","bytes":5})"}) {
    auto refused = parse_message(bad);
    EXPECT_FALSE(refused) << bad;
  }
  // A page that nests its arguments without end is refused, not copied.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // The brackets balance, so the text is well-formed JSON and only the parser's bound can refuse
  // it.
  EXPECT_FALSE(parse_message(R"({"key":"k","cmd":"x","args":)" + deep + "}"));
}

// Uses the application's real permission catalogue and capabilities, so a change to the grants can
// change the expected results below.
TEST(BridgeRoute, ApplicationCommandsOnlyFromTheMainWindowsOwnPages) {
  auto access = config::resolve_access(config::shell_permission_catalogue(), config::application_capabilities());
  using K = Route::Kind;
  struct Case {
    const char* command;
    const char* window;
    const char* url;
    K kind;
  };
  const Case cases[] = {
      {"event_nonce", "main", "lorvix-app://localhost/index.html", K::Application},
      {"no_such_command", "main", "lorvix-app://localhost/index.html", K::Application},  // the dispatcher says not found
      {"event_nonce", "main", "plugin-panel://localhost/p/index.html", K::Refused},
      {"event_nonce", "main", "import-web://localhost/d/index.html", K::Refused},
      {"event_nonce", "main", "asset://localhost/%2Ftmp%2Fa.html", K::Refused},
      {"event_nonce", "main", "https://example.com/", K::Refused},
      {"event_nonce", "main", "lorvix-app://evil/index.html", K::Refused},
      {"event_nonce", "import-web-01J", "import-web://localhost/d/index.html", K::Refused},
      {"plugin:event|emit", "import-web-01J", "import-web://localhost/d/index.html", K::Shell},
      {"plugin:event|listen", "import-web-01J", "import-web://localhost/d/index.html", K::Refused},
      {"plugin:dialog|open", "import-web-01J", "import-web://localhost/d/index.html", K::Refused},
      {"plugin:window|title", "main", "lorvix-app://localhost/index.html", K::Shell},
      {"plugin:window|title", "main", "plugin-panel://localhost/p/", K::Shell},  // local content
      {"plugin:window|title", "main", "https://example.com/", K::Refused},
      {"plugin:window|set_title", "main", "lorvix-app://localhost/index.html", K::Refused},
      {"plugin:opener|open_url", "main", "lorvix-app://localhost/index.html", K::Shell},
      {"plugin:clipboard-manager|read_text", "main", "lorvix-app://localhost/index.html", K::Refused},
  };
  for (const auto& c : cases) {
    // The origin is derived from the address, as for a real page, so the table tests origin_of and
    // route together.
    const Caller caller{c.window, origin_of(c.url), c.url};
    const Route r = route(*access, c.command, caller);
    EXPECT_EQ(r.kind, c.kind) << c.command << " from " << c.window << " at " << c.url;
    // A Shell route must carry its grant, since the scope of the command is read from it.
    if (r.kind == K::Shell) {
      EXPECT_NE(r.grant, nullptr);
    }
    // The refusal has to name the window, so that the page's error shows which one lacked the
    // right.
    if (r.kind == K::Refused) {
      EXPECT_NE(r.refusal.find(c.window), std::string::npos) << r.refusal;
    }
  }
  // An empty address is enough here, because the origin is given directly as App and the grant is
  // matched as local.
  const Route opener = route(*access, "plugin:opener|open_url", Caller{"main", Origin::App, ""});
  ASSERT_TRUE(opener.grant && opener.grant->scope_id);
  EXPECT_EQ(*opener.grant->scope_id, 1u);
}

TEST(BridgeReply, EnvelopesKeepOrderAndBytesGoByTheirSize) {
  // "zeta" is set before "alpha" and must come out first: a Reply keeps the order of insertion,
  // where a plain nlohmann::json object would sort its keys.
  commands::Reply ordered = commands::Reply::object();
  ordered["zeta"] = 1;
  ordered["alpha"] = "\xe9\xa2\x98";
  EXPECT_EQ(encode_reply(ordered).text, R"({"ok":{"zeta":1,"alpha":"题"}})");

  const AppError e = AppError::command("E-CMD-IO", "errors.cmd.io", "读失败");
  // Compared as parsed JSON, so the order of the error's members does not matter.
  EXPECT_EQ(json::parse(encode_reply(fail(commands::Failure{e})).text), (json{{"err", e.to_json()}}));
  // A failure that is only text becomes a JSON string under "err".
  EXPECT_EQ(encode_reply(fail(commands::Failure{std::string("Command x not found")})).text,
            R"({"err":"Command x not found"})");

  auto small = encode_reply(commands::Reply::binary({0, 1, 2, 255}));
  EXPECT_EQ(small.text, R"({"bytes":"AAEC/w=="})");
  EXPECT_FALSE(small.bytes);

  // One byte above the limit is the smallest reply that leaves the envelope: the text is empty and
  // all 65537 bytes are handed over.
  auto large = encode_reply(commands::Reply::binary(std::vector<std::uint8_t>(kLargeReply + 1, 7)));
  EXPECT_TRUE(large.text.empty());
  ASSERT_TRUE(large.bytes);
  EXPECT_EQ(large.bytes->size(), kLargeReply + 1);
  EXPECT_EQ(fetch_envelope("ab12"), R"({"fetch":"ab12"})");
}

// The key holds a quote, and one payload holds a closing script tag, an escaped line separator and
// a quote. None of them may end the string it stands in.
TEST(BridgeEvents, OneScriptCarriesTheBatchAsData) {
  const std::vector<PageEvent> batch = {
      {"library://scan-result", R"({"status":"success","__nonce":"n"})", std::nullopt},
      {"import-web-result", R"({"text":"</script>\u2028\"x"})", std::string("import-web-01J")},
  };
  const std::string script = delivery_script("k\"ey", batch);
  const std::string prefix = R"(window.__LORVIX_DELIVER__("k\"ey",)";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");"));
  // Cuts off the prefix and the closing ");", two characters, which leaves the array of events.
  // That it parses as JSON shows that the batch is pure data.
  const json parsed = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["event"], "library://scan-result");
  // An event from the backend has no source, and the page sees null, not a missing member.
  EXPECT_TRUE(parsed[0]["source"].is_null());
  EXPECT_EQ(parsed[1]["source"], "import-web-01J");
  EXPECT_EQ(parsed[1]["payload"]["text"], "</script>\u2028\"x");
}

// Goes through the hub's three parts in turn: the listeners of pages, the queue of deliveries and
// the listeners inside the application.
TEST(EventHub, ListenersPerWindowAndTheQueue) {
  EventHub hub;
  hub.listen("main", "a", 1);
  hub.listen("main", "a", 2);
  hub.listen("other", "b", 3);
  EXPECT_TRUE(hub.listens("main", "a"));
  EXPECT_FALSE(hub.listens("main", "b"));
  // "main" listens twice to "a" but is named once, because windows are listed and not listener
  // ids.
  EXPECT_EQ(hub.listeners_of("a"), std::vector<std::string>{"main"});
  hub.unlisten("main", "a", 1);
  EXPECT_TRUE(hub.listens("main", "a")) << "one listener is left";
  hub.unlisten("main", "a", 2);
  EXPECT_FALSE(hub.listens("main", "a"));
  hub.forget("other");
  EXPECT_TRUE(hub.listeners_of("b").empty());

  // True tells the caller to schedule a flush; the second delivery joins the one already due.
  EXPECT_TRUE(hub.queue({"main", {"a", "1", std::nullopt}}));
  EXPECT_FALSE(hub.queue({"main", {"a", "2", std::nullopt}})) << "a flush is already due";
  auto taken = hub.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].event.payload_json, "2");
  EXPECT_TRUE(hub.queue({"main", {"a", "3", std::nullopt}})) << "empty again after take";

  std::vector<std::string> heard;
  // The handler captures this variable by reference, since the id is known only after listen_any
  // has returned.
  std::uint64_t once = 0;
  once = hub.listen_any("r", [&](const std::string& e, const json& p, const std::string& source) {
    heard.push_back(e + " " + p.dump() + " " + source);
    // Removes itself while notify_app is still running, which would deadlock if the hub held its
    // mutex during the call.
    hub.unlisten_any(once);
  });
  hub.listen_any("other", [&](const std::string&, const json&, const std::string&) { heard.push_back("wrong"); });
  hub.notify_app("r", json{{"x", 1}}, "import-web-1");
  // The handler left during the first notification, so this one reaches nobody and "heard" keeps a
  // single entry.
  hub.notify_app("r", json{{"x", 2}}, "import-web-1");
  EXPECT_EQ(heard, std::vector<std::string>{R"(r {"x":1} import-web-1)"});
}

}  // namespace
}  // namespace lorvix::shell::bridge
