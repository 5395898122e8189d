// The question save path and the revision and snapshot commands.
#include "app/library/question_cmds.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/index/duplicates.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/logging/log.hpp"
#include "app/storage/library.hpp"
#include "app/storage/save.hpp"
#include "app/storage/snapshot.hpp"
#include "app/storage/sync_util.hpp"
#include "app/telemetry_events/event_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/lint.hpp"
#include "core/meta.hpp"
#include "core/parser.hpp"

namespace lorvix::question_cmds {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTag = "question_cmds";
// The three-byte UTF-8 mark. It is cut off before the old text is parsed, and its length is added
// back when offsets are reported.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string lossy(const fs::path& p) { return utf8::to_valid_lossy(p.string()); }

// Looks at the entry itself without following a link, so a dangling link counts as present. A
// lookup that fails for another reason, such as a denied parent folder, counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The metadata id as scalar text; empty when absent or a list.
std::string meta_id(const MetaParse& meta) {
  auto it = meta.map.find("id");
  if (it == meta.map.end()) return {};
  return it->second.as_scalar_string().value_or("");
}

// The errno values are compared only within the generic and system categories, because the same
// number can mean something else in another one. Whatever is not recognised becomes the general
// write code.
std::string_view write_code(const save::IoError& e) {
  int v = e.code.value();
  if (e.code.category() == std::generic_category() || e.code.category() == std::system_category()) {
    if (v == ENOSPC || v == EDQUOT) return "E-FILE-DISKFULL";
    if (v == EACCES || v == EPERM) return "E-FILE-LOCKED";
  }
  return "E-FILE-WRITE";
}

std::string utf8_error(std::size_t offset) { return fmt::format("invalid utf-8 sequence from index {}", offset); }

std::string lint_errors(const std::vector<Finding>& findings) {
  std::string joined;
  for (const auto& f : findings) {
    if (f.severity != FindingSeverity::Error) continue;
    if (!joined.empty()) joined += "；";
    std::string place = f.line ? fmt::format("第 {} 行", f.line) : std::string("文件级");
    joined += fmt::format("{}（{}）：{}", f.code, place, f.message);
  }
  return joined;
}

AppError not_loaded() { return AppError::coded("E-CMD-IO", "题库尚未加载（先 scan_library）"); }

// Sets the message key explicitly. `AppError::coded` with the same code yields
// `errors.legacy.cmd_io` instead, so swapping the two forms changes what a client sees.
AppError path_missing(std::string_view lib_path) {
  return AppError::command("E-CMD-IO", "errors.cmd.io", fmt::format("题库路径不存在：{}", lib_path));
}

}  // namespace

// Clients see these keys in this order, and `backupPath` is present as null when no backup was
// made.
void to_json(ordered_json& j, const SaveOutcome& o) {
  j = ordered_json::object();
  j["id"] = o.id;
  j["file"] = o.file;
  j["backupPath"] = o.backup_path ? ordered_json(*o.backup_path) : ordered_json(nullptr);
  j["reindexed"] = o.reindexed;
  j["skipped"] = o.skipped;
  j["duplicateOf"] = o.duplicate_of;
}

void to_json(ordered_json& j, const Diagnostic& d) {
  j = ordered_json::object();
  j["rule"] = d.rule;
  j["severity"] = d.severity;
  j["line"] = d.line;
  j["message"] = d.message;
}

// Everything up to the lint check only reads, so a refusal there leaves the disk untouched. From
// the backup onwards the order is backup, replace, re-index, duplicate check. An error from the
// re-index step therefore arrives when the new text is already in the file.
Result<SaveOutcome, CodedError> do_save_question(const fs::path& root, std::string_view id, std::string_view text,
                                                 index::Index& idx, bool keep_surroundings) {
  // Held until the function returns. It is taken before the old bytes are read, so the bytes
  // backed up are the ones this save replaces, and file and index change together even when
  // callers use separate index connections.
  auto locked = TRY(sync_util::lock_or_report_coded(library_write_lock()));

  // There are two layers: the outer result fails when the query fails, the inner optional is empty
  // when the id is unknown.
  auto src = idx.src_file_for_qid(id);
  if (!src) return fail(CodedError::colon("E-CMD-IO", fmt::format("查询 id 失败：{}", src.error())));
  if (!*src) return fail(CodedError::colon("E-CMD-IO", fmt::format("题库中找不到 id {}", id)));
  const std::string rel = **src;
  const fs::path abs = root / rel;

  auto old_bytes = os::read_regular_file(abs);
  if (!old_bytes)
    return fail(CodedError::colon("E-CMD-IO", fmt::format("读 {} 失败：{}", rel, old_bytes.error().message)));
  std::string_view old_text = *old_bytes;
  // Only the view moves past the mark. `old_bytes` keeps it, because the backup and the kept
  // surroundings need the file's exact bytes.
  std::size_t bom = old_text.starts_with(kBom) ? kBom.size() : 0;
  old_text.remove_prefix(bom);
  // The first offset counts from the start of the file, the second from behind the mark: a mark,
  // 14 good bytes and then a bad one give 17 and 14.
  if (auto bad = utf8::first_invalid(old_text))
    return fail(CodedError::colon("E-FILE-INVALID-UTF8", fmt::format("文件 {} 含非 UTF-8 字节（偏移 {}）：{}", rel,
                                                                     *bad + bom, utf8_error(*bad))));
  // The file may have been edited since it was indexed. Without this check the save could replace
  // a different question.
  if (meta_id(meta::parse_meta(old_text)) != id)
    return fail(CodedError::colon("E-CMD-IO", fmt::format("{} 中找不到 id {} 的段", rel, id)));

  auto new_meta = meta::parse_meta(text);
  // Comes before the id check, so text without any metadata block is also refused with this
  // message.
  if (!new_meta.closed)
    return fail(
        CodedError::colon("E-FILE-MISSINGID", "新内容 META 块缺 `%%END-META` 闭合标记，写盘后格式残缺；请补齐后重试"));
  std::string new_id = meta_id(new_meta);
  if (utf8::trim(new_id).empty())
    return fail(CodedError::colon("E-FILE-MISSINGID",
                                  fmt::format("新内容缺 META id（`%% id:`），无法保存为 id={}；请补 id 后重试", id)));
  // The index finds the file by id, so a changed id would turn a save into a rename.
  if (new_id != id)
    return fail(CodedError::colon(
        "E-FILE-MISSINGID",
        fmt::format("新内容的 META id 是 `{}`，与目标 id `{}` 不一致；改名应走「另存」流程", new_id, id)));
  if (parser::has_multiple_question_envs(text))
    return fail(CodedError::colon("E-FILE-MULTI-Q",
                                  "新内容含 2 个及以上 \\begin{question} 环境，疑似「一文件多题」残留格式；"
                                  "请拆分成多次单题保存"));
  // Runs last, so that a missing id or a second question is reported by its own message rather
  // than as a lint error.
  if (auto errors = lint_errors(lint::lint_snippet(text)); !errors.empty())
    return fail(CodedError::colon("E-FILE-LINT", fmt::format("保存的内容含有 lint error（{}），请修正后重试", errors)));

  // The editor is handed the trimmed text of the index: when that form comes
  // back, the bytes around the question stay as the file has them (its mark,
  // blank lines, final newline). Text with ends of its own is written as sent.
  std::string surrounded;
  // Equal sizes mean that the text has no white space at its ends. Example: the file is a mark, a
  // newline, the question and two newlines. Then `bom` is 3 and `lead` is 1, so the first 4 bytes
  // go before the new text and the last two newlines after it.
  if (keep_surroundings && utf8::trim(text).size() == text.size()) {
    const std::string_view inner = utf8::trim(old_text);
    // An empty trimmed view gives no usable position, so the whole old text then counts as lead
    // and nothing is left for the tail.
    const std::size_t lead = inner.empty() ? old_text.size() : static_cast<std::size_t>(inner.data() - old_text.data());
    surrounded = old_bytes->substr(0, bom + lead);
    surrounded += text;
    surrounded += old_text.substr(std::min(old_text.size(), lead + inner.size()));
    // From here `text` views `surrounded`, which is why that string is declared outside the block:
    // the write and the re-index below still read it.
    text = surrounded;
  }

  // The previous text is kept before it is replaced: a save killed in between
  // leaves at most one extra backup, never a replaced version missing from the
  // history.
  SaveOutcome out{.id = std::string(id), .file = rel};
  // A failed backup does not stop the save; the outcome then simply carries no path.
  if (auto b = save::backup_question(root, id, *old_bytes); b && *b) out.backup_path = lossy(**b);
  // Temporaries of earlier saves that died before their rename; removed first,
  // so that they do not take the space this write needs.
  save::sweep_stale_tmps(abs.parent_path());
  if (auto w = save::atomic_write(abs, text); !w)
    return fail(CodedError::colon(write_code(w.error()), fmt::format("写 {} 失败：{}", rel, w.error().message)));

  std::vector<std::string> fragments;
  scan_cmds::split_fragments(text, fragments);
  // The index is given the text as written, surroundings included. The result tells whether
  // anything had to be re-indexed; it is false for unchanged text.
  auto reindexed = idx.index_file(abs, rel, text, fragments);
  if (!reindexed) return fail(CodedError::colon("E-CMD-IO", fmt::format("重索引 {} 失败：{}", rel, reindexed.error())));
  out.reindexed = *reindexed;

  // `own` views the first fragment with the saved id, so `fragments` must stay unchanged until the
  // hash is taken. Fragments without an opened block or with a blank id are counted as skipped.
  std::optional<std::string_view> own;
  for (const auto& frag : fragments) {
    auto m = meta::parse_meta(frag);
    std::string fid = meta_id(m);
    if (!m.opened || utf8::trim(fid).empty()) ++out.skipped;
    if (!own && fid == id) own = frag;
  }
  std::string whole(utf8::trim(text));
  // Metadata is cut off and comments are blanked before hashing, so two questions that differ only
  // in id or comments still match. The id is passed along to keep the question out of its own
  // list.
  std::string body = parser::blank_comments(parser::content_after_meta(own ? *own : std::string_view(whole)));
  if (auto hits = index::find_by_content_hash(idx, dedup::content_hash(body), id)) {
    for (auto& h : *hits) out.duplicate_of.push_back(std::move(h.qid));
  } else {
    // The file and the index are already updated here, so a failed duplicate check is logged and
    // the save still succeeds.
    log::warn(kTag, "[dedup] 保存后查重检查失败：" + hits.error().message);
  }
  return out;
}

Result<SaveOutcome, AppError> save_question(const std::string& lib_path, const std::string& id,
                                            const std::string& content, SearchState& search,
                                            plugin::HookRunner& hooks) {
  if (!path_exists(lib_path)) return fail(AppError::coded("E-CMD-IO", fmt::format("题库路径不存在：{}", lib_path)));
  // A read-only library is named as such before any plugin runs, not as a failed write.
  TRY(library::require_writable_library(lib_path));
  // The hook runs before the search state is locked, so that lock is not held while plugin code
  // works. Only `content` is read back, and the gate in `do_save_question` then judges the
  // plugin's text, not the text sent.
  nlohmann::json payload = {{"qid", id}, {"content", content}};
  auto text = hooks.run_hooks_extract_field(plugin::kBeforeSave, lib_path, payload, "content");
  if (!text) return fail(AppError::from(text.error()));

  auto guard = TRY(search_state::lock_loaded(search, not_loaded()));
  index::Index& idx = **guard;
  // The index supplies a relative path that is joined to `lib_path`. With the index of another
  // library, a file of the same name in the wrong library would be overwritten.
  if (auto same = check_loaded_root(lib_path, idx); !same) return fail(AppError::from(same.error()));
  auto saved = do_save_question(lib_path, id, *text, idx, /*keep_surroundings=*/true);
  if (!saved) return fail(AppError::from(saved.error()));
  return std::move(*saved);
}

// Reports every severity, unlike the save gate, and needs neither a library nor a loaded index.
std::vector<Diagnostic> lint_text(const std::string& text) {
  std::vector<Diagnostic> out;
  for (const auto& f : lint::lint_snippet(text))
    out.push_back(Diagnostic{std::string(f.code), std::string(severity_name(f.severity)), f.line, f.message});
  return out;
}

// Needs no loaded index. An id that was never saved gives an empty list, not an error.
Result<std::vector<std::string>, AppError> list_question_revisions(const std::string& lib_path, const std::string& id) {
  if (!path_exists(lib_path)) return fail(path_missing(lib_path));
  auto revisions = save::list_question_revisions(lib_path, id);
  if (!revisions)
    return fail(AppError::command("E-CMD-IO", "errors.cmd.io", "读历史版本失败：" + revisions.error().message));
  return std::move(*revisions);
}

// Restoring is a normal save of old bytes: the gate applies, and the current text is backed up
// first, so a restore can itself be undone. The before-save hook is not run, and the backup's own
// ends are written as they are.
Result<SaveOutcome, AppError> restore_question(const std::string& lib_path, const std::string& id,
                                               const std::string& timestamp, SearchState& search) {
  if (!path_exists(lib_path)) return fail(AppError::coded("E-CMD-IO", fmt::format("题库路径不存在：{}", lib_path)));
  auto guard = TRY(search_state::lock_loaded(search, not_loaded()));
  index::Index& idx = **guard;
  if (auto same = check_loaded_root(lib_path, idx); !same) return fail(AppError::from(same.error()));

  auto read_failed = [&](const save::IoError& e) {
    return AppError::coded("E-CMD-IO", fmt::format("读备份 {} 失败：{}", timestamp, e.message));
  };
  // The id and the timestamp become parts of a path, so both are checked before that path is
  // built.
  if (auto v = save::validate_question_id(id); !v) return fail(read_failed(v.error()));
  if (auto v = save::validate_backup_timestamp(timestamp); !v) return fail(read_failed(v.error()));
  auto bytes = os::read_regular_file(save::backup_file(lib_path, id, timestamp));
  if (!bytes) return fail(read_failed(bytes.error()));
  if (auto bad = utf8::first_invalid(*bytes)) {
    // The reply is the UTF-8 error whether or not the broken backup could be moved away; a failed
    // move is only logged.
    if (auto q = save::quarantine_backup(lib_path, id, timestamp); !q)
      log::warn(kTag, "[do_restore_question] 隔离坏备份失败：" + q.error().message);
    return fail(AppError::coded("E-FILE-INVALID-UTF8", fmt::format("备份 {} 含非 UTF-8 字节（偏移 {}）：{}", timestamp,
                                           *bad, utf8_error(*bad))));
  }
  auto saved = do_save_question(lib_path, id, *bytes, idx);
  if (!saved) return fail(AppError::from(saved.error()));
  return std::move(*saved);
}

Result<std::string, AppError> snapshot_now(const std::string& lib_path) {
  if (!path_exists(lib_path)) return fail(path_missing(lib_path));
  auto made = snapshot::snapshot_library(lib_path);
  if (!made) return fail(AppError::command("E-CMD-IO", "errors.cmd.io", "快照失败：" + made.error().text()));
  return lossy(*made);
}

void run_background_snapshot(const fs::path& root) {
  auto made = snapshot::snapshot_library(root);
  if (made) return;
  log::error(kTag, "E-BG-SNAPSHOT: 后台快照失败：" + made.error().text());
  // The event names the task but not the cause, which is found only in the log line above.
  telemetry::record_interface_event_json(
      "task.failed", {{"taskName", "background_snapshot"}, {"attempt", 1}, {"retryable", false}});
}

}  // namespace lorvix::question_cmds

namespace lorvix::commands {

void register_question_commands(Registry& registry) {
  using namespace question_cmds;
  // The names must follow the handler's parameter order. `search` and `hooks` are filled from the
  // managed states; the caller sends only the others, with `lib_path` spelled `libPath`.
  registry.add("save_question", Mode::Async, {"lib_path", "id", "content", "search", "hooks"}, save_question);
  registry.add("lint_text", Mode::Sync, {"text"}, lint_text);
  // These two bind their arguments in a fixed order, the library last.
  registry.add("list_question_revisions", Mode::Sync, {"id", "lib_path"},
               [](const std::string& id, const std::string& lib_path) { return list_question_revisions(lib_path, id); });
  registry.add("restore_question", Mode::Async, {"id", "timestamp", "lib_path", "search"},
               [](const std::string& id, const std::string& timestamp, const std::string& lib_path, SearchState& search) {
                 return restore_question(lib_path, id, timestamp, search);
               });
  registry.add("snapshot_now", Mode::Async, {"lib_path"}, snapshot_now);
}

void manage_question_states(StateRegistry& states) {
  states.emplace<SearchState>();
  // Registered under the base type, because `save_question` asks for a `plugin::HookRunner`.
  states.manage<plugin::HookRunner>(std::make_shared<plugin::PassThroughHooks>());
}

}  // namespace lorvix::commands
