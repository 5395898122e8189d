// AppError: legacy text recovery, the neighbouring conversions, JSON form and
// one-line text.
#include "app/storage/error.hpp"

#include <gtest/gtest.h>

#include "app/ai/error.hpp"
#include "app/auth/email_error.hpp"
#include "app/auth/oauth_error.hpp"
#include "app/ocr/error.hpp"
#include "app/render/error.hpp"

namespace lorvix::error {
namespace {

using nlohmann::json;

// The rows pin the slug rule: upper-case "E-" prefixes go, even repeated ones ("E-E-X" gives "x"),
// the rest is lower-cased and hyphens become underscores. A lower-case "e-" is no prefix, so
// "e-cmd" gives "e_cmd". Several conversion tests below build their expected keys with this same
// function, so a wrong slug has to be caught here.
TEST(CodeSlug, Table) {
  struct Case { const char* code; const char* slug; };
  for (auto [code, slug] : {Case{"E-CMD-PARSE", "cmd_parse"}, Case{"E-EXT-AI-429", "ext_ai_429"},
                            Case{"E-CMD-OCR-AI_SPLIT", "cmd_ocr_ai_split"}, Case{"X-Y", "x_y"},
                            Case{"E-E-X", "x"}, Case{"", ""}, Case{"e-cmd", "e_cmd"}}) {
    EXPECT_EQ(code_slug(code), slug) << code;
  }
}

// Every recognised legacy code with a detail: kind, key and detail.
TEST(LegacyText, EveryKnownCode) {
  // A null key means that the message key is not compared; file events carry none, as the
  // FileEvents test shows.
  struct Case { const char* code; const char* kind; const char* key; };
  // The kind cannot be told from the prefix alone: E-FILE-LINT and E-PANIC-UNKNOWN come back as
  // commands, while the other E-FILE codes are file events.
  const Case cases[] = {
      {"E-FILE-CONFLICT", "fileEvent", nullptr}, {"E-FILE-DISKFULL", "fileEvent", nullptr},
      {"E-FILE-LOCKED", "fileEvent", nullptr}, {"E-FILE-RENAMED", "fileEvent", nullptr},
      {"E-FILE-INVALID-UTF8", "fileEvent", nullptr}, {"E-FILE-MISSINGID", "fileEvent", nullptr},
      {"E-FILE-WRITE", "fileEvent", nullptr},
      {"E-CMD-RENDER-SANDBOX-UNAVAILABLE", "command", "errors.cmd.renderSandboxUnavailable"},
      {"E-BG-RENDER", "backgroundTask", "errors.legacy.bg_render"},
      {"E-BG-INDEX", "backgroundTask", "errors.legacy.bg_index"},
      {"E-BG-SNAPSHOT", "backgroundTask", "errors.legacy.bg_snapshot"},
      {"E-CMD-IO", "command", "errors.legacy.cmd_io"},
      {"E-CMD-SYNC-INVALID-INPUT", "command", "errors.legacy.cmd_sync_invalid_input"},
      {"E-CMD-LOCK", "command", "errors.legacy.cmd_lock"},
      {"E-CMD-PARSE", "command", "errors.legacy.cmd_parse"},
      {"E-CMD-IMPORT", "command", "errors.legacy.cmd_import"},
      {"E-FILE-LINT", "command", "errors.legacy.file_lint"},
      {"E-CMD-IMPORT-PARSE", "command", "errors.legacy.cmd_import_parse"},
      {"E-CMD-IMPORT-AI_SPLIT", "command", "errors.legacy.cmd_import_ai_split"},
      {"E-CMD-IMPORT-LINT", "command", "errors.legacy.cmd_import_lint"},
      {"E-CMD-IMPORT-WORD_PARSE", "command", "errors.legacy.cmd_import_word_parse"},
      {"E-CMD-IMPORT-EXCEL_MAP", "command", "errors.legacy.cmd_import_excel_map"},
      {"E-CMD-IMPORT-WEB_FETCH", "command", "errors.legacy.cmd_import_web_fetch"},
      {"E-CMD-IMPORT-ASSET", "command", "errors.legacy.cmd_import_asset"},
      {"E-EXT-TIMEOUT", "command", "errors.legacy.ext_timeout"},
      {"E-EXT-QUOTA", "command", "errors.legacy.ext_quota"},
      {"E-EXT-401", "command", "errors.legacy.ext_401"},
      {"E-EXT-UPDATER", "command", "errors.legacy.ext_updater"},
      {"E-PANIC-UNKNOWN", "command", "errors.legacy.panic_unknown"},
      {"E-LIB-DIR-NOT-EMPTY", "command", "errors.legacy.lib_dir_not_empty"},
      {"E-LIB-MIGRATE-FAILED", "command", "errors.legacy.lib_migrate_failed"},
      {"E-LIB-MIGRATE-ROLLBACK-FAILED", "command", "errors.legacy.lib_migrate_rollback_failed"},
      {"E-PLUGIN-MANIFEST", "command", "errors.legacy.plugin_manifest"},
      {"E-PLUGIN-IO", "command", "errors.legacy.plugin_io"},
      {"E-PLUGIN-NOT-FOUND", "command", "errors.legacy.plugin_not_found"},
      {"E-PLUGIN-PERM-DENIED", "command", "errors.legacy.plugin_perm_denied"},
      {"E-PLUGIN-TIMEOUT", "command", "errors.legacy.plugin_timeout"},
      {"E-PLUGIN-TRAP", "command", "errors.legacy.plugin_trap"},
      {"E-PLUGIN-KV", "command", "errors.legacy.plugin_kv"},
      {"E-PLUGIN-NET", "command", "errors.legacy.plugin_net"},
  };
  // Ties the table to its size, so a row added or dropped by accident is noticed; a deliberate
  // change has to update the number.
  ASSERT_EQ(std::size(cases), 40u);
  for (const auto& c : cases) {
    // Each code is fed in as "<code>: 细节 ", with one space on either side of the detail, to show
    // which end is trimmed.
    json j = AppError::from(std::string(c.code) + ": 细节 ").to_json();
    EXPECT_EQ(j["kind"], c.kind) << c.code;
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["detail"], "细节 ") << "leading space trimmed, trailing kept";
    if (c.key) {
      EXPECT_EQ(j["messageKey"], c.key) << c.code;
    }
    if (std::string(c.kind) == "command") {
      // Indexing a missing key yields null as well, so this passes with or without the key;
      // CommandHasExactlyItsKeys is what requires it to be present.
      EXPECT_TRUE(j["context"].is_null());
    }
  }
}

TEST(LegacyText, FileEvents) {
  AppError e = AppError::from("E-FILE-LOCKED:   x");
  // Compares the whole object, so an extra key fails too. The path is empty because the legacy
  // text has no place for one, and all three spaces after the colon are gone from the detail.
  EXPECT_EQ(e.to_json(), (json{{"kind", "fileEvent"}, {"event", "locked"}, {"path", ""},
                               {"code", "E-FILE-LOCKED"}, {"severity", "error"}, {"detail", "x"}}));
  // The colon alone is enough for the code to be recognised; the detail is then empty. Without the
  // colon the text falls back to E-CMD-IO, as FallsBackToIo shows.
  EXPECT_EQ(AppError::from("E-FILE-LOCKED:").to_json()["detail"], "");
  // The event names are not derived from the code's letters: CONFLICT becomes "conflictedCopy" and
  // WRITE becomes "writeFailed".
  EXPECT_EQ(AppError::from("E-FILE-CONFLICT: a").to_json()["event"], "conflictedCopy");
  EXPECT_EQ(AppError::from("E-FILE-INVALID-UTF8: a").to_json()["event"], "invalidUtf8");
  EXPECT_EQ(AppError::from("E-FILE-WRITE: a").to_json()["event"], "writeFailed");
  // Unicode white space after the colon counts as leading white space too.
  EXPECT_EQ(AppError::from("E-FILE-WRITE:\u3000\t a b ").to_json()["detail"], "a b ");
}

TEST(LegacyText, BackgroundTask) {
  AppError e = AppError::from("E-BG-SNAPSHOT: 磁盘已满");
  auto* bg = e.as<BackgroundTask>();
  // as<> gives null when the error holds another variant; the ASSERT stops the test before the
  // pointer is used.
  ASSERT_NE(bg, nullptr);
  EXPECT_EQ(bg->task, "snapshot");
  // The text tells neither how often the task ran nor whether it may be retried, so recovery fills
  // in attempt 1 and not retryable.
  EXPECT_EQ(bg->attempt, 1u);
  EXPECT_FALSE(bg->retryable);
  EXPECT_EQ(bg->message_key, "errors.legacy.bg_snapshot");
  // The one-line form ends with the code; the detail 磁盘已满 does not appear in it.
  EXPECT_EQ(e.to_string(), "background snapshot failed (attempt 1): E-BG-SNAPSHOT");
}

// Texts that are not recognised keep the whole text as an E-CMD-IO detail.
TEST(LegacyText, FallsBackToIo) {
  // Near misses of both forms. A plain code must stand at the very start, in upper case, with the
  // colon right after it, so "E-CMD-IMPORTX: y" does not pass as E-CMD-IMPORT. In brackets,
  // lower-case letters, hyphens, an empty code or a missing "]" rule it out.
  for (const char* text : {"E-CMD-IO", "E-CMD-IO x", "E-CMD-IMPORTX: y", "[e_cmd_parse] x", "[] x",
                           "[E_CMD_PARSE x", "[E-CMD] x", "e-cmd-io: x", "", " E-CMD-IO: x"}) {
    json j = AppError::from(text).to_json();
    EXPECT_EQ(j["code"], "E-CMD-IO") << text;
    // The key is what tells a fallback from a recognised "E-CMD-IO: x": the code is the same, but
    // the recognised text gets "errors.legacy.cmd_io".
    EXPECT_EQ(j["messageKey"], "errors.cmd.io") << text;
    // Nothing is trimmed on this path; " E-CMD-IO: x" keeps its leading space.
    EXPECT_EQ(j["detail"], text);
  }
}

// E-CMD-IMPORT is also the beginning of E-CMD-IMPORT-PARSE, so a lookup by prefix alone could stop
// at the shorter code and leave "-PARSE: x" over.
TEST(LegacyText, LongerCodeWinsOverItsPrefix) {
  json j = AppError::from("E-CMD-IMPORT-PARSE: x").to_json();
  EXPECT_EQ(j["code"], "E-CMD-IMPORT-PARSE");
  // The shorter code must still be found when it stands alone; this call also passes a std::string
  // where most others pass a literal.
  EXPECT_EQ(AppError::from(std::string("E-CMD-IMPORT: y")).to_json()["code"], "E-CMD-IMPORT");
}

TEST(LegacyText, BracketedCode) {
  json j = AppError::from("[E_CMD_PARSE] x").to_json();
  // Underscores inside the brackets turn into hyphens, so E_CMD_PARSE comes back as E-CMD-PARSE,
  // and the key matches the one of the colon form.
  EXPECT_EQ(j["code"], "E-CMD-PARSE");
  EXPECT_EQ(j["messageKey"], "errors.legacy.cmd_parse");
  EXPECT_EQ(j["detail"], "x");
  // A code outside the legacy table is accepted in brackets, digits included: a fallback would
  // have kept "[A1]" as the detail.
  EXPECT_EQ(AppError::from("[A1]").to_json()["detail"], "");
  // No space is needed after the bracket, and the detail may start with any text.
  EXPECT_EQ(AppError::from("[E_CMD_PARSE]variant 值无效").to_json()["detail"], "variant 值无效");
}

TEST(AppErrorJson, CommandHasExactlyItsKeys) {
  json j = AppError::command("E-CMD-IO", "errors.cmd.io", "读不到").to_json();
  // Equality of whole objects catches a missing key as well as a surplus one; context has to be
  // there, as null, when the command has none.
  EXPECT_EQ(j, (json{{"kind", "command"}, {"code", "E-CMD-IO"}, {"messageKey", "errors.cmd.io"},
                     {"context", nullptr}, {"detail", "读不到"}}));
  // into() is called on an rvalue and, for text that can be written as JSON, gives the same value
  // as to_json().
  EXPECT_EQ(std::move(AppError::command("E-X", "k", "d")).into(), AppError::command("E-X", "k", "d").to_json());
}

TEST(AppErrorJson, EveryVariantAndItsLine) {
  // One row checks both outputs of an error: j is its JSON, line its to_string() text.
  struct Case { AppError e; json j; std::string line; };
  // A braced list of pairs that each begin with a string becomes a JSON object, which is how the
  // second member of each row is read.
  const Case cases[] = {
      {AppError{Lint{"V-META", "a.lrq", 3, "errors.lint.meta", Severity::Warning}},
       {{"kind", "lint"}, {"rule", "V-META"}, {"file", "a.lrq"}, {"line", 3},
        {"messageKey", "errors.lint.meta"}, {"severity", "warning"}},
       "lint V-META at a.lrq:3"},
      {AppError{BackgroundTask{"index", 2, "E-BG-INDEX", "k", true, "d"}},
       {{"kind", "backgroundTask"}, {"task", "index"}, {"attempt", 2}, {"code", "E-BG-INDEX"},
        {"messageKey", "k"}, {"retryable", true}, {"detail", "d"}},
       "background index failed (attempt 2): E-BG-INDEX"},
      {AppError::file_event(FileEventKind::CorruptLibrary, "/l", "E-LIB-CORRUPT", "坏了"),
       {{"kind", "fileEvent"}, {"event", "corruptLibrary"}, {"path", "/l"}, {"code", "E-LIB-CORRUPT"},
        {"severity", "error"}, {"detail", "坏了"}},
       "E-LIB-CORRUPT at /l: 坏了"},
      {AppError{External{Provider::Sync, 502, "E-EXT-SYNC", "k", true, "d"}},
       {{"kind", "external"}, {"provider", "sync"}, {"status", 502}, {"code", "E-EXT-SYNC"},
        {"messageKey", "k"}, {"retryable", true}, {"detail", "d"}},
       "E-EXT-SYNC: d"},
      {AppError{Panic{"boom", std::nullopt, "bt"}},
       {{"kind", "panic"}, {"message", "boom"}, {"location", nullptr}, {"backtrace", "bt"}},
       "panic: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_json(), c.j);
    // The lines hold less than the JSON: a panic shows only its message, not the backtrace, and an
    // external error leaves out provider and status. Lint joins file and line, so "a.lrq" and 3
    // give "a.lrq:3".
    EXPECT_EQ(c.e.to_string(), c.line);
  }
  // The command variant is missing from the table above, so its line is checked here.
  EXPECT_EQ(AppError::command("E-CMD-IO", "k", "x").to_string(), "E-CMD-IO: x");
}

TEST(AppErrorJson, UnwritableTextFallsBackToWriterMessage) {
  // The byte 0xff never occurs in valid UTF-8, so the JSON writer rejects the detail. The space
  // after \xff matters to the literal as well: a following "b" would be read as one more hex
  // digit.
  json j = std::move(AppError::command("E-CMD-IO", "errors.cmd.io", "bad \xff byte")).into();
  // The result is a bare string instead of the usual object; the ASSERT guards the
  // get<std::string>() below, which throws for any other type.
  ASSERT_TRUE(j.is_string());
  // Looks only for "UTF-8", so the rest of the writer's wording may change without breaking the
  // test.
  EXPECT_NE(j.get<std::string>().find("UTF-8"), std::string::npos);
}

TEST(Conversions, Ocr) {
  using ocr::error::OcrError;
  using K = OcrError::Kind;
  // detail is what goes into the OCR error and text is what must come out as the JSON detail, with
  // the kind's own wording around it.
  struct Case { K kind; const char* detail; const char* code; const char* text; bool retry; };
  // Only Timeout and Failed are retryable. An empty detail leaves the fixed wording as it is, so
  // Provider ends in its colon, while Unimplemented puts the engine's name in the middle.
  const Case cases[] = {
      {K::Provider, "", "E-CMD-OCR-PROVIDER", "OCR provider 错误：", false},
      {K::Timeout, "", "E-CMD-OCR-TIMEOUT", "OCR 调用超时，请重试或切换引擎", true},
      {K::Failed, "x", "E-CMD-OCR-FAILED", "OCR 识别失败：x", true},
      {K::AiSplit, "x", "E-CMD-OCR-AI_SPLIT", "AI 拆区块失败：x", false},
      {K::Lint, "x", "E-CMD-OCR-LINT", "入库前 lint 未通过：x", false},
      {K::Dup, "", "E-CMD-OCR-DUP", "题目已存在（hash 命中）", false},
      {K::LowQuality, "", "E-CMD-OCR-LOW_QUALITY", "识别置信度过低（< 0.7），请仔细校对", false},
      {K::Unimplemented, "X", "E-CMD-OCR-UNIMPLEMENTED", "OCR 引擎 `X` 尚未实装", false},
      {K::Unknown, "x", "E-CMD-OCR-UNKNOWN", "OCR 未知错误：x", false},
  };
  for (const auto& c : cases) {
    json j = AppError::from(OcrError::of(c.kind, c.detail)).to_json();
    // The status is null for every kind, since these errors carry no HTTP status.
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "ocr"}, {"status", nullptr}, {"code", c.code},
                       {"messageKey", "errors.ocr." + code_slug(c.code)}, {"retryable", c.retry},
                       {"detail", c.text}}));
  }
  // The loop takes its keys from code_slug, so it would agree with a wrong slug; this one key is
  // written out in full.
  EXPECT_EQ(AppError::from(OcrError::of(K::Timeout)).to_json()["messageKey"], "errors.ocr.cmd_ocr_timeout");
  EXPECT_EQ(OcrError::of(K::AiSplit, "x").to_string(), "E-CMD-OCR-AI_SPLIT: AI 拆区块失败：x");
}

TEST(Conversions, Ai) {
  using ai::error::AiError;
  using K = AiError::Kind;
  // text is what goes into the AI error, shown what must come out as the JSON detail.
  struct Case { K kind; const char* text; const char* code; const char* shown; bool retry; };
  // The rows differ in what they do with the text: EndpointChanged shows it alone, Unknown and
  // Network put a prefix before it, and EmptyResponse given no text shows an empty detail.
  const Case cases[] = {
      {K::Unauthorized, "", "E-EXT-AI-401", "API key 无效，请重新填写", false},
      {K::RateLimited, "", "E-EXT-AI-429", "provider 速率限制，请稍后重试", true},
      {K::ServerError, "", "E-EXT-AI-500", "provider 服务异常，请稍后重试或换 provider", true},
      {K::Timeout, "", "E-EXT-AI-TIMEOUT", "调用超时，请检查网络或重试", true},
      {K::QuotaExhausted, "", "E-EXT-AI-QUOTA", "provider 额度不足，请检查 API 账户余额或切换到 Ollama 本地", false},
      {K::ContentFiltered, "", "E-EXT-AI-CONTENT_FILTER", "provider 拒绝处理此内容，建议换 provider", false},
      {K::EmptyResponse, "", "E-EXT-AI-EMPTY_RESPONSE", "", false},
      {K::OutputTruncated, "", "E-EXT-AI-OUTPUT_TRUNCATED",
       "模型输出已达到本次上限，内容不完整；请缩小导入窗口或提高受控输出预算后重试", false},
      {K::Network, "", "E-EXT-AI-NETWORK", "网络异常：", true},
      {K::Disabled, "", "E-EXT-AI-DISABLED", "AI 已在设置中关闭", false},
      {K::Unimplemented, "", "E-EXT-AI-UNIMPLEMENTED", "该 provider 尚未接入，请等待后续版本", false},
      {K::EndpointChanged, "端点变了", "E-EXT-AI-ENDPOINT_CHANGED", "端点变了", false},
      {K::Unknown, "HTTP 404", "E-EXT-AI-UNKNOWN", "未知错误：HTTP 404", false},
  };
  for (const auto& c : cases) {
    json j = AppError::from(AiError::of(c.kind, c.text)).to_json();
    // Even the codes that end in 401, 429 or 500 leave the status null; the number lives only in
    // the code.
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "ai"}, {"status", nullptr}, {"code", c.code},
                       {"messageKey", "errors.ai." + code_slug(c.code)}, {"retryable", c.retry},
                       {"detail", c.shown}}));
  }
  // Written out in full to show that the underscore of CONTENT_FILTER survives next to the hyphens
  // that became underscores.
  EXPECT_EQ(AppError::from(AiError::of(K::ContentFiltered)).to_json()["messageKey"],
            "errors.ai.ext_ai_content_filter");
}

TEST(Conversions, Logto) {
  using oauth::LogtoError;
  using K = LogtoError::Kind;
  struct Case { K kind; const char* code; const char* shown; bool retry; };
  const Case cases[] = {
      {K::Unauthorized, "E-EXT-LOGTO-401", "登录凭证无效或已过期，请重新登录", false},
      {K::Network, "E-EXT-LOGTO-NETWORK", "网络异常：d", true},
      {K::Timeout, "E-EXT-LOGTO-TIMEOUT", "登录请求超时，请检查网络后重试", true},
      {K::Server, "E-EXT-LOGTO-500", "登录服务异常，请稍后重试", true},
      {K::State, "E-EXT-LOGTO-STATE", "登录回调校验失败，请重新发起登录", false},
      {K::Cancelled, "E-EXT-LOGTO-CANCELLED", "已取消登录", false},
      {K::Callback, "E-EXT-LOGTO-CALLBACK", "登录回调数据异常：d", false},
      {K::Parse, "E-EXT-LOGTO-PARSE", "登录数据解析失败：d", false},
      {K::Signature, "E-EXT-LOGTO-SIG", "登录凭证签名/发行方校验失败：d", false},
      {K::Jwks, "E-EXT-LOGTO-JWKS", "登录凭证信任链暂不可用：d", true},
      {K::Unknown, "E-EXT-LOGTO-UNKNOWN", "未知登录错误：d", false},
  };
  for (const auto& c : cases) {
    // The expected text itself says whether the kind takes a detail. Network shows "网络异常：d", so it
    // is built with "d"; Cancelled has no such ending and is built with an empty string.
    bool has_detail = std::string(c.shown).ends_with("：d");
    json j = AppError::from(LogtoError::of(c.kind, has_detail ? "d" : "")).to_json();
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "logto"}, {"status", nullptr}, {"code", c.code},
                       {"messageKey", "errors.logto." + code_slug(c.code)}, {"retryable", c.retry},
                       {"detail", c.shown}}));
  }
  // This family puts the code in brackets, unlike the "code: text" line of the OCR errors.
  EXPECT_EQ(LogtoError::of(K::Cancelled).to_string(), "[E-EXT-LOGTO-CANCELLED] 已取消登录");
}

TEST(Conversions, Email) {
  using email::error::EmailError;
  using K = EmailError::Kind;
  // status is a json value, so that a row can hold either null or a number.
  struct Case { EmailError e; const char* code; const char* key; bool retry; json status; const char* detail; };
  // Only errors made by api() have a status, and it decides the retry: 503 and 500 are retryable,
  // 422 is not. An empty body still leaves "(HTTP 500): " with its trailing space. The keys are
  // spelled out because they are camel-case names, not slugs of the code.
  const Case cases[] = {
      {EmailError::of(K::NotConfigured), "E-EXT-RESEND-NOT-CONFIGURED", "errors.external.resendNotConfigured",
       false, nullptr, "Resend API key not configured"},
      {EmailError::of(K::Http, "reset"), "E-EXT-RESEND-HTTP", "errors.external.resendHttpError", true, nullptr,
       "HTTP error: reset"},
      {EmailError::api(503, "busy"), "E-EXT-RESEND-API", "errors.external.resendApiError", true, 503,
       "Resend API error (HTTP 503): busy"},
      {EmailError::api(422, "bad"), "E-EXT-RESEND-API", "errors.external.resendApiError", false, 422,
       "Resend API error (HTTP 422): bad"},
      {EmailError::api(500, ""), "E-EXT-RESEND-API", "errors.external.resendApiError", true, 500,
       "Resend API error (HTTP 500): "},
      {EmailError::of(K::Serialization, "eof"), "E-EXT-RESEND-SERDE", "errors.external.resendSerdeError", false,
       nullptr, "Serialization error: eof"},
      {EmailError::of(K::Keychain, "locked"), "E-EXT-RESEND-KEYRING", "errors.external.resendKeyringError",
       false, nullptr, "Keyring error: locked"},
  };
  for (const auto& c : cases) {
    json j = AppError::from(c.e).to_json();
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "resend"}, {"status", c.status}, {"code", c.code},
                       {"messageKey", c.key}, {"retryable", c.retry}, {"detail", c.detail}}));
  }
}

TEST(Conversions, Render) {
  using render::RichRenderError;
  // A plain message goes through the legacy recovery, so the known code at its front is split off
  // and sets the key, and only 无沙箱 stays as the detail.
  json plain = AppError::from(RichRenderError{RichRenderError::Message{"E-CMD-RENDER-SANDBOX-UNAVAILABLE: 无沙箱"}})
                   .to_json();
  EXPECT_EQ(plain["messageKey"], "errors.cmd.renderSandboxUnavailable");
  EXPECT_EQ(plain["detail"], "无沙箱");

  // The compiler's findings do not go into the detail; they travel as context.diagnostics, in
  // their order, each with its line and message. A line of 0 is passed on unchanged.
  json compile = AppError::from(RichRenderError{RichRenderError::Compile{
                                    "编译失败", {{"未定义的命令", 3}, {"缺少 }", 0}}}})
                     .to_json();
  EXPECT_EQ(compile, (json{{"kind", "command"}, {"code", "E-CMD-RENDER-FAILED"},
                           {"messageKey", "errors.cmd.renderFailed"}, {"detail", "编译失败"},
                           {"context", {{"diagnostics", json::array({{{"line", 3}, {"message", "未定义的命令"}},
                                                                      {{"line", 0}, {"message", "缺少 }"}}})}}}}));

  // Shares its code with a compile failure but brings no diagnostics, so the context is null. The
  // reason 不支持 \foo is set into a fixed sentence, and the second field, "unsupported_macro", does
  // not show in the detail.
  json unsupported =
      AppError::from(RichRenderError{RichRenderError::TypstUnsupported{"不支持 \\foo", "unsupported_macro"}})
          .to_json();
  EXPECT_EQ(unsupported["code"], "E-CMD-RENDER-FAILED");
  EXPECT_TRUE(unsupported["context"].is_null());
  EXPECT_EQ(unsupported["detail"], "Typst 引擎暂不支持该片段（不支持 \\foo），应回退 XeLaTeX 渲染");
}

}  // namespace
}  // namespace lorvix::error
