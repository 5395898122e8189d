// New-question commit. The exclusive creation of the source file is the guard
// against two writers of one id; the index lookup before it is only a filter.
#include "app/import/commands.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/logging/log.hpp"
#include "core/base/lines.hpp"
#include "core/base/utf8.hpp"
#include "core/lint.hpp"
#include "core/meta.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::commands {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import";
constexpr std::string_view kCode = "E-CMD-IMPORT-LINT";
constexpr std::string_view kHeader = "%%LORVIX-META";
// Compared as a whole and case by case, so an id such as "pending-2" is not reserved.
constexpr std::string_view kReserved = "pending";
// New ids one commit may try after the first write found its file taken.
constexpr int kMaxRetries = 3;

CodedError coded(std::string message) { return CodedError::colon(kCode, std::move(message)); }

// A prefix match after leading white space, so an indented header and one with a version behind
// it, as in "%%LORVIX-META v=0.1", both open a block.
bool opens_block(std::string_view line) { return utf8::trim_start(line).starts_with(kHeader); }
bool closes_block(std::string_view line) { return utf8::trim_start(line).starts_with("%%END-META"); }

// "%%", optional white space, "id:".
bool is_id_line(std::string_view line) {
  // White space may stand before and after "%%", but the colon must follow "id" at once: "  %%
  // id: a" matches, "%% idx: a" and "%% id : a" do not.
  const std::string_view t = utf8::trim_start(line);
  return t.starts_with("%%") && utf8::trim_start(t.substr(2)).starts_with("id:");
}

// Only the fact: a screen that can give the question a new id offers it.
CodedError taken_message(std::string_view id) { return coded(fmt::format("id `{}` 已存在于题库", id)); }

CodedError clash_message(std::string_view id) {
  return coded(fmt::format("id `{}` 已存在于题库（题库文件夹里已有这个 id 的题目）", id));
}

// The lint errors of a text, as refusals.
std::vector<Refusal> lint_refusals(std::string_view text) {
  std::vector<Refusal> out;
  // Findings of lesser severity are dropped here and never block a commit.
  for (Finding& f : lint::lint_snippet(text))
    if (f.severity == FindingSeverity::Error) out.push_back({f.line, std::move(f.message)});
  return out;
}

// An empty list gives an empty string, which is how lint_errors says that there is no error.
std::string joined(const std::vector<Refusal>& refusals) {
  std::string out;
  for (const Refusal& r : refusals) {
    if (!out.empty()) out += "；";
    out += refusal_text(r);
  }
  return out;
}

// A text as the commit takes it: its id ensured, then refused for the
// reserved id or, only past that, for its lint errors.
struct Screened {
  NewQuestion question;
  std::optional<CodedError> reserved;
  // Also empty when `reserved` is set, because the lint is then not run; look at `reserved` first,
  // an empty list alone does not mean the text is accepted.
  std::vector<Refusal> lint;
};
Screened screen(std::string_view text) {
  // The id comes first because both checks need it: the reserved test reads it, and the lint runs
  // on the body that carries the id line, so its line numbers count in that body.
  auto [id, body] = ensure_meta_id(text);
  Screened out{{std::move(id), std::move(body)}, {}, {}};
  if (auto reserved = reject_reserved_question_id(out.question.id); !reserved) out.reserved = std::move(reserved).error();
  else out.lint = lint_refusals(out.question.body);
  return out;
}

// The error is dropped on purpose: when another writer has put a file into the folder meanwhile,
// the removal fails and that file survives. A recursive removal would destroy it.
void remove_empty_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir, ec);  // only succeeds on an empty folder
}

// The question's folder, made or opened beneath the library without
// following a link: a link or a file in its place holds the name (none), as
// a question there would; nothing is written through it. Left to the caller,
// a folder made is not synced into items/.
Result<std::optional<os::MadeDir>, CodedError> make_question_folder(const fs::path& root, const fs::path& rel,
                                                                    Durability durability) {
  // A failure here, such as a linked items folder, fails the commit outright. Only the question's
  // own folder may turn into "name held", since a new id would not help against a bad items/.
  auto items = os::make_dir_beneath(root, "items");
  if (!items) return fail(coded("建入库目录失败：" + items.error().message));
  // A lambda so that TRY and the early returns end only this step; the error is sorted below.
  auto made = [&]() -> os::IoResult<os::MadeDir> {
    if (durability == Durability::synced) return os::make_dir_beneath(root, rel);
    const std::string name = rel.filename().string();
    // Creating first and opening only on already-exists tells reliably who made the folder. Asking
    // beforehand would leave a gap in which another writer could make it, and `created` later
    // decides whether a rollback deletes the whole folder.
    auto fresh = os::make_dir_at(items->fd, name);
    if (fresh) return os::MadeDir{std::move(*fresh), true};
    if (!fresh.error().is_already_exists()) return fail(std::move(fresh).error());
    return os::MadeDir{TRY(os::open_dir_at(items->fd, name)), false};
  }();
  if (made) return std::optional<os::MadeDir>(std::move(*made));
  // These two codes are what a file or a link in the folder's place gives. They become an empty
  // optional, which place_new_question treats like an id already taken.
  if (made.error().code == std::errc::not_a_directory || made.error().code == std::errc::too_many_symbolic_link_levels)
    return std::optional<os::MadeDir>();
  return fail(coded("建入库目录失败：" + made.error().message));
}

// The source is written beside its name and linked into place whole: a
// killed writer leaves no torn file under the name, and the id stays free.
os::IoResult<> write_source(const os::MadeDir& folder, const fs::path& folder_path, std::string_view body,
                            Durability durability) {
  os::AtomicFile file = TRY(os::AtomicFile::create_in(folder.fd, folder_path, "source.lrq"));
  TRY(file.write(body));
  // Both calls are the exclusive step: a name already held comes back as already-exists, which
  // place_new_question answers with a new id or a clash message.
  return durability == Durability::synced ? file.commit_new() : file.place_new();
}

}  // namespace

// The JSON library finds this by argument-dependent lookup, so it has to stay in the namespace of
// its type. The order of the assignments is the order of the keys.
void to_json(nlohmann::ordered_json& j, const ApproveOutcome& o) {
  j = nlohmann::ordered_json::object();
  j["qid"] = o.qid;
  j["file"] = o.file;
  j["dup_confirmed"] = o.dup_confirmed;
  j["source_type"] = o.source_type;
}

EnsuredId ensure_meta_id(std::string_view text) {
  const MetaParse parsed = meta::parse_meta(text);
  if (auto it = parsed.map.find("id"); it != parsed.map.end()) {
    // An id that is blank or not a scalar counts as missing, so the text gets a fresh one instead
    // of an empty folder name.
    if (auto value = it->second.as_scalar_string(); value && !utf8::trim(*value).empty())
      return {std::move(*value), std::string(text)};
  }
  std::string id = ulid::issue(false);
  std::string out;
  // The 8 is the length of "%% id: " (7) plus the newline.
  out.reserve(text.size() + id.size() + 8);
  bool inserted = false;
  lines::Splitter lines(text);
  while (auto line = lines.next()) {
    out.append(*line);
    // The newline is put back only where the input had one, so a text that ends without one stays
    // that way.
    if (lines.terminated()) out += '\n';
    // Directly after the header the new line is the first id line of the block. replace_meta_id
    // therefore finds it even when a blank id line stays further down.
    if (!inserted && opens_block(*line)) {
      out.append("%% id: ").append(id).append("\n");
      inserted = true;
    }
  }
  return {std::move(id), std::move(out)};
}

std::string replace_meta_id(std::string_view text, std::string_view new_id) {
  std::string out;
  out.reserve(text.size() + new_id.size());
  bool inside = false;
  // Never reset, so with several blocks in a text only the first id line of them all changes.
  bool replaced = false;
  lines::Splitter lines(text);
  while (auto line = lines.next()) {
    const bool terminated = lines.terminated();
    if (opens_block(*line)) {
      inside = true;
    } else if (inside && closes_block(*line)) {
      inside = false;
    } else if (inside && !replaced && is_id_line(*line)) {
      // The whole line is written anew, so its indentation and anything behind the old id go too:
      // "  %%  id: a" becomes "%% id: n".
      out.append("%% id: ").append(new_id);
      if (terminated) out += '\n';
      replaced = true;
      continue;
    }
    out.append(*line);
    if (terminated) out += '\n';
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const Refusal& r) {
  j = nlohmann::ordered_json::object();
  j["line"] = r.line;
  j["message"] = r.message;
}

std::string refusal_text(const Refusal& r) {
  return r.line == 0 ? r.message : fmt::format("第 {} 行：{}", r.line, r.message);
}

std::string lint_errors(std::string_view text) { return joined(lint_refusals(text)); }

bool commits_as(std::string_view text, std::string_view written) {
  // Both with their id line, then both with the same one.
  constexpr std::string_view kAny = "-";
  // Example: `text` has no id and `written` has "%% id: q-1". The first gets a fresh id line, the
  // second keeps its own, then both lines read "%% id: -" and the rest is compared byte for byte.
  return replace_meta_id(ensure_meta_id(text).text, kAny) == replace_meta_id(ensure_meta_id(written).text, kAny);
}

Result<void, CodedError> reject_reserved_question_id(std::string_view id) {
  if (id == kReserved)
    return fail(coded("id `pending` 是导入系统保留占位，不能直接入库；请为原题指定正式 id 后重试"));
  return {};
}

os::IoResult<> create_only_write(const fs::path& path, std::string_view bytes) {
  // The file is ours (created exclusively): a half-written source must not
  // wait there for the next scan, so the file layer removes it on failure.
  return os::write_new_file(path, bytes, true);
}

void rollback_unindexed_question(std::string_view qid, const fs::path& source, bool folder_created,
                                 const CleanUp& clean_up) {
  std::error_code ec;
  if (folder_created) {
    // Must run before the folder goes, while what it cleans up is still there. Its failure is
    // logged and the removal goes on.
    if (clean_up) {
      if (auto done = clean_up(); !done)
        log::warn(kLogTarget, "[import approve] 索引前资产补偿失败，继续回收新建题目目录：" + done.error().text(),
                  {{"qid", qid}});
    }
    // Takes everything in the folder, including what the before-index step put there; right only
    // because this commit made the folder.
    fs::remove_all(source.parent_path(), ec);
    if (ec)
      log::warn(kLogTarget, "[import approve] 索引前题目目录补偿失败：" + os::IoError::from_code(ec).message,
                {{"qid", qid}});
    return;
  }
  // The folder was there before, so its other contents stay and `clean_up` is not called. A source
  // that is already gone is the wanted state and gives no warning.
  if (!fs::remove(source, ec) && ec && ec != std::errc::no_such_file_or_directory)
    log::warn(kLogTarget, "[import approve] 索引前 source 补偿失败：" + os::IoError::from_code(ec).message,
              {{"qid", qid}});
}

Result<NewQuestion, CodedError> check_new_question(std::string_view text) {
  Screened s = screen(text);
  if (s.reserved) return fail(std::move(*s.reserved));
  if (!s.lint.empty()) return fail(coded("入库前校验未通过：" + joined(s.lint)));
  // The move is spelled out because a member of a local is not moved from implicitly on return.
  return std::move(s.question);
}

std::vector<Refusal> commit_refusals(std::string_view text) {
  // The same screening as in check_new_question, so the two cannot disagree about a text.
  Screened s = screen(text);
  if (s.reserved) return {Refusal{0, std::move(s.reserved->detail)}};
  return std::move(s.lint);
}

Result<void, CodedError> settle_new_question_id(NewQuestion& question, index::Index& index, bool reassign) {
  auto indexed = index.src_file_for_qid(question.id);
  if (!indexed) return fail(index::coded(std::move(indexed).error().context("查询 id 冲突失败："), kCode));
  if (indexed->has_value()) {
    if (!reassign) return fail(taken_message(question.id));
    // Id and body change together, since the folder is named after one and the metadata block
    // holds the other. The new id is not looked up again; a file already under it is caught when
    // the question is placed.
    question.id = ulid::issue(true);
    question.body = replace_meta_id(question.body, question.id);
  }
  return {};
}

Result<PlacedQuestion, CodedError> place_new_question(const fs::path& root, NewQuestion question, bool reassign,
                                                      const BeforeWrite& before_write, Durability durability) {
  auto& [id, body] = question;
  // With reassignment this makes at most four attempts: the id it came with, then kMaxRetries = 3
  // new ones.
  for (int retries = 0;; ++retries) {
    const std::string rel = "items/" + id + ".q/source.lrq";
    const fs::path source = root / rel;
    const fs::path folder = source.parent_path();
    // Inside the loop, so that the caller hears of each new id before anything is written under
    // it.
    if (before_write) TRY(before_write(id, body));
    const auto made = TRY(make_question_folder(root, fs::path(rel).parent_path(), durability));
    const bool folder_created = made && made->created;
    // A link or file in the folder's place is turned into already-exists, so it takes the same
    // path below as a source file that is there.
    auto written =
        made ? write_source(*made, folder, body, durability) : os::IoResult<>(fail(os::IoError::already_exists()));
    if (written) return PlacedQuestion{std::move(id), rel, source, std::move(body), folder_created};
    // Before any retry or return, so that a failed attempt leaves no empty folder behind under an
    // id nobody uses.
    if (folder_created) remove_empty_dir(folder);
    // Only a held name is worth another id; any other error, such as a full disk, would meet the
    // next id too.
    if (!written.error().is_already_exists()) return fail(coded(fmt::format("写 {} 失败：{}", rel, written.error().message)));
    if (!reassign || retries >= kMaxRetries) return fail(clash_message(id));
    id = ulid::issue(true);
    body = replace_meta_id(body, id);
  }
}

index::Index::FileText file_to_index(const PlacedQuestion& placed) {
  index::Index::FileText file{placed.source, placed.rel, placed.body, {}};
  // Split from the text in memory that was just written; the file is not read again.
  scan_cmds::split_fragments(placed.body, file.fragments);
  return file;
}

Result<Committed, CodedError> indexed_or_taken_back(const PlacedQuestion& placed, Result<bool, index::Error> indexed,
                                                    const CleanUp& clean_up) {
  // Only failure matters here; the bool of a success is not looked at.
  if (!indexed) {
    rollback_unindexed_question(placed.qid, placed.source, placed.folder_created, clean_up);
    return fail(index::coded(std::move(indexed).error().context(fmt::format("索引 {} 失败：", placed.rel)), kCode));
  }
  return Committed{placed.qid, placed.rel};
}

Result<Committed, CodedError> index_placed_question(const PlacedQuestion& placed, index::Index& index,
                                                    const CleanUp& clean_up) {
  const index::Index::FileText file = file_to_index(placed);
  return indexed_or_taken_back(placed, index.index_file(file.abs_path, file.rel_path, file.content, file.fragments),
                               clean_up);
}

Result<Committed, CodedError> commit_new_question_impl(const fs::path& root, std::string_view text,
                                                       index::Index& index, bool reassign) {
  // The before-index step is called without a test, and an empty std::function would throw, hence
  // the lambda that does nothing. `clean_up` is tested before its call and may be empty.
  return commit_new_question_impl_with_before_index(
      root, text, index, reassign, [](std::string_view) -> Result<void, CodedError> { return {}; }, {});
}

Result<Committed, CodedError> commit_new_question_impl_with_before_index(const fs::path& root, std::string_view text,
                                                                         index::Index& index, bool reassign,
                                                                         const BeforeIndex& before_index,
                                                                         const CleanUp& clean_up,
                                                                         const BeforeWrite& before_write) {
  NewQuestion question = TRY(check_new_question(text));
  TRY(settle_new_question_id(question, index, reassign));
  // From here on only `placed` counts: the question was moved from, and its id may have changed
  // during placing.
  const PlacedQuestion placed = TRY(place_new_question(root, std::move(question), reassign, before_write));
  if (auto step = before_index(placed.qid); !step) {
    rollback_unindexed_question(placed.qid, placed.source, placed.folder_created, clean_up);
    // Passed on as the step gave it, without this commit's code.
    return fail(std::move(step).error());
  }
  return index_placed_question(placed, index, clean_up);
}

}  // namespace lorvix::import::commands
