// The desktop configuration against the web fake: the request (one URL
// whatever the base ends with, the client header, no credentials), the
// strict reading of the envelope and its records, statuses, the time-out and
// no network as fetch errors of their own kinds, the version-floor warning,
// and the command's result form.
#include "app/auth/admin_config.hpp"

#include <gtest/gtest.h>

#include "app/auth/cloud_api.hpp"
#include "app/auth/testing/cloud_fakes.hpp"
#include "app/auth/testing/command_calls.hpp"
#include "app/logging/sink.hpp"

namespace lorvix::admin_config {
namespace {

using auth::testing::Canned;
using auth::testing::ScopedEnv;
using auth::testing::WebFake;
using nlohmann::json;

// The result when the body gives no data. It is compared as text, so the key order and the written
// nulls are part of what is checked.
constexpr std::string_view kDefault =
    R"({"questionTypes":[],"presetSubjects":[],"syncProtocolVersion":null,"minSupportedVersion":null})";

// Serves one body through the web fake, runs the command against it and returns the outcome as a
// single text, so that a test compares answers and errors the same way.
class DesktopConfig : public ::testing::Test {
 protected:
  // The version is set with its build suffix, so the client header and the floor comparison have
  // to work from "0.7.0" alone.
  void SetUp() override { cloud_api::set_app_version("0.7.0-594"); }
  // The configuration as the interface gets it, or the error's detail
  // (whose code is `code`).
  std::string fetched(std::string body, std::string_view code = "E-CMD-IO") {
    // The body must be in place before the call, since the command fetches anew each time.
    web.set_config(std::move(body));
    auto [got, detail] = calls.err("admin_config_fetch");
    // With an answer, `detail` holds the answer's text and `code` is not looked at. The caller
    // tells success from failure by comparing the returned text.
    if (got == "answered") return detail;
    // A wrong code is recorded but does not end the test, and the detail still goes back for
    // comparison.
    EXPECT_EQ(got, code) << detail;
    return detail;
  }
  // Keeps the messages of level "warn" in the order they were logged. Other levels are left out,
  // so a test can compare the whole list.
  static std::vector<std::string> warnings(const logging::sink::ScopedCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
      if (e.level == "warn") out.push_back(e.msg);
    return out;
  }

  WebFake web;
  auth::testing::CommandCalls calls;
};

TEST_F(DesktopConfig, FetchesThePublishedConfigurationWithTheClientHeader) {
  // nlohmann::json sorts its keys, so the body sent has level before name. The order name, level,
  // sortOrder in the expected text comes from the writer and not from the input. The second
  // records leave out their optional keys, which come back as null.
  EXPECT_EQ(fetched(json{{"data",
                          {{"questionTypes", {{{"sortOrder", 2}, {"name", "单选题"}, {"level", 1}}, {{"name", "解答题"}}}},
                           {"presetSubjects", {{{"title", "数学"}, {"category", "理科"}}, {{"title", "语文"}}}},
                           {"syncProtocolVersion", 3},
                           {"minSupportedVersion", "0.6.0"}}}}
                        .dump()),
            R"({"questionTypes":[{"name":"单选题","level":1,"sortOrder":2},{"name":"解答题","level":null,"sortOrder":null}],)"
            R"("presetSubjects":[{"title":"数学","category":"理科"},{"title":"语文","category":null}],)"
            R"("syncProtocolVersion":3,"minSupportedVersion":"0.6.0"})");
  const auto sent = web.requests();
  // Stops the test here when the count is wrong, because sent[0] below needs an element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/api/desktop-config");  // the base ends in "/"
  // The suffix "-594" is cut from the version.
  EXPECT_EQ(sent[0].header("X-Lorvix-Client"), "desktop/0.7.0");
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(DesktopConfig, TheUrlHasOneSlashWhateverTheBaseEndsWith) {
  for (const char* base : {"https://w.test", "https://w.test/", "https://w.test//"}) {
    ScopedEnv env("LORVIX_WEB_BASE", base);
    EXPECT_EQ(config_url(), "https://w.test/api/desktop-config") << base;
  }
  {
    ScopedEnv env("LORVIX_WEB_BASE", "x");
    ::unsetenv("LORVIX_WEB_BASE");
    EXPECT_EQ(config_url(), std::string(cloud_api::kWebOrigin) + "/api/desktop-config");
    ::setenv("LORVIX_WEB_BASE", "\xff", 1);  // not UTF-8
    // The byte 0xFF cannot occur in UTF-8, so the value is treated as if the variable were not
    // set.
    EXPECT_EQ(config_url(), std::string(cloud_api::kWebOrigin) + "/api/desktop-config");
  }
  // Set but empty differs from unset: the empty base is used as it stands, which leaves a URL
  // without scheme or host.
  ScopedEnv empty("LORVIX_WEB_BASE", "");
  EXPECT_EQ(config_url(), "/api/desktop-config");
  // Such a URL fails before any body could be read, and it counts as a network error.
  EXPECT_TRUE(fetched("{}", "E-CMD-ADMIN-CONFIG-NETWORK").starts_with("拉取桌面端配置失败：invalid URL"));
}

TEST_F(DesktopConfig, ReadsTheEnvelopeStrictly) {
  struct Case {
    std::string body;
    // Matched as a prefix, so an error case can leave out the position that follows its message.
    std::string want;  // the result, or the start of the error
  };
  const std::string bad = "解析桌面端配置失败：";
  // Unknown keys are skipped at every level, while a known key given twice is refused. Null passes
  // for an optional field but not for a list, a name or data itself. For the protocol version
  // 4294967295 (2^32 - 1) is the last value that fits and 4294967296 the first that does not. The
  // 200 brackets sit under the unknown key "x", so a skipped value still counts towards the
  // nesting limit.
  const Case cases[] = {
      {"{}", std::string(kDefault)},
      {R"( {"data":{}} )", std::string(kDefault)},
      {R"({"x":[1],"data":{"y":{"z":1},"questionTypes":[{"name":"a","w":0}],"presetSubjects":[{"title":"t","v":1}]}})",
       R"({"questionTypes":[{"name":"a","level":null,"sortOrder":null}],"presetSubjects":[{"title":"t","category":null}],"syncProtocolVersion":null,"minSupportedVersion":null})"},
      {R"({"data":{"syncProtocolVersion":null,"minSupportedVersion":null,"questionTypes":[{"name":"a","level":null,"sortOrder":-9}]}})",
       R"({"questionTypes":[{"name":"a","level":null,"sortOrder":-9}],"presetSubjects":[],"syncProtocolVersion":null,"minSupportedVersion":null})"},
      {R"({"data":{"syncProtocolVersion":4294967295}})",
       R"({"questionTypes":[],"presetSubjects":[],"syncProtocolVersion":4294967295,"minSupportedVersion":null})"},
      {R"({"data":null})", bad + "invalid type: null, expected struct AdminConfig"},
      {R"({"data":{"questionTypes":null}})", bad + "invalid type: null, expected a sequence"},
      {R"({"data":{"presetSubjects":{}}})", bad + "invalid type: map, expected a sequence"},
      {R"({"data":{"questionTypes":[{"level":1}]}})", bad + "missing field `name`"},
      {R"({"data":{"questionTypes":[{"name":null}]}})", bad + "invalid type: null, expected a string"},
      {R"({"data":{"presetSubjects":[{"category":"c"}]}})", bad + "missing field `title`"},
      {R"({"data":{"syncProtocolVersion":1,"syncProtocolVersion":2}})", bad + "duplicate field `syncProtocolVersion`"},
      {R"({"data":{},"data":{}})", bad + "duplicate field `data`"},
      {R"({"data":{}} x)", bad + "trailing characters"},
      {R"({"data":{"syncProtocolVersion":-1}})", bad + "invalid value: integer `-1`, expected u32"},
      {R"({"data":{"syncProtocolVersion":4294967296}})", bad + "invalid value: integer `4294967296`, expected u32"},
      {R"({"data":{"syncProtocolVersion":1.5}})", bad + "invalid type: floating point `1.5`, expected u32"},
      {R"({"data":{"questionTypes":[{"name":"a","level":"1"}]}})", bad + "invalid type: string \"1\", expected i64"},
      {"", bad + "EOF while parsing a value"},
      {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}", bad + "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    const std::string got = fetched(c.body);
    EXPECT_TRUE(got.starts_with(c.want)) << c.body.substr(0, 80) << "\n  got  " << got.substr(0, 200);
    // Reading errors also tell the position in the body.
    if (c.want.starts_with(bad)) {
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }
  // Past the cap the body is not read on.
  const std::string got = fetched(R"({"data":{"minSupportedVersion":")" + std::string(10 * 1024 * 1024, '9') + "\"}}");
  // Read whole, this body would be valid JSON with a string where one is expected. The reading
  // error therefore comes from the text being cut off inside the string.
  EXPECT_TRUE(got.starts_with(bad)) << got;
}

TEST_F(DesktopConfig, StatusesAndTheTimeLimitAreFetchErrors) {
  for (int status : {404, 500, 400}) {
    // The body under the error status would read as a valid configuration, so the failure comes
    // from the status alone.
    web.fail_next("/api/desktop-config", Canned::json(status, json{{"data", json::object()}}.dump()));
    // A new capture for each status, so the comparison below sees this round's warning and no
    // earlier one.
    logging::sink::ScopedCapture logs;
    const std::string got = fetched("{}");
    EXPECT_TRUE(got.starts_with("拉取桌面端配置失败：")) << got;
    // Comparing the whole list also proves that there is just one warning, and that it carries the
    // same words as the error.
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"[admin-config] 启动配置拉取失败：" + got + "，回落本地缓存/内置默认值"});
  }
  // An answer that would come after the 5 s limit: the fetch has given up
  // by then, and says it ran out of time.
  web.fail_next("/api/desktop-config", Canned::slow(std::chrono::milliseconds(8000)));
  // The answer is due after 8 s and the limit is 5 s, so this step takes about 5 s and ends with
  // the time-out's own code.
  const std::string late = fetched("{}", "E-CMD-ADMIN-CONFIG-TIMEOUT");
  EXPECT_TRUE(late.starts_with("拉取桌面端配置失败：")) << late;
  // No service where the base points (a port nothing listens on): no network.
  ScopedEnv closed("LORVIX_WEB_BASE", "http://127.0.0.1:1");
  const std::string refused = fetched("{}", "E-CMD-ADMIN-CONFIG-NETWORK");
  EXPECT_TRUE(refused.starts_with("拉取桌面端配置失败：")) << refused;
  // The base still points at the closed port, so this second call fails the same way and shows the
  // error's other fields.
  const json e = calls.rejection("admin_config_fetch");
  EXPECT_EQ(e["kind"], "command");
  EXPECT_EQ(e["messageKey"], "errors.adminConfig.network");
}

TEST_F(DesktopConfig, AClientBelowTheFloorIsOnlyLogged) {
  struct Case {
    std::string floor;
    bool warned;
  };
  // The client is 0.7.0 (of "0.7.0-594").
  const Case cases[] = {{"0.7.0", false}, {"0.7.1", true}, {"1.0.0", true},  {"0.6.9", false},
                        {"1.0", false},   {"0.08.0", false}, {"0.8.0-rc1", false}, {" 0.8.0 ", true}};
  for (const Case& c : cases) {
    logging::sink::ScopedCapture logs;
    const std::string got = fetched(json{{"data", {{"minSupportedVersion", c.floor}}}}.dump());
    // The floor is the last key written, so the end of the text suffices. It comes back unchanged,
    // with the spaces of " 0.8.0 " kept.
    EXPECT_TRUE(got.ends_with(R"("minSupportedVersion":)" + json(c.floor).dump() + "}")) << got;
    const std::vector<std::string> want =
        c.warned ? std::vector<std::string>{"[admin-config] 本机客户端版本低于服务端同步下限 " + c.floor + "，云端同步将返回 426"}
                 : std::vector<std::string>{};
    // For a silent case the expected list is empty, so any other warning would fail it too.
    EXPECT_EQ(warnings(logs), want) << c.floor;
  }
}

}  // namespace
}  // namespace lorvix::admin_config
