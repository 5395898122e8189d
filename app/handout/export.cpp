// Pack writing. Sources and stubs are read at once (a source must be UTF-8,
// a stub decides which shared object follows); other asset files and shared
// objects are checked now and streamed into the archive when it is finished,
// so memory follows the largest small file, not the pack.
#include "app/handout/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/base/version.hpp"
#include "app/base/zipfile.hpp"
#include "app/storage/library_file.hpp"
#include "app/storage/media.hpp"
#include "core/base/utf8.hpp"
#include "core/mediaref.hpp"

namespace lorvix::export_ {

std::atomic<std::uint64_t> TMP_SEQ{0};

namespace {

using os::IoError;
using Stage = zipfile::Writer::AddError::Stage;

CodedError coded(std::string_view message) { return CodedError::colon("E-CMD-EXPORT", std::string(message)); }

// The size of a regular file that can be opened for reading.
os::IoResult<std::uint64_t> readable_size(const fs::path& path) {
  const os::UniqueFd fd = TRY(os::open_regular(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// What a failed add becomes: the entry could not be started, or its data taken.
CodedError add_failure(const zipfile::Writer::AddError& e, std::string_view write_text) {
  if (e.stage == Stage::Entry) return coded("写 zip entry 失败：" + e.message);
  return coded(std::string(write_text) + e.message);
}

// Entries written without compression: they deflated beyond the ratio the
// importer takes (a blank bitmap, a long repeated text).
using StoredEntries = std::unordered_set<std::string>;

zipfile::EntryProps entry_props(const StoredEntries& stored, const std::string& entry) {
  return {.store = stored.contains(entry)};
}

// What the pack holds so far, against what the importer reads.
class PackBudget {
 public:
  // `shown` names the entry for a refusal of its size.
  Result<void, CodedError> admit(std::uint64_t size, std::string_view shown) {
    if (++entries_ > kMaxPackEntries)
      return fail(coded(fmt::format("导出包的文件数超过导入上限 {}，这样的包无法再导入；请分批导出", kMaxPackEntries)));
    if (size > kMaxPackEntryBytes)
      return fail(coded(fmt::format("{} 超过导入的单文件上限 {} MiB，这样的包无法再导入", shown,
                                    kMaxPackEntryBytes / 1'048'576)));
    bytes_ += size;
    if (bytes_ > kMaxPackTotalBytes)
      return fail(coded(fmt::format("导出包的累计大小超过导入上限 {} GiB，这样的包无法再导入；请分批导出",
                                    kMaxPackTotalBytes / 1'073'741'824)));
    return {};
  }

 private:
  std::uint64_t entries_ = 0, bytes_ = 0;
};

class PackWriter {
 public:
  PackWriter(const fs::path& root, zipfile::Writer& zip, PackBudget& budget, const StoredEntries& stored)
      : root_(root), zip_(zip), budget_(budget), stored_(stored) {}

  Result<void, CodedError> add_question(const std::string& id) {
    const fs::path qdir = root_ / "items" / (id + ".q");
    auto text = os::read_text(qdir / "source.lrq");
    if (!text) return fail(coded(fmt::format("读题目 {} 源文件失败：{}", id, text.error().message)));
    TRY(budget_.admit(text->size(), "题目 " + id));
    const std::string entry = "items/" + id + ".q/source.lrq";
    if (auto added = zip_.add_bytes(entry, std::move(*text), props(entry)); !added)
      return fail(add_failure(added.error(), fmt::format("写题目 {} 失败：", id)));

    auto entries = os::list_dir(qdir / "assets");
    if (!entries) return {};  // no asset folder, or one that cannot be read: no assets
    for (const auto& entry : *entries) {
      if (entry.type != fs::file_type::regular) continue;  // sub-folders, links and the like stay out
      TRY(add_asset(id, entry.path));
    }
    return {};
  }

 private:
  Result<void, CodedError> add_asset(const std::string& id, const fs::path& path) {
    const std::string raw_name = path.filename().native();
    const std::string name = utf8::to_valid_lossy(raw_name);
    const std::string entry = "items/" + id + ".q/assets/" + name;
    const std::string read_text = fmt::format("读 {}/{} 失败：", id, name);
    const std::string write_text = fmt::format("写 {}/{} 失败：", id, name);

    if (!(raw_name.size() >= 9 && raw_name.ends_with(".mediaref"))) {
      auto size = readable_size(path);
      if (!size) return fail(coded(read_text + size.error().message));
      TRY(budget_.admit(*size, id + "/" + name));
      auto added = zip_.add_file(entry, path, *size,
                                 [read_text](std::string_view e) { return read_text + std::string(e); }, props(entry));
      if (!added) return fail(add_failure(added.error(), write_text));
      return {};
    }

    auto bytes = os::read_regular_file(path);
    if (!bytes) return fail(coded(read_text + bytes.error().message));
    auto stub = mediaref::parse(utf8::to_valid_lossy(*bytes));
    TRY(budget_.admit(bytes->size(), id + "/" + name));
    if (auto added = zip_.add_bytes(entry, std::move(*bytes), props(entry)); !added)
      return fail(add_failure(added.error(), write_text));
    if (!stub) return {};  // written as an asset, nothing more
    const std::string relpath = stub->shared_relpath();
    if (!shared_written_.insert(relpath).second) return {};
    const fs::path object = root_ / "shared" / "media" / relpath;
    const std::string missing =
        fmt::format("读共享媒体 {} 失败（{} 的 {} 指向的实体缺失）：", relpath, id, name);
    auto size = readable_size(object);
    if (!size) return fail(coded(missing + size.error().message));
    TRY(budget_.admit(*size, "共享媒体 " + relpath));
    const std::string shared = "shared_media/" + relpath;
    auto added = zip_.add_file(shared, object, *size,
                               [missing](std::string_view e) { return missing + std::string(e); }, props(shared));
    if (!added) return fail(add_failure(added.error(), fmt::format("写共享媒体 {} 失败：", relpath)));
    return {};
  }

  zipfile::EntryProps props(const std::string& entry) const { return entry_props(stored_, entry); }

  const fs::path& root_;
  zipfile::Writer& zip_;
  PackBudget& budget_;
  const StoredEntries& stored_;
  std::unordered_set<std::string> shared_written_;
};

Result<void, CodedError> add_folder_tree(const fs::path& root, const std::vector<std::string>& ids, zipfile::Writer& zip,
                                         PackBudget& budget, const StoredEntries& stored) {
  auto tree = folders::read_folders(root);
  if (!tree || tree->folders.empty()) return {};  // unreadable, missing or empty: no folder entry
  retain_items_in_scope(tree->folders, std::unordered_set<std::string>(ids.begin(), ids.end()));
  auto bytes = render_pretty(nlohmann::ordered_json(*tree));
  if (!bytes) return fail(coded("序列化 folders.json 失败：" + bytes.error()));
  TRY(budget.admit(bytes->size(), "folders.json"));
  if (auto added = zip.add_bytes("folders.json", std::move(*bytes), entry_props(stored, "folders.json")); !added)
    return fail(coded("写 folders.json 失败：" + added.error().message));
  return {};
}

Result<void, CodedError> add_manifest(const std::vector<std::string>& ids, const library::LibraryMeta& meta,
                                      zipfile::Writer& zip, PackBudget& budget, const StoredEntries& stored) {
  const PackManifest manifest{.schema = "1",
                              .source_library_uuid = meta.uuid,
                              .source_library_name = meta.name,
                              .exported_at = folders::now_rfc3339(),
                              .app_version = std::string(app::version()),
                              .question_count = ids.size(),
                              .question_ids = ids};
  auto bytes = render_pretty(nlohmann::ordered_json(manifest));
  if (!bytes) return fail(coded("序列化 manifest 失败：" + bytes.error()));
  TRY(budget.admit(bytes->size(), "manifest.json"));
  if (auto added = zip.add_bytes("manifest.json", std::move(*bytes), entry_props(stored, "manifest.json")); !added)
    return fail(coded("写 manifest 失败：" + added.error().message));
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PackManifest& m) {
  j = nlohmann::ordered_json::object();
  j["schema"] = m.schema;
  j["source_library_uuid"] = m.source_library_uuid ? nlohmann::ordered_json(*m.source_library_uuid) : nullptr;
  j["source_library_name"] = m.source_library_name;
  j["exported_at"] = m.exported_at;
  j["app_version"] = m.app_version;
  j["question_count"] = m.question_count;
  j["question_ids"] = m.question_ids;
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, PackManifest& out) {
  json_strict::ObjectReader r(v, "struct PackManifest");
  r.required("schema", out.schema);
  r.optional("source_library_uuid", out.source_library_uuid);
  r.required("source_library_name", out.source_library_name);
  r.required("exported_at", out.exported_at);
  r.required("app_version", out.app_version);
  r.required("question_count", out.question_count);
  r.required("question_ids", out.question_ids);
  return r.finish();
}

Result<PackManifest> parse_manifest(std::string_view text) { return as_text(library_file::parse<PackManifest>(text)); }

Result<std::string> render_pretty(const nlohmann::ordered_json& value) {
  auto text = TRY(as_text(library_file::render(value)));
  text.pop_back();  // the file form ends in a line feed; the pack's entries do not
  return text;
}

namespace {

// One pass of the archive through `fd`, which must be empty.
Result<void, CodedError> write_archive(const fs::path& root, const std::vector<std::string>& ids,
                                       const library::LibraryMeta& meta, int fd, const StoredEntries& stored) {
  auto zip = zipfile::Writer::over_fd(fd);
  if (!zip) return fail(coded("创建导出临时文件失败：" + zip.error()));
  PackBudget budget;
  PackWriter questions(root, *zip, budget, stored);
  for (const auto& id : ids) TRY(questions.add_question(id));
  TRY(add_folder_tree(root, ids, *zip, budget, stored));
  TRY(add_manifest(ids, meta, *zip, budget, stored));
  if (auto done = zip->finish(); !done) {
    if (done.error().from_entry) return fail(coded(done.error().message));
    return fail(coded("完成 zip 写入失败：" + done.error().message));
  }
  return {};
}

// The entries of the archive in `fd` that the importer refuses for their
// compression ratio, read back from its central directory.
Result<std::vector<std::string>, CodedError> entries_past_ratio(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(coded("读回导出包失败：" + IoError::from_errno(errno).message));
  auto zip = zipfile::Reader::from_fd(os::UniqueFd(copy));
  if (!zip) return fail(coded("读回导出包失败：" + zip.error()));
  std::vector<std::string> past;
  for (std::uint64_t i = 0; i < zip->entry_count(); ++i) {
    auto info = zip->entry(i);
    if (!info) return fail(coded("读回导出包失败：" + info.error()));
    if (info->compressed_size > 0 && info->size / info->compressed_size > kMaxPackRatio) past.push_back(info->name);
  }
  return past;
}

// The archive through `fd`, which the writer reads back as well; the caller
// flushes and places the file. Whether an entry deflates too far shows only
// once it is written, so an archive that holds such entries is written once
// more with them stored, which is rare and costs the one pass again.
Result<void, CodedError> write_pack_to(const fs::path& root, const std::vector<std::string>& ids,
                                       const library::LibraryMeta& meta, int fd) {
  StoredEntries stored;
  for (;;) {
    TRY(write_archive(root, ids, meta, fd, stored));
    const std::vector<std::string> past = TRY(entries_past_ratio(fd));
    if (past.empty()) return {};
    // A file that changed between the passes and deflates too far now.
    if (!stored.empty())
      return fail(coded(fmt::format("{} 的压缩比超过导入上限 {}:1，这样的包无法再导入；请再导出一次", past.front(),
                                    kMaxPackRatio)));
    stored.insert(past.begin(), past.end());
    if (::ftruncate(fd, 0) != 0) return fail(coded("重写导出临时文件失败：" + IoError::from_errno(errno).message));
  }
}

CodedError flush_failed(const IoError& e) { return coded("导出文件落盘失败：" + e.message); }

}  // namespace

Result<void, CodedError> write_pack(const fs::path& root, const std::vector<std::string>& ids,
                                    const library::LibraryMeta& meta, const fs::path& out_path) {
  int raw;
  do raw = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(coded("创建导出临时文件失败：" + IoError::from_errno(errno).message));
  os::UniqueFd fd(raw);
  TRY(write_pack_to(root, ids, meta, fd.get()));
  if (auto synced = os::sync_fd(fd.get()); !synced) return fail(flush_failed(synced.error()));
  if (const int err = fd.close(); err != 0) return fail(flush_failed(IoError::from_errno(err)));
  return {};
}

Result<QuestionDirs> list_question_dirs(const fs::path& root) {
  const fs::path items = root / "items";
  auto entries = os::list_dir(items);
  if (!entries) {
    if (entries.error().code == std::errc::no_such_file_or_directory) return QuestionDirs{};
    return fail("读 items 目录失败：" + entries.error().message);
  }
  QuestionDirs out;
  for (const auto& entry : *entries) {
    if (entry.type != fs::file_type::directory) continue;  // a link to a folder is not a question folder
    const std::string name = entry.path.filename().native();
    if (name.size() <= 2 || !name.ends_with(".q")) continue;
    if (utf8::is_valid(name)) {
      out.ids.push_back(name.substr(0, name.size() - 2));
      continue;
    }
    // Its name made readable is no id: a read by it would find nothing. A
    // folder without a source holds no question to miss.
    struct stat st {};
    if (::lstat((items / name / "source.lrq").c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out.not_utf8.push_back("items/" + utf8::to_valid_lossy(name) + "/source.lrq");
  }
  std::sort(out.ids.begin(), out.ids.end());
  std::sort(out.not_utf8.begin(), out.not_utf8.end());
  return out;
}

Result<std::vector<std::string>> list_all_question_dirs(const fs::path& root) {
  return std::move(TRY(list_question_dirs(root)).ids);
}

void retain_items_in_scope(folders::Nodes& nodes, const std::unordered_set<std::string>& ids) {
  for (auto& node : nodes) {
    std::erase_if(node.items, [&](const std::string& id) { return !ids.contains(id); });
    retain_items_in_scope(node.children, ids);
  }
}

void to_json(nlohmann::ordered_json& j, const ExportReport& r) {
  j = nlohmann::ordered_json::object();
  j["question_count"] = r.question_count;
  j["out_path"] = r.out_path;
  j["left_out"] = r.left_out;
}

std::string left_out_note(const std::vector<std::string>& left_out) {
  return fmt::format("{} 道题的文件夹名含非 UTF-8 字节，未导出：{}", left_out.size(), fmt::join(left_out, "、"));
}

fs::path next_tmp_path(const fs::path& out_path) {
  const std::string name = out_path.filename().native();
  const bool usable = !name.empty() && name != "." && name != ".." && utf8::is_valid(name);
  const std::uint64_t seq = TMP_SEQ.fetch_add(1, std::memory_order_relaxed);
  return out_path.parent_path() / fmt::format(".{}.tmp-{}-{}", usable ? name : "export", ::getpid(), seq);
}

std::vector<std::string> keep_exportable_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids)
    if (media::is_valid_question_id(id)) kept.push_back(id);
  return kept;
}

Result<QuestionDirs, CodedError> chosen_ids(const fs::path& library, const std::optional<std::vector<std::string>>& ids) {
  // A whole bank leaves out the questions it cannot carry and says so,
  // instead of one odd folder costing the teacher the whole export.
  QuestionDirs chosen;
  if (ids) chosen.ids = keep_exportable_ids(*ids);
  else chosen = TRY(as_plain(list_question_dirs(library)));
  if (chosen.ids.empty()) {
    if (chosen.not_utf8.empty()) return fail(coded("没有可导出的题目"));
    return fail(coded("没有可导出的题目（" + left_out_note(chosen.not_utf8) + "）"));
  }
  return chosen;
}

Result<ExportReport, CodedError> export_library(const fs::path& library,
                                                const std::optional<std::vector<std::string>>& ids,
                                                const std::string& out_path) {
  // Read as it stands: an export must not write the marker's uuid back-fill.
  auto meta = library::read_library_unchanged(library);
  if (!meta) return fail(coded("读题库 meta 失败：" + meta.error().text()));
  QuestionDirs chosen = TRY(chosen_ids(library, ids));

  const fs::path target(out_path);
  os::sweep_stale_tmps_beside(target);
  auto out = os::AtomicFile::create_as(next_tmp_path(target), target);
  if (!out) return fail(coded("创建导出临时文件失败：" + out.error().message));
  TRY(write_pack_to(library, chosen.ids, *meta, out->fd()));
  if (auto synced = out->sync(); !synced) return fail(flush_failed(synced.error()));
  if (auto moved = out->commit(); !moved) return fail(coded("导出文件落位失败：" + moved.error().message));
  return ExportReport{chosen.ids.size(), out_path, std::move(chosen.not_utf8)};
}

}  // namespace lorvix::export_
