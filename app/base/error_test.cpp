// AppError: legacy text recovery, the named constructors, JSON form and
// one-line text.
#include "app/base/error.hpp"

#include <gtest/gtest.h>


namespace lorvix::error {
namespace {

using nlohmann::json;

// Checks the error conversions from both ends: texts go in through AppError::from or
// CodedError::of_text, and built errors come out as JSON, one-line text or a converted AppError.
// Many tests run a table through a loop and stream the input into the failure message, so a
// failing row can be told from the others. Whole JSON objects are compared where the exact set of
// keys matters, single fields elsewhere. The tests share no fixture or state and can run in any
// order.
TEST(CodeSlug, Table) {
  struct Case { const char* code; const char* slug; };
  // The rows cover an underscore already in the code, a repeated "E-" prefix, an empty code, and a
  // lower-case "e-" that is not taken as a prefix.
  for (auto [code, slug] : {Case{"E-CMD-PARSE", "cmd_parse"}, Case{"E-EXT-AI-429", "ext_ai_429"},
                            Case{"E-CMD-OCR-AI_SPLIT", "cmd_ocr_ai_split"}, Case{"X-Y", "x_y"},
                            Case{"E-E-X", "x"}, Case{"", ""}, Case{"e-cmd", "e_cmd"}}) {
    EXPECT_EQ(code_slug(code), slug) << code;
  }
}

// Every recognised legacy code with a detail: kind, key and detail.
TEST(LegacyText, EveryKnownCode) {
  // A null key marks the file events, whose JSON has no messageKey; the loop skips that check for
  // them.
  struct Case { const char* code; const char* kind; const char* key; };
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
  // The table of codes in error.cpp is local to that file, so this count stands in for it. A new
  // code there needs a row here and a new number in both places.
  ASSERT_EQ(std::size(cases), 40u);
  for (const auto& c : cases) {
    json j = AppError::from(std::string(c.code) + ": 细节 ").to_json();
    EXPECT_EQ(j["kind"], c.kind) << c.code;
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["detail"], "细节 ") << "leading space trimmed, trailing kept";
    if (c.key) {
      EXPECT_EQ(j["messageKey"], c.key) << c.code;
    }
    if (std::string(c.kind) == "command") {
      // On a non-const json, operator[] adds a null for a missing key, so this line shows the
      // value but not the key's presence. CommandHasExactlyItsKeys compares the whole object.
      EXPECT_TRUE(j["context"].is_null());
    }
  }
}

TEST(LegacyText, FileEvents) {
  AppError e = AppError::from("E-FILE-LOCKED:   x");
  // Comparing the whole object also shows that a file event carries no messageKey. The path is
  // empty because the older text has no place for one.
  EXPECT_EQ(e.to_json(), (json{{"kind", "fileEvent"}, {"event", "locked"}, {"path", ""},
                               {"code", "E-FILE-LOCKED"}, {"severity", "error"}, {"detail", "x"}}));
  // Nothing follows the colon, so the detail starts exactly at the end of the text; substr allows
  // that position and gives an empty view.
  EXPECT_EQ(AppError::from("E-FILE-LOCKED:").to_json()["detail"], "");
  EXPECT_EQ(AppError::from("E-FILE-CONFLICT: a").to_json()["event"], "conflictedCopy");
  EXPECT_EQ(AppError::from("E-FILE-INVALID-UTF8: a").to_json()["event"], "invalidUtf8");
  EXPECT_EQ(AppError::from("E-FILE-WRITE: a").to_json()["event"], "writeFailed");
  // Unicode white space after the colon counts as leading white space too.
  EXPECT_EQ(AppError::from("E-FILE-WRITE:\u3000\t a b ").to_json()["detail"], "a b ");
}

TEST(LegacyText, BackgroundTask) {
  AppError e = AppError::from("E-BG-SNAPSHOT: 磁盘已满");
  auto* bg = e.as<BackgroundTask>();
  // as() gives null for another variant, so the test must stop here before bg is used.
  ASSERT_NE(bg, nullptr);
  EXPECT_EQ(bg->task, "snapshot");
  EXPECT_EQ(bg->attempt, 1u);
  EXPECT_FALSE(bg->retryable);
  EXPECT_EQ(bg->message_key, "errors.legacy.bg_snapshot");
  // The detail of the message does not appear in the line, which ends with the code.
  EXPECT_EQ(e.to_string(), "background snapshot failed (attempt 1): E-BG-SNAPSHOT");
}

// Texts that are not recognised keep the whole text as an E-CMD-IO detail.
TEST(LegacyText, FallsBackToIo) {
  // The rows fail for different reasons: no colon, a longer word than the code, lower case, empty
  // brackets, a missing closing bracket, a hyphen inside brackets, an empty text, and a space
  // before the code.
  for (const char* text : {"E-CMD-IO", "E-CMD-IO x", "E-CMD-IMPORTX: y", "[e_cmd_parse] x", "[] x",
                           "[E_CMD_PARSE x", "[E-CMD] x", "e-cmd-io: x", "", " E-CMD-IO: x"}) {
    json j = AppError::from(text).to_json();
    EXPECT_EQ(j["code"], "E-CMD-IO") << text;
    // This key tells the fallback from a recognised "E-CMD-IO: x", which has the same code but the
    // key "errors.legacy.cmd_io".
    EXPECT_EQ(j["messageKey"], "errors.cmd.io") << text;
    EXPECT_EQ(j["detail"], text);
  }
}

TEST(LegacyText, LongerCodeWinsOverItsPrefix) {
  // E-CMD-IMPORT stands earlier in the table and is tried first, but the next character is '-' and
  // not ':', so the search goes on to the longer code.
  json j = AppError::from("E-CMD-IMPORT-PARSE: x").to_json();
  EXPECT_EQ(j["code"], "E-CMD-IMPORT-PARSE");
  EXPECT_EQ(AppError::from(std::string("E-CMD-IMPORT: y")).to_json()["code"], "E-CMD-IMPORT");
}

TEST(LegacyText, BracketedCode) {
  json j = AppError::from("[E_CMD_PARSE] x").to_json();
  EXPECT_EQ(j["code"], "E-CMD-PARSE");
  EXPECT_EQ(j["messageKey"], "errors.legacy.cmd_parse");
  EXPECT_EQ(j["detail"], "x");
  // A bracketed word of capitals and digits counts as a code even if it is in no table, and the
  // text may end at the bracket.
  EXPECT_EQ(AppError::from("[A1]").to_json()["detail"], "");
  // No space is needed after the bracket, and the detail may start with any word.
  EXPECT_EQ(AppError::from("[E_CMD_PARSE]variant 值无效").to_json()["detail"], "variant 值无效");
}

// A producer that knows its code passes it as a value and gets exactly what
// the older "CODE: detail" text gave.
TEST(NamedConstructors, MatchTheTextsTheyReplace) {
  // The codes reach each branch of legacy_coded: the file table, a background task, the sandbox
  // code with its own key, and a plain command. They must be listed codes, because from falls back
  // to E-CMD-IO for others while coded does not check.
  for (const char* code : {"E-CMD-IO", "E-FILE-LOCKED", "E-FILE-MISSINGID", "E-BG-SNAPSHOT",
                           "E-CMD-RENDER-SANDBOX-UNAVAILABLE", "E-LIB-DIR-NOT-EMPTY"}) {
    EXPECT_EQ(AppError::coded(code, "细节").to_json(), AppError::from(std::string(code) + ": 细节").to_json()) << code;
  }
  EXPECT_EQ(AppError::io("库不是目录：/x").to_json(), AppError::from("库不是目录：/x").to_json());
  EXPECT_EQ(AppError::io("x").to_json(), AppError::command("E-CMD-IO", "errors.cmd.io", "x").to_json());
}

TEST(AppErrorJson, CommandHasExactlyItsKeys) {
  json j = AppError::command("E-CMD-IO", "errors.cmd.io", "读不到").to_json();
  // An extra key fails this as surely as a missing one, and context has to be present as null.
  EXPECT_EQ(j, (json{{"kind", "command"}, {"code", "E-CMD-IO"}, {"messageKey", "errors.cmd.io"},
                     {"context", nullptr}, {"detail", "读不到"}}));
  // With valid UTF-8 the payload is the same object that to_json gives; the replacement step
  // changes nothing.
  EXPECT_EQ(std::move(AppError::command("E-X", "k", "d")).into(), AppError::command("E-X", "k", "d").to_json());
}

TEST(AppErrorJson, EveryVariantAndItsLine) {
  struct Case { AppError e; json j; std::string line; };
  // One row for each variant except Command, which the line after the loop and the test above
  // cover. The Panic row has one optional set and one empty, so both outcomes of optional_json are
  // seen.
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
    // The numbers in the expected objects are signed and those from the error fields unsigned;
    // nlohmann compares them by value, so 502 equals 502.
    EXPECT_EQ(c.e.to_json(), c.j);
    EXPECT_EQ(c.e.to_string(), c.line);
  }
  EXPECT_EQ(AppError::command("E-CMD-IO", "k", "x").to_string(), "E-CMD-IO: x");
}

// Stray bytes in an error's words (a damaged file's name) must not cost the
// teacher the error itself: the bytes are replaced, the code and key stay.
TEST(AppErrorJson, BytesThatAreNotUtf8AreReplacedAndTheErrorKept) {
  // The byte 0xFF never occurs in UTF-8, so it is replaced on its own and the words around it
  // stay.
  json j = std::move(AppError::command("E-CMD-IO", "errors.cmd.io", "bad \xff byte")).into();
  EXPECT_EQ(j, AppError::command("E-CMD-IO", "errors.cmd.io", "bad \uFFFD byte").to_json());
  // 0xC3 opens a two-byte character, but the '.' after it cannot continue one. Just the first byte
  // is replaced, and ".tex" survives.
  json event = std::move(AppError::file_event(error::FileEventKind::WriteFailed, "a\xC3.tex", "E-FILE-WRITE", "x")).into();
  EXPECT_EQ(event.value("path", ""), "a\uFFFD.tex");
  EXPECT_EQ(event.value("code", ""), "E-FILE-WRITE");
  // dump() is strict by default and throws on invalid UTF-8, so passing here means that no stray
  // byte is left.
  EXPECT_NO_THROW((void)j.dump());
  EXPECT_NO_THROW((void)event.dump());
}

// A failure built from its code writes the text it always had, and converts
// to exactly what reading that text gives.
TEST(CodedError, WritesItsTextAndConvertsAsTheTextReads) {
  struct Case {
    CodedError e;
    const char* text;
  };
  // The second row has a detail that starts with a space, so its text shows two: one from the
  // format and one from the detail. Its code is in no table either, yet the bracket form keeps it.
  const Case cases[] = {
      {CodedError::bracket("E-CMD-IO", "打开题库索引失败: x"), "[E_CMD_IO] 打开题库索引失败: x"},
      {CodedError::bracket("E-CMD-MISSING-QID", " q1 缺失"), "[E_CMD_MISSING_QID]  q1 缺失"},
      {CodedError::colon("E-PLUGIN-TRAP", "钩子失败"), "E-PLUGIN-TRAP: 钩子失败"},
      {CodedError::colon("E-FILE-LOCKED", "写失败"), "E-FILE-LOCKED: 写失败"},
      // A code the text conversion does not know stays inside an I/O detail.
      {CodedError::colon("E-FILE-MULTI-Q", "一文件多题"), "E-FILE-MULTI-Q: 一文件多题"},
      {CodedError::plain("database is locked"), "database is locked"},
      {CodedError::plain("[] not a code"), "[] not a code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    // Two routes must meet: converting the value directly, and writing it out and reading the text
    // again. For the row with two spaces this holds because both routes trim the start of the
    // detail.
    EXPECT_EQ(to_app_error(c.e).to_json(), AppError::from(c.text).to_json()) << c.text;
    // of_text trims the start of the detail, so a detail with a leading space cannot be written
    // back letter for letter and is left out of this check.
    if (!c.e.detail.starts_with(' ')) {
      EXPECT_EQ(CodedError::of_text(c.text).text(), c.text);
    }
  }
  EXPECT_EQ(CodedError::of_text("[E_CMD_PARSE] x").code, "E-CMD-PARSE");
  EXPECT_EQ(CodedError::of_text("E-CMD-IO: x").form, CodedError::Form::colon);
  // Written in the colon form, this unknown code still reads back as plain, with the code inside
  // the detail.
  EXPECT_EQ(CodedError::of_text("E-FILE-MULTI-Q: x").form, CodedError::Form::plain);
  // The prefix lands after the bracketed code, directly before the detail, and its own trailing
  // space separates the two.
  EXPECT_EQ(std::move(CodedError::bracket("E-CMD-IO", "x")).context("读 ").text(), "[E_CMD_IO] 读 x");
}

// An AppError passed through a coded caller reads as its one-line text and
// comes out as it went in: its key, its kind and its path are not re-read
// from that text.
TEST(CodedError, PassesAnAppErrorOnWhole) {
  // Each row would lose something if it were read back from its text: the first its own message
  // key, which would become "errors.legacy.cmd_lock", the second its kind and path, the third its
  // provider and retryable flag.
  const AppError cases[] = {
      AppError::command("E-CMD-LOCK", "errors.cmd.lock", "题库锁已被污染：x"),
      AppError::file_event(FileEventKind::Locked, "items/q.lrq", "E-FILE-LOCKED", "database is locked"),
      AppError::external(Provider::Ai, "E-EXT-AI-429", "errors.ai.ext_ai_429", true, "限流"),
  };
  for (const auto& e : cases) {
    const CodedError passed = CodedError::passed(e);
    EXPECT_EQ(passed.text(), e.to_string());
    EXPECT_EQ(passed.code, e.code());
    // passed is const, so the by-value parameter takes a copy and nothing is moved out of it. The
    // comparison is between AppError values, not their JSON.
    EXPECT_EQ(to_app_error(passed), e) << e.to_string();
  }
  // The prefix has to reach the AppError held inside, because that is what the conversion returns;
  // code and key stay as they were.
  const AppError with_words = to_app_error(std::move(CodedError::passed(cases[0])).context("保存："));
  EXPECT_EQ(with_words, AppError::command("E-CMD-LOCK", "errors.cmd.lock", "保存：题库锁已被污染：x"));
}

}  // namespace
}  // namespace lorvix::error
