// AppError constructors, its JSON form and one-line text, and the recovery of
// older coded messages.
#include "app/base/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/base/utf8.hpp"

namespace lorvix::error {

using nlohmann::json;

// Converts errors between AppError variants, the older coded texts and JSON. A text enters through
// CodedError::of_text, which picks a form; to_app_error then turns that form into a variant, with
// legacy_coded choosing the variant for known colon codes, and AppError::from(std::string_view)
// chains the two. On the way out, to_json and to_string visit the variant with one writer struct
// each, and into also makes the JSON printable. The functions share no mutable state, just the two
// constant code tables, which have to agree with each other.
std::string_view json_value(Severity s) {
  switch (s) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
  }
  return "error";
}

std::string_view json_value(FileEventKind k) {
  switch (k) {
    case FileEventKind::ConflictedCopy: return "conflictedCopy";
    case FileEventKind::DiskFull: return "diskFull";
    case FileEventKind::Locked: return "locked";
    case FileEventKind::Renamed: return "renamed";
    case FileEventKind::InvalidUtf8: return "invalidUtf8";
    case FileEventKind::MissingId: return "missingId";
    case FileEventKind::WriteFailed: return "writeFailed";
    case FileEventKind::CorruptLibrary: return "corruptLibrary";
  }
  // Reached only for a value outside the enumerators. Without a default label, compilers can warn
  // when a new kind has no case.
  return "writeFailed";
}

std::string_view json_value(Provider p) {
  switch (p) {
    case Provider::Ai: return "ai";
    case Provider::Logto: return "logto";
    case Provider::Updater: return "updater";
    case Provider::Resend: return "resend";
    case Provider::Sentry: return "sentry";
    case Provider::Ocr: return "ocr";
    case Provider::Sync: return "sync";
  }
  return "ai";
}

// nlohmann finds these overloads by argument-dependent lookup, so JsonWriter can list enum fields
// directly. Without them the library would by default write the enum's number.
void to_json(json& j, Severity s) { j = json_value(s); }
void to_json(json& j, FileEventKind k) { j = json_value(k); }
void to_json(json& j, Provider p) { j = json_value(p); }

// "E-CMD-IMPORT-AI_SPLIT" gives "cmd_import_ai_split". The prefix test is case-sensitive, so
// "e-cmd" keeps its first letter and gives "e_cmd".
std::string code_slug(std::string_view code) {
  while (code.starts_with("E-")) code.remove_prefix(2);
  std::string out(code);
  for (char& c : out) {
    // Plain ASCII ranges keep the result independent of the locale and leave the bytes of
    // multi-byte characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '-') c = '_';
  }
  return out;
}

AppError AppError::command(std::string_view code, std::string_view message_key, std::string detail) {
  return AppError{Command{std::string(code), std::string(message_key), nullptr, std::move(detail)}};
}

AppError AppError::file_event(FileEventKind event, std::string path, std::string_view code,
                              std::string detail) {
  return AppError{FileEvent{event, std::move(path), std::string(code), Severity::Error, std::move(detail)}};
}

namespace {

// Colon codes that of_text recognises; another code leaves the whole text as an E-CMD-IO detail.
// Order does not matter, because a match also needs ':' right after the code. Keep the array size
// equal to the entries: a spare slot would be an empty view, which matches a text that starts with
// ':'.
constexpr std::array<std::string_view, 40> kLegacyCodes = {
    "E-CMD-IO", "E-CMD-SYNC-INVALID-INPUT", "E-CMD-LOCK", "E-CMD-PARSE", "E-CMD-IMPORT",
    "E-CMD-RENDER-SANDBOX-UNAVAILABLE", "E-BG-RENDER", "E-BG-INDEX", "E-BG-SNAPSHOT",
    "E-FILE-DISKFULL", "E-FILE-CONFLICT", "E-FILE-LOCKED", "E-FILE-WRITE", "E-FILE-MISSINGID",
    "E-FILE-INVALID-UTF8", "E-FILE-RENAMED", "E-FILE-LINT", "E-CMD-IMPORT-PARSE",
    "E-CMD-IMPORT-AI_SPLIT", "E-CMD-IMPORT-LINT", "E-CMD-IMPORT-WORD_PARSE", "E-CMD-IMPORT-EXCEL_MAP",
    "E-CMD-IMPORT-WEB_FETCH", "E-CMD-IMPORT-ASSET", "E-EXT-TIMEOUT", "E-EXT-QUOTA", "E-EXT-401",
    "E-EXT-UPDATER", "E-PANIC-UNKNOWN", "E-LIB-DIR-NOT-EMPTY", "E-LIB-MIGRATE-FAILED",
    "E-LIB-MIGRATE-ROLLBACK-FAILED", "E-PLUGIN-MANIFEST", "E-PLUGIN-IO", "E-PLUGIN-NOT-FOUND",
    "E-PLUGIN-PERM-DENIED", "E-PLUGIN-TIMEOUT", "E-PLUGIN-TRAP", "E-PLUGIN-KV", "E-PLUGIN-NET",
};

struct LegacyFileCode {
  std::string_view code;
  FileEventKind event;
};
// E-FILE-LINT has no row here, so it becomes a Command in spite of its prefix. CorruptLibrary has
// no row either, so no older text yields it.
constexpr std::array<LegacyFileCode, 7> kLegacyFileCodes = {{
    {"E-FILE-CONFLICT", FileEventKind::ConflictedCopy},
    {"E-FILE-DISKFULL", FileEventKind::DiskFull},
    {"E-FILE-LOCKED", FileEventKind::Locked},
    {"E-FILE-RENAMED", FileEventKind::Renamed},
    {"E-FILE-INVALID-UTF8", FileEventKind::InvalidUtf8},
    {"E-FILE-MISSINGID", FileEventKind::MissingId},
    {"E-FILE-WRITE", FileEventKind::WriteFailed},
}};

// Tests run from the most specific to the general: file table, the sandbox code, the E-BG- prefix,
// then a plain command. The code is not checked against kLegacyCodes; to_app_error does that
// before it calls.
AppError legacy_coded(std::string_view code, std::string detail) {
  for (const auto& f : kLegacyFileCodes)
    if (f.code == code) return AppError::file_event(f.event, "", code, std::move(detail));
  if (code == "E-CMD-RENDER-SANDBOX-UNAVAILABLE")
    return AppError::command(code, "errors.cmd.renderSandboxUnavailable", std::move(detail));
  std::string key = "errors.legacy." + code_slug(code);
  // For "E-BG-SNAPSHOT" the five prefix characters are dropped and the task becomes "snapshot",
  // while the key, built from the whole code, is "errors.legacy.bg_snapshot".
  if (code.starts_with("E-BG-")) {
    std::string task(code.substr(5));
    std::transform(task.begin(), task.end(), task.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return AppError{BackgroundTask{std::move(task), 1, std::string(code), std::move(key), false, std::move(detail)}};
  }
  return AppError::command(code, key, std::move(detail));
}

// Hyphens and lower-case letters are refused, so "[E-CMD] x" and "[e_cmd_parse] x" stay plain
// text.
bool is_bracket_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

AppError AppError::external(Provider provider, std::string_view code, std::string message_key, bool retryable,
                            std::string detail, std::optional<std::uint16_t> status) {
  return AppError{External{provider, status, std::string(code), std::move(message_key), retryable, std::move(detail)}};
}

// The key differs from that of coded("E-CMD-IO", ...), which goes through legacy_coded and gets
// "errors.legacy.cmd_io".
AppError AppError::io(std::string detail) { return command("E-CMD-IO", "errors.cmd.io", std::move(detail)); }

AppError AppError::coded(std::string_view code, std::string detail) { return legacy_coded(code, std::move(detail)); }

// The first empty braces initialise the WordedError base; the rest follow the field order of
// CodedError. The code is held with hyphens, and text() writes the underscores.
CodedError CodedError::bracket(std::string_view code, std::string detail) {
  return CodedError{{}, std::string(code), std::move(detail), Form::bracket, {}};
}

CodedError CodedError::colon(std::string_view code, std::string detail) {
  return CodedError{{}, std::string(code), std::move(detail), Form::colon, {}};
}

CodedError CodedError::plain(std::string text) { return CodedError{{}, {}, std::move(text), Form::plain, {}}; }

namespace {

// The free words of a variant: what a prefix of context goes before.
std::string* words_of(AppError& e) {
  // The pointer leads into e itself, so it lasts only while e lives and holds the same variant.
  // Lint has no free words and gives null, which callers must check.
  return std::visit(
      [](auto& v) -> std::string* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Lint>) return nullptr;
        else if constexpr (std::is_same_v<V, Panic>) return &v.message;
        else return &v.detail;
      },
      e.value);
}

}  // namespace

// Detail and code are copied out before e is moved, since both the pointer and the view from
// code() refer to its strings.
CodedError CodedError::passed(AppError e) {
  const std::string* words = words_of(e);
  std::string detail = words ? *words : std::string();
  std::string code(e.code());
  return CodedError{{}, std::move(code), std::move(detail), Form::passed, std::move(e)};
}

CodedError CodedError::of_text(std::string_view text) {
  for (std::string_view code : kLegacyCodes) {
    // The size test keeps the index in range when the text is the bare code. Requiring ':' there
    // also stops "E-CMD-IMPORT" from matching "E-CMD-IMPORT-PARSE: x".
    if (text.size() > code.size() && text.starts_with(code) && text[code.size()] == ':')
      return colon(code, std::string(utf8::trim_start(text.substr(code.size() + 1))));
  }
  if (text.starts_with("[")) {
    auto close = text.find(']');
    // Excludes "[]": std::all_of is true for an empty range, so the character test alone would
    // accept an empty code.
    if (close != std::string_view::npos && close > 1) {
      std::string_view inner = text.substr(1, close - 1);
      // The shape alone decides; a bracketed code need not be in kLegacyCodes.
      if (std::all_of(inner.begin(), inner.end(), is_bracket_code_char)) {
        std::string code(inner);
        std::replace(code.begin(), code.end(), '_', '-');
        return bracket(code, std::string(utf8::trim_start(text.substr(close + 1))));
      }
    }
  }
  return plain(std::string(text));
}

std::string CodedError::text() const {
  switch (form) {
    case Form::bracket: {
      std::string code_text = code;
      std::replace(code_text.begin(), code_text.end(), '-', '_');
      return fmt::format("[{}] {}", code_text, detail);
    }
    case Form::colon:
      return fmt::format("{}: {}", code, detail);
    case Form::plain:
      return detail;
    case Form::passed:
      return app_error ? app_error->to_string() : detail;
  }
  return detail;
}

// The passed form holds its words twice, in detail and inside app_error, and text() and
// to_app_error read the latter, so both get the prefix. No separator is added; the caller's prefix
// brings its own.
CodedError CodedError::context(std::string_view prefix) && {
  detail.insert(0, prefix);
  if (app_error)
    if (std::string* words = words_of(*app_error)) words->insert(0, prefix);
  return std::move(*this);
}

// What `from` makes of the text, without writing and reading it.
AppError to_app_error(CodedError e) {
  switch (e.form) {
    case CodedError::Form::bracket:
      // Bracket codes bypass legacy_coded, so "[E_FILE_LOCKED] x" becomes a Command, not a
      // FileEvent. The trim matches what of_text does to the written text.
      return AppError::command(e.code, "errors.legacy." + code_slug(e.code), std::string(utf8::trim_start(e.detail)));
    case CodedError::Form::colon:
      // of_text would read an unknown code as plain text, so the detail must keep the code too:
      // "E-FILE-MULTI-Q: x" goes whole into E-CMD-IO.
      if (std::find(kLegacyCodes.begin(), kLegacyCodes.end(), e.code) == kLegacyCodes.end())
        return AppError::io(e.text());
      return legacy_coded(e.code, std::string(utf8::trim_start(e.detail)));
    case CodedError::Form::plain:
      return AppError::io(std::move(e.detail));
    case CodedError::Form::passed:
      if (e.app_error) return std::move(*e.app_error);
      return AppError::io(std::move(e.detail));
  }
  return AppError::io(std::move(e.detail));
}

AppError AppError::from(std::string_view text) { return to_app_error(CodedError::of_text(text)); }

namespace {

// An absent value is written as null, so its key is still present in the object.
json optional_json(const auto& v) { return v ? json(*v) : json(nullptr); }

// One overload for each alternative of AppError::value; std::visit does not compile if one is
// missing. The nested braces become an object because each inner pair starts with a string.
struct JsonWriter {
  json operator()(const Lint& v) const {
    return {{"kind", "lint"}, {"rule", v.rule}, {"file", v.file}, {"line", v.line},
            {"messageKey", v.message_key}, {"severity", v.severity}};
  }
  json operator()(const Command& v) const {
    return {{"kind", "command"}, {"code", v.code}, {"messageKey", v.message_key},
            {"context", v.context}, {"detail", v.detail}};
  }
  json operator()(const BackgroundTask& v) const {
    return {{"kind", "backgroundTask"}, {"task", v.task}, {"attempt", v.attempt}, {"code", v.code},
            {"messageKey", v.message_key}, {"retryable", v.retryable}, {"detail", v.detail}};
  }
  json operator()(const FileEvent& v) const {
    return {{"kind", "fileEvent"}, {"event", v.event}, {"path", v.path}, {"code", v.code},
            {"severity", v.severity}, {"detail", v.detail}};
  }
  json operator()(const External& v) const {
    return {{"kind", "external"}, {"provider", v.provider}, {"status", optional_json(v.status)},
            {"code", v.code}, {"messageKey", v.message_key}, {"retryable", v.retryable},
            {"detail", v.detail}};
  }
  json operator()(const Panic& v) const {
    return {{"kind", "panic"}, {"message", v.message}, {"location", optional_json(v.location)},
            {"backtrace", optional_json(v.backtrace)}};
  }
};

struct TextWriter {
  std::string operator()(const Lint& v) const { return fmt::format("lint {} at {}:{}", v.rule, v.file, v.line); }
  std::string operator()(const Command& v) const { return fmt::format("{}: {}", v.code, v.detail); }
  std::string operator()(const BackgroundTask& v) const {
    // The line ends with the code; the detail appears only in the JSON.
    return fmt::format("background {} failed (attempt {}): {}", v.task, v.attempt, v.code);
  }
  std::string operator()(const FileEvent& v) const { return fmt::format("{} at {}: {}", v.code, v.path, v.detail); }
  std::string operator()(const External& v) const { return fmt::format("{}: {}", v.code, v.detail); }
  std::string operator()(const Panic& v) const { return fmt::format("panic: {}", v.message); }
};

}  // namespace

json AppError::to_json() const { return std::visit(JsonWriter{}, value); }

std::string AppError::to_string() const { return std::visit(TextWriter{}, value); }

json AppError::into() && {
  // Building the object does not check the encoding; nlohmann does that in dump(), which throws on
  // invalid UTF-8. The dump below is therefore a trial whose text is discarded.
  json out = to_json();
  try {
    (void)out.dump();
  } catch (const json::exception&) {
    // Stray bytes in its words (a damaged file's name) must not cost the
    // teacher the error itself: they are replaced, its code and key kept.
    out = json::parse(out.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return out;
}

// The view points into this error, so it must not outlive it or a change of its value.
std::string_view AppError::code() const {
  return std::visit(
      [](const auto& v) -> std::string_view {
        // Chosen at compile time by whether the variant has a code member, so a new variant with
        // one is picked up without a change here.
        if constexpr (requires { v.code; }) return v.code;
        else return {};
      },
      value);
}

void to_json(json& j, const AppError& e) { j = e.to_json(); }

}  // namespace lorvix::error
