// Pack import. Nothing of the archive is trusted: sizes are checked before
// and while inflating, every name must stay inside the temporary folder, ids
// are checked before they become paths, and a shared object enters the
// content-addressed store only when its bytes are the ones its stub names.
#include "app/import/pack.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "app/base/bounded_parallel_map.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/handout/export.hpp"
#include "app/import/commands.hpp"
#include "app/import_model/events.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/write_lock.hpp"
#include "app/logging/log.hpp"
#include "app/storage/media.hpp"
#include "app/storage/media_ingest.hpp"
#include "app/storage/sync.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"
#include "core/mediaref.hpp"
#include "core/parser.hpp"

namespace lorvix::import::pack {

std::atomic<std::uint64_t> TMP_SEQ{0};

namespace {

using os::IoError;

constexpr std::string_view kLogTarget = "lorvix::import";
constexpr std::string_view kTempPrefix = "lorvix-import-pack-";

CodedError coded(std::string message) { return CodedError::colon("E-CMD-IMPORT-PACK", std::move(message)); }

// A turn at the index for one step of the import: the caller waits for what
// orders the index's writers, runs the step on the index and lets go.
using IndexTurn = std::function<Result<void, CodedError>(const std::function<void(index::Index&)>&)>;

std::string label(std::string_view name) { return fmt::format("entry `{}` ", name); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A pack id that cannot name a folder: refused before it becomes a path.
constexpr std::string_view kBadId = "题目 id 不合法（疑似路径穿越），已跳过";

// The words of a failure as the report lists them, without its code.
std::string reason(const CodedError& e) { return e.detail; }

// FNV-1a of the text after the metadata block: equal for sources that differ only there.
std::string body_hash(std::string_view text) { return dedup::content_hash(parser::content_after_meta(text)); }

Result<ExtractedPack, CodedError> make_temp_dir() {
  const fs::path base = fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(base, ec);
  // mkdtemp: mode 0700 and a fresh name, so nobody can plant a folder or link here first.
  std::string pattern = (base / fmt::format("{}{}-{}-XXXXXX", kTempPrefix, ::getpid(), TMP_SEQ.fetch_add(1))).string();
  if (!::mkdtemp(pattern.data())) return fail(coded("建临时目录失败：" + IoError::from_errno(errno).message));
  return ExtractedPack(fs::path(pattern));
}

class Extractor {
 public:
  // `pack`: the pack as the teacher named it, which failures name; the
  // temporary folder is no name of theirs.
  Extractor(const zipfile::Reader& zip, const fs::path& dir, const fs::path& pack) : zip_(zip), dir_(dir), pack_(pack) {}

  Result<void, CodedError> run() {
    for (std::uint64_t i = 0; i < zip_.entry_count(); ++i) TRY(extract(i));
    return {};
  }

 private:
  Result<void, CodedError> extract(std::uint64_t index) {
    auto stream = zip_.open(index);
    if (!stream) return fail(coded(fmt::format("解压 entry #{} 失败：{}", index, stream.error())));
    auto info = zip_.entry(index);
    if (!info) return fail(coded("读 zip entry 名称失败：" + info.error()));
    const std::string& name = info->name;
    if (name.ends_with('/') || name.ends_with('\\')) return {};  // a folder entry
    auto target = sync::validate_lib_rel(dir_, name);
    if (!target) return fail(coded(label(name) + "路径不合法（疑似路径穿越），拒绝导入"));

    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return fail(unpack_failed(name, IoError::from_code(ec)));
    // Only regular files are made, whatever the entry claims to be.
    os::UniqueFd out(::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(unpack_failed(name, IoError::from_errno(errno)));

    std::uint64_t entry_bytes = 0;
    char chunk[kChunkBytes];
    for (;;) {
      auto n = stream->read(chunk, sizeof chunk);
      if (!n) {
        if (n.error().kind == zipfile::ReadError::Kind::Oversize)
          return fail(coded(label(name) + fmt::format("实际解压超过 CD 声明 {} MiB（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝导入",
                                                       info->size / 1'048'576)));
        return fail(coded(fmt::format("读 entry `{}` 解压流失败：{}", name, n.error().message)));
      }
      if (*n == 0) return {};
      entry_bytes = add_saturating(entry_bytes, *n);
      total_bytes_ = add_saturating(total_bytes_, *n);
      if (entry_bytes > kMaxEntryBytes)
        return fail(coded(label(name) + "实际解压超单文件上限（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝导入"));
      if (total_bytes_ > kMaxTotalBytes) return fail(coded("包累计实际解压超上限（疑似 zip bomb），出于安全考虑拒绝导入"));
      if (auto written = os::write_all(out.get(), std::string_view(chunk, *n)); !written)
        return fail(unpack_failed(name, written.error()));
    }
  }

  CodedError unpack_failed(std::string_view entry, const IoError& e) const {
    return coded(fmt::format("解压 {} 的 {} 到临时文件夹失败：{}", pack_.string(), entry, e.message));
  }

  const zipfile::Reader& zip_;
  const fs::path& dir_;
  const fs::path& pack_;
  std::uint64_t total_bytes_ = 0;
};

Result<export_::PackManifest, CodedError> read_manifest(const fs::path& dir) {
  auto text = os::read_text(dir / "manifest.json");
  if (!text) return fail(coded("读 manifest.json 失败：" + text.error().message));
  auto manifest = export_::parse_manifest(*text);
  if (!manifest) return fail(coded("manifest.json 解析失败：" + manifest.error()));
  if (manifest->schema != "1")
    return fail(coded(fmt::format("这个导出包版本（schema={}）与当前应用支持的版本（schema=1）不匹配，无法导入",
                                  manifest->schema)));
  return std::move(*manifest);
}

// Copies a shared object from the pack into the store, after checking that
// it is the object its stub names.
Result<void, CodedError> copy_shared_object(const fs::path& pack_dir, const fs::path& root, const mediaref::MediaRef& stub) {
  const std::string relpath = stub.shared_relpath();
  const fs::path target = root / "shared" / "media" / relpath;
  std::error_code ec;
  if (fs::is_regular_file(fs::status(target, ec))) return {};
  const fs::path object = pack_dir / "shared_media" / relpath;
  auto readable = os::open_regular(object);
  if (!readable) return fail(coded(fmt::format("包内共享媒体 {} 缺失：{}", relpath, readable.error().message)));
  // The store's hash, as the stub carries it: the first 12 characters of the SHA-256.
  auto hash = media_ingest::hash_file(object);
  if (!hash) return fail(coded(fmt::format("包内共享媒体 {} 缺失：{}", relpath, hash.error().message())));
  const std::uint64_t size = fs::file_size(object, ec);
  if (ec || *hash != stub.hash || size != stub.size)
    return fail(coded(fmt::format("包内共享媒体 {} 与引用记录的 sha256/size 不符，拒绝写入共享媒体库", relpath)));
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(coded("建共享媒体目录失败：" + IoError::from_code(ec).message));
  if (auto copied = os::atomic_copy(object, target); !copied)
    return fail(coded(fmt::format("写共享媒体 {} 失败：{}", relpath, copied.error().message)));
  return {};
}

// The pack's questions committed in batches. A batch's questions are read
// and checked in manifest order, looked up in the index, their sources and
// files written side by side on the pool (their folders synced once each and
// the items folder once for the batch) and indexed in one transaction. Only
// the look-ups and the indexing hold the index, each in a turn of its own, so
// that a save beside the import waits for one of them at most. A question
// that fails on the way is taken back alone, as a commit of its own would be.
class QuestionImport {
 public:
  QuestionImport(const fs::path& pack_dir, const fs::path& root, ImportMergeReport& report, runtime::Runtime* pool)
      : pack_dir_(pack_dir), root_(root), report_(report), pool_(pool) {}

  Result<void, CodedError> run(const std::vector<std::string>& ids, const IndexTurn& turn) {
    for (std::size_t next = 0; next < ids.size();) {
      std::vector<Entry> batch = read_batch(ids, next);
      TRY(turn([&](index::Index& index) {
        for (Entry& e : batch) look_up(e, index);
      }));
      write_files(batch);
      TRY(turn([&](index::Index& index) { index_batch(batch, index); }));
      for (Entry& e : batch) report(e);
    }
    return {};
  }

 private:
  static constexpr std::size_t kBatch = 256;
  static constexpr std::size_t kRuns = 8;

  // One question of the manifest, in the report's terms.
  struct Entry {
    std::string pack_id;
    enum class Kind { failed, checked, skipped, stored } kind = Kind::failed;
    std::string failure;             // failed: why; skipped or stored: a media failure, if any
    std::string text;                // checked: the pack's source
    commands::NewQuestion question;  // checked, stored: its id and text
    commands::PlacedQuestion placed;  // written: where, under its final id
    bool written = false;
    bool media_of_skipped = false;   // skipped: an earlier import may have died before its files
  };

  // The next questions of the manifest, read and checked without the index:
  // up to a batch of them, ending before one whose id a question of the
  // batch may take (it is looked up once the batch is in).
  std::vector<Entry> read_batch(const std::vector<std::string>& ids, std::size_t& next) {
    std::vector<Entry> batch;
    std::unordered_set<std::string> claimed;
    std::size_t checked = 0;
    for (; next < ids.size() && checked < kBatch; ++next) {
      Entry e{.pack_id = ids[next]};
      const std::string& id = e.pack_id;
      if (!media::is_valid_question_id(id) || !sync::validate_lib_rel(pack_dir_, "items/" + id + ".q")) {
        e.failure = std::string(kBadId);
        batch.push_back(std::move(e));
        continue;
      }
      auto text = os::read_text(pack_dir_ / "items" / (id + ".q") / "source.lrq");
      if (!text) {
        e.failure = "读包内题目失败：" + text.error().message;
        batch.push_back(std::move(e));
        continue;
      }
      std::string meta_id = commands::ensure_meta_id(*text).id;
      if (claimed.contains(id) || claimed.contains(meta_id)) break;
      claimed.insert(id);
      claimed.insert(std::move(meta_id));
      e.kind = Entry::Kind::checked;
      e.text = std::move(*text);
      ++checked;
      batch.push_back(std::move(e));
    }
    return batch;
  }

  // Skipped when the library holds the same body under the id; else the
  // question checked and its id settled against the index.
  void look_up(Entry& e, index::Index& index) {
    if (e.kind != Entry::Kind::checked) return;
    auto failed = [&](std::string reason) {
      e.kind = Entry::Kind::failed;
      e.failure = std::move(reason);
    };
    auto existing = index.src_file_for_qid(e.pack_id);
    if (!existing) return failed("查询 id 冲突失败：" + existing.error().message);
    if (*existing) {
      // A question deleted since (its rows kept for recovery) is not in the
      // library: the pack's comes in, under a new id as the id is known.
      auto current = os::read_regular_file(root_ / **existing);
      if (!current && current.error().code != std::errc::no_such_file_or_directory)
        return failed("读目标库现有题目失败：" + current.error().message);
      if (current && body_hash(e.text) == body_hash(*current)) {
        e.kind = Entry::Kind::skipped;
        e.media_of_skipped = **existing == "items/" + e.pack_id + ".q/source.lrq";
        return;
      }
    }
    auto checked = commands::check_new_question(e.text);
    if (!checked) return failed(reason(checked.error()));
    if (auto settled = commands::settle_new_question_id(*checked, index, true); !settled)
      return failed(reason(settled.error()));
    e.kind = Entry::Kind::stored;
    e.question = std::move(*checked);
  }

  // The batch's sources and files, written side by side.
  void write_files(std::vector<Entry>& batch) {
    std::vector<Entry*> stored;
    for (Entry& e : batch) {
      if (e.kind == Entry::Kind::stored) stored.push_back(&e);
      if (e.kind == Entry::Kind::skipped && e.media_of_skipped)
        if (auto media = copy_question_media(pack_dir_, e.pack_id, root_, e.pack_id, MediaCopy::only_missing); !media)
          e.failure = "题目已导入但媒体拷贝失败：" + reason(media.error());
    }
    if (stored.empty()) return;
    const fs::path items_path = root_ / "items";
    auto items = os::make_dir_beneath(root_, "items");
    if (!items) {
      for (Entry* e : stored) fail_entry(*e, "建入库目录失败：" + items.error().message);
      return;
    }
    const std::size_t n = stored.size(), runs = std::min(kRuns, n);
    concurrency::run_in_batches(pool_, runs, runs, [&](std::size_t run) {
      for (std::size_t i = run * n / runs; i < (run + 1) * n / runs; ++i) write(*stored[i], items->fd, items_path);
    });
    os::sync_dir(items->fd, items_path);
  }

  // The question's source and files, its folder synced.
  void write(Entry& e, const os::UniqueFd& items, const fs::path& items_path) {
    auto placed = commands::place_new_question(root_, e.question, true, {},
                                               commands::Durability::folder_left_to_caller);
    if (!placed) return fail_entry(e, reason(placed.error()));
    e.placed = std::move(*placed);
    e.written = true;
    if (auto media = copy_question_media(pack_dir_, e.pack_id, root_, e.placed.qid); !media)
      e.failure = "题目已导入但媒体拷贝失败：" + reason(media.error());
    if (auto folder = os::open_dir_at(items, e.placed.qid + ".q"))
      os::sync_dir(*folder, items_path / (e.placed.qid + ".q"));
  }

  // One transaction for the batch (each source on its own when it fails);
  // one that cannot be indexed is taken back.
  static void index_batch(std::vector<Entry>& batch, index::Index& index) {
    std::vector<Entry*> written;
    std::vector<index::Index::FileText> files;
    for (Entry& e : batch) {
      if (!e.written) continue;
      written.push_back(&e);
      files.push_back(commands::file_to_index(e.placed));
    }
    if (files.empty()) return;
    auto indexed = index.index_files(files);
    for (std::size_t i = 0; i < written.size(); ++i)
      if (auto done = commands::indexed_or_taken_back(written[i]->placed, std::move(indexed[i]), {}); !done)
        fail_entry(*written[i], reason(done.error()));
  }

  static void fail_entry(Entry& e, std::string reason) {
    e.kind = Entry::Kind::failed;
    e.written = false;
    e.failure = std::move(reason);
  }

  void report(Entry& e) {
    switch (e.kind) {
      case Entry::Kind::failed:
      case Entry::Kind::checked:
        report_.failed.emplace_back(e.pack_id, std::move(e.failure));
        return;
      case Entry::Kind::skipped:
        report_.skipped_duplicate.push_back(e.pack_id);
        break;
      case Entry::Kind::stored:
        if (e.placed.qid == e.pack_id) report_.imported.push_back(e.pack_id);
        else report_.reassigned.emplace_back(e.pack_id, e.placed.qid);
        break;
    }
    if (!e.failure.empty()) report_.failed.emplace_back(e.pack_id, std::move(e.failure));
  }

  const fs::path& pack_dir_;
  const fs::path& root_;
  ImportMergeReport& report_;
  runtime::Runtime* pool_;
};

Result<void> merge_folders(const fs::path& pack_dir, const fs::path& root, const ImportMergeReport& report) {
  const fs::path file = pack_dir / "folders.json";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return {};
  auto text = os::read_text(file);
  if (!text) return fail("读包内 folders.json 失败：" + text.error().message);
  auto pack_tree = folders::parse_folders(*text);
  if (!pack_tree) return fail("包内 folders.json 解析失败：" + pack_tree.error().text());
  if (pack_tree->folders.empty()) return {};

  IdMap ids;
  for (const auto& id : report.imported) ids.emplace(id, id);
  for (const auto& [from, to] : report.reassigned) ids.emplace(from, to);
  auto tree = folders::read_folders(root);
  if (!tree) return fail("读目标库 folders.json 失败：" + tree.error().text());
  merge_folder_nodes(pack_tree->folders, tree->folders, ids);
  if (auto written = folders::write_folders(root, *tree); !written)
    return fail("写目标库 folders.json 失败：" + written.error().text());
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ImportMergeReport& r) {
  auto pairs = [](const std::vector<std::pair<std::string, std::string>>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [a, b] : list) out.push_back({a, b});
    return out;
  };
  j = nlohmann::ordered_json::object();
  j["imported"] = r.imported;
  j["skipped_duplicate"] = r.skipped_duplicate;
  j["reassigned"] = pairs(r.reassigned);
  j["failed"] = pairs(r.failed);
}

ExtractedPack::~ExtractedPack() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<void, CodedError> check_central_directory(
    std::uint64_t entry_count, const std::function<Result<zipfile::EntryInfo>(std::uint64_t)>& entry) {
  if (entry_count > kMaxEntries)
    return fail(coded(fmt::format("包内 entry 数 {} 超上限 {}，出于安全考虑拒绝导入", entry_count, kMaxEntries)));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < entry_count; ++i) {
    auto info = entry(i);
    if (!info) return fail(coded(fmt::format("读 entry #{} 元数据失败：{}", i, info.error())));
    if (info->size > kMaxEntryBytes)
      return fail(coded(label(info->name) + "声明未压缩大小超单文件上限，出于安全考虑拒绝导入"));
    if (info->compressed_size > 0 && info->size / info->compressed_size > kMaxRatio)
      return fail(coded(label(info->name) + "压缩比异常（疑似 zip bomb），出于安全考虑拒绝导入"));
    total = add_saturating(total, info->size);
    if (total > kMaxTotalBytes) return fail(coded("包累计声明未压缩大小超上限，出于安全考虑拒绝导入"));
  }
  return {};
}

std::size_t sweep_stale_import_dirs() {
  std::error_code ec;
  auto entries = os::list_dir(fs::temp_directory_path(ec));
  if (ec || !entries) return 0;
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    if (entry.type != fs::file_type::directory) continue;
    const std::string file_name = entry.path.filename().native();
    std::string_view name = file_name;
    if (!name.starts_with(kTempPrefix)) continue;
    name.remove_prefix(kTempPrefix.size());
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    const bool named = err == std::errc() && end != name.data() && end != name.data() + name.size() && *end == '-';
    if (!named || !os::writer_ended(pid)) continue;
    // The system's temporary folder is shared: only our own user's folders.
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (fs::remove_all(entry.path, ec) > 0 && !ec) ++removed;
  }
  return removed;
}

Result<ExtractedPack, CodedError> extract_pack_to_tempdir(const fs::path& pack_path) {
  sweep_stale_import_dirs();
  // Non-blocking and regular files only: a FIFO named as the pack cannot hang the import.
  auto fd = os::open_regular(pack_path);
  if (!fd) return fail(coded(fmt::format("打开 {} 失败：{}", pack_path.string(), fd.error().message)));
  auto zip = zipfile::Reader::from_fd(std::move(*fd));
  if (!zip) return fail(coded("包结构损坏或不是有效的 .lrpack：" + zip.error()));
  TRY(check_central_directory(zip->entry_count(), [&](std::uint64_t i) { return zip->entry(i); }));
  ExtractedPack extracted = TRY(make_temp_dir());
  TRY(Extractor(*zip, extracted.dir(), pack_path).run());
  return extracted;
}

namespace {

// One file into the assets folder: over one of the same name, or only where
// none is (a name already taken then counts as done). The folder is synced
// once after its last file.
os::IoResult<> place_asset(const os::MadeDir& folder, const fs::path& folder_path, const fs::path& name,
                           const std::function<os::IoResult<>(os::AtomicFile&)>& fill, MediaCopy mode) {
  os::AtomicFile file = TRY(os::AtomicFile::create_in(folder.fd, folder_path, name.native()));
  TRY(fill(file));
  if (mode == MediaCopy::replace) return file.place();
  auto placed = file.place_new();
  if (!placed && placed.error().is_already_exists()) return {};
  return placed;
}

}  // namespace

Result<void, CodedError> copy_question_media(const fs::path& pack_dir, std::string_view pack_id,
                                             const fs::path& root, std::string_view stored_id, MediaCopy mode) {
  const fs::path source = pack_dir / "items" / (std::string(pack_id) + ".q") / "assets";
  auto entries = os::list_dir(source);
  if (!entries) return {};  // no assets in the pack
  // Made beneath the library without following a link, as the question's folder.
  const fs::path rel = fs::path("items") / (std::string(stored_id) + ".q") / "assets";
  auto folder = os::make_dir_beneath(root, rel);
  if (!folder) return fail(coded("建 assets 目录失败：" + folder.error().message));
  const fs::path target = root / rel;
  // What was placed before a failure stays too.
  struct SyncAtEnd {
    const os::MadeDir& folder;
    const fs::path& shown;
    ~SyncAtEnd() { os::sync_dir(folder.fd, shown); }
  } sync_at_end{*folder, target};
  for (const auto& entry : *entries) {
    if (entry.type != fs::file_type::regular) continue;
    const fs::path raw = entry.path.filename();
    const std::string name = utf8::to_valid_lossy(raw.native());
    const std::string read_failed = fmt::format("读包内 {}/{} 失败：", pack_id, name);
    const std::string write_failed = fmt::format("写 {}/{} 失败：", stored_id, name);
    if (!name.ends_with(".mediaref")) {
      // Streamed, not held in memory: an asset may be large.
      auto readable = os::open_regular(entry.path);
      if (!readable) return fail(coded(read_failed + readable.error().message));
      auto copy = [&](os::AtomicFile& file) { return file.copy_from(*readable); };
      if (auto copied = place_asset(*folder, target, raw, copy, mode); !copied)
        return fail(coded(write_failed + copied.error().message));
      continue;
    }
    auto bytes = os::read_regular_file(entry.path);
    if (!bytes) return fail(coded(read_failed + bytes.error().message));
    auto write = [&](os::AtomicFile& file) { return file.write(*bytes); };
    if (auto written = place_asset(*folder, target, raw, write, mode); !written)
      return fail(coded(write_failed + written.error().message));
    auto stub = mediaref::parse(utf8::to_valid_lossy(*bytes));
    if (!stub) continue;  // copied as it is
    TRY(copy_shared_object(pack_dir, root, *stub));
  }
  return {};
}

void merge_folder_nodes(const folders::Nodes& pack_nodes, folders::Nodes& target, const IdMap& ids) {
  for (const auto& node : pack_nodes) {
    auto found = folders::find_or_create_path(target, {node.name});
    if (!found) continue;  // a one-level path is never too deep
    folders::FolderNode& into = **found;
    if (!ids.empty() && !node.items.empty()) {
      std::unordered_set<std::string> held(into.items.begin(), into.items.end());
      for (const auto& item : node.items) {
        auto mapped = ids.find(item);
        if (mapped == ids.end()) continue;
        if (held.insert(mapped->second).second) into.items.push_back(mapped->second);
      }
    }
    merge_folder_nodes(node.children, into.children, ids);
  }
}

void sync_folder_members_after_import(const fs::path& root, index::Index& index) {
  if (!folders::folders_file_exists(root)) return;
  auto tree = folders::read_folders(root);
  if (!tree) {
    log::warn(kLogTarget,
              "[import_pack] folders.json 解析失败，本次跳过 folder_members 同步（不影响已导入的题目）：" + tree.error().text());
    return;
  }
  if (auto rebuilt = index.rebuild_folder_members(tree->folders); !rebuilt)
    log::warn(kLogTarget, "[import_pack] folder_members 同步失败（题目与 folders.json 已正确落盘，下次重扫自愈）：" +
                              rebuilt.error().message);
}

namespace {

Result<ImportMergeReport, CodedError> import_pack_in_turns(const fs::path& pack_dir,
                                                          const export_::PackManifest& manifest, const fs::path& root,
                                                          const IndexTurn& turn, runtime::Runtime* pool) {
  ImportMergeReport report;
  TRY(QuestionImport(pack_dir, root, report, pool).run(manifest.question_ids, turn));
  // The merge and the members it gives in the tree's turn: a folder made,
  // moved or filled meanwhile is neither written over nor left out of the
  // index.
  TRY(turn([&](index::Index& index) {
    auto tree_turn = folders::TreeTurn::take(root);
    if (!tree_turn) {
      report.failed.emplace_back("(folders.json)", tree_turn.error().text());
      return;
    }
    if (auto merged = merge_folders(pack_dir, root, report); !merged)
      report.failed.emplace_back("(folders.json)", merged.error());
    sync_folder_members_after_import(root, index);
  }));
  return report;
}

}  // namespace

Result<ImportMergeReport, CodedError> import_pack_impl(index::Index& index, const fs::path& root,
                                                       const fs::path& pack_path, runtime::Runtime* pool) {
  const ExtractedPack extracted = TRY(extract_pack_to_tempdir(pack_path));
  const export_::PackManifest manifest = TRY(read_manifest(extracted.dir()));
  const IndexTurn turn = [&index](const std::function<void(index::Index&)>& work) -> Result<void, CodedError> {
    work(index);
    return {};
  };
  return import_pack_in_turns(extracted.dir(), manifest, root, turn, pool);
}

void to_json(nlohmann::ordered_json& j, const PackRefusal& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["message"] = r.message;
  j["reasons"] = r.reasons;
}

void to_json(nlohmann::ordered_json& j, const ImportPreview& p) {
  j = nlohmann::ordered_json::object();
  j["question_count"] = p.question_count;
  j["refused"] = p.refused;
}

std::optional<PackRefusal> refusal_of(std::string_view id, std::string_view text) {
  if (!media::is_valid_question_id(id)) return PackRefusal{std::string(id), std::string(kBadId), {{0, std::string(kBadId)}}};
  auto checked = commands::check_new_question(text);
  if (checked) return std::nullopt;
  return PackRefusal{std::string(id), reason(checked.error()), commands::commit_refusals(text)};
}

Result<ImportPreview, CodedError> preview_import(const fs::path& root,
                                                 const std::optional<std::vector<std::string>>& ids,
                                                 runtime::Runtime* pool) {
  const std::vector<std::string> chosen = TRY(export_::chosen_ids(root, ids)).ids;
  // Read and judged side by side; a source the export cannot read fails the
  // export itself, which says so.
  const std::size_t n = chosen.size(), runs = std::min<std::size_t>(8, n);
  std::vector<std::optional<PackRefusal>> judged(n);
  concurrency::run_in_batches(pool, runs, runs, [&](std::size_t run) {
    for (std::size_t i = run * n / runs; i < (run + 1) * n / runs; ++i) {
      const std::string& id = chosen[i];
      if (!media::is_valid_question_id(id)) judged[i] = refusal_of(id, "");
      else if (auto text = os::read_text(root / "items" / (id + ".q") / "source.lrq")) judged[i] = refusal_of(id, *text);
    }
  });
  ImportPreview out{chosen.size(), {}};
  for (auto& r : judged)
    if (r) out.refused.push_back(std::move(*r));
  return out;
}

Result<ImportMergeReport, AppError> import_pack(const fs::path& root, const fs::path& pack_path, SearchState& search,
                                               runtime::Runtime* pool) {
  // The scan orders itself against the saves that run meanwhile.
  auto rebuilt = scan_cmds::build_index(root, {.pool = pool});
  if (!rebuilt) return fail(to_app_error(coded("导入前重建题库索引失败：" + rebuilt.error().message)));
  auto extracted = extract_pack_to_tempdir(pack_path);
  if (!extracted) return fail(to_app_error(std::move(extracted).error()));
  auto manifest = read_manifest(extracted->dir());
  if (!manifest) return fail(to_app_error(std::move(manifest).error()));
  {
    auto guard = TRY(sync_util::lock_or_report(search.index));
    *guard = std::move(rebuilt->index);
    search_state::publish(search, guard);
  }
  // Each batch waits for the open index and holds it for its own writes
  // only, so a save waits for one batch at most. The open index serves
  // while it is this library's (a rebuild meanwhile replaces it); after
  // another library was opened, a connection of the import's own.
  std::optional<index::Index> own;
  const IndexTurn turn = [&](const std::function<void(index::Index&)>& work) -> Result<void, CodedError> {
    auto guard = TRY(sync_util::lock_or_report_coded(search.index));
    if (guard->has_value() && index::check_loaded_root(root, **guard)) {
      work(**guard);
      return {};
    }
    if (!own) {
      auto opened = index::Index::open(root);
      if (!opened) return fail(index::coded(std::move(opened).error(), "E-CMD-IMPORT-PACK"));
      own = std::move(*opened);
    }
    work(*own);
    return {};
  };
  auto report = import_pack_in_turns(extracted->dir(), *manifest, root, turn, pool);
  if (!report) return fail(to_app_error(std::move(report).error()));
  return std::move(*report);
}

}  // namespace lorvix::import::pack

namespace lorvix::commands {

void register_pack_commands(Registry& registry) {
  registry.add("import_pack", Mode::Async, {"lib_path", "pack_path", "search", "runtime"},
               [](const std::string& lib_path, const std::string& pack_path, SearchState& search,
                  runtime::Runtime& runtime) -> Result<import::pack::ImportMergeReport, AppError> {
                 TRY(import::writable_library_root(lib_path));
                 return import::pack::import_pack(lib_path, pack_path, search, &runtime);
               });
  registry.add("check_library_export", Mode::Async, {"library", "question_ids", "runtime"},
               [](const std::string& library, const std::optional<std::vector<std::string>>& question_ids,
                  runtime::Runtime& runtime) -> Result<import::pack::ImportPreview, AppError> {
                 auto preview = import::pack::preview_import(library, question_ids, &runtime);
                 if (!preview) return fail(to_app_error(std::move(preview).error()));
                 return std::move(*preview);
               });
}

}  // namespace lorvix::commands
