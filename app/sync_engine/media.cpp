#include "app/sync_engine/media.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "app/base/os/dir_stamp.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/file_clock.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/logging/log.hpp"
#include "app/storage/media_db.hpp"
#include "app/storage/media_ingest.hpp"
#include "app/storage/save.hpp"
#include "app/storage/sync.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/now.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"

namespace lorvix::cloud_sync {

namespace {

bool entry_less(const MediaSnapshotEntry& a, const MediaSnapshotEntry& b) {
  return std::tie(a.filename, a.hash, a.ext, a.placement) < std::tie(b.filename, b.hash, b.ext, b.placement);
}

}  // namespace

std::string_view placement_text(api::MediaPlacement p) {
  return p == api::MediaPlacement::entity ? "entity" : "shared";
}

std::string media_snapshot(std::vector<MediaSnapshotEntry> entries) {
  std::sort(entries.begin(), entries.end(), entry_less);
  // Written by hand, the same bytes as the JSON library's dump: this runs
  // for every question of every push and hydration. Text that is not UTF-8
  // takes the library's replacement rules instead.
  const bool utf8_only = std::all_of(entries.begin(), entries.end(), [](const MediaSnapshotEntry& e) {
    return utf8::is_valid(e.filename) && utf8::is_valid(e.hash) && utf8::is_valid(e.ext) && utf8::is_valid(e.placement);
  });
  if (utf8_only) {
    std::string out = "[";
    for (const auto& e : entries) {
      if (out.size() > 1) out += ',';
      out += "{\"filename\":";
      api::append_json_string(out, e.filename);
      out += ",\"hash\":";
      api::append_json_string(out, e.hash);
      out += ",\"ext\":";
      api::append_json_string(out, e.ext);
      out += ",\"placement\":";
      api::append_json_string(out, e.placement);
      out += '}';
    }
    out += ']';
    return out;
  }
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (auto& e : entries) {
    nlohmann::ordered_json o;
    o["filename"] = std::move(e.filename);
    o["hash"] = std::move(e.hash);
    o["ext"] = std::move(e.ext);
    o["placement"] = std::move(e.placement);
    arr.push_back(std::move(o));
  }
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string media_snapshot(const std::vector<api::SyncMediaRef>& refs) {
  std::vector<MediaSnapshotEntry> entries;
  entries.reserve(refs.size());
  for (const auto& r : refs)
    entries.push_back({r.filename, r.hash, r.ext, std::string(placement_text(r.placement))});
  return media_snapshot(std::move(entries));
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, MediaSnapshotEntry& out) {
  json_strict::ObjectReader r(v, "struct MediaSnapshotEntry");
  r.accept_array();
  r.required("filename", out.filename).required("hash", out.hash).required("ext", out.ext);
  r.required("placement", out.placement);
  return r.finish();
}

std::optional<std::vector<MediaSnapshotEntry>> read_media_snapshot(std::string_view text) {
  auto entries = json_strict::read<std::vector<MediaSnapshotEntry>>(text);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

std::optional<std::string> legacy_media_snapshot(std::string_view snapshot) {
  const auto entries = read_media_snapshot(snapshot);
  if (!entries) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& e : *entries) {
    std::string line = e.filename;
    for (const std::string* field : {&e.hash, &e.ext, &e.placement}) {
      line.push_back('\0');
      line += *field;
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  return hash::source_hash(joined);
}

}  // namespace lorvix::cloud_sync

namespace lorvix::cloud_sync::media_push {

namespace {

using commands::io_error;

constexpr std::string_view kLogTarget = "cloud_sync::media_push";
constexpr std::string_view kBrokenRef = "media_refs 指向缺失的 media_objects 行，请重建媒体索引";
constexpr std::string_view kBlocked = "上轮媒体 hydrate/对账未完整成功，已暂停回推以保护云端清单";
constexpr std::string_view kExpired = "COS STS 凭证已过期，请重新同步";

std::string ingest_text(const media_ingest::IngestError& e) {
  return e.detail.empty() ? e.io.message() : e.detail;
}

bool inside(const fs::path& real_root, const fs::path& real) {
  auto r = real_root.begin();
  auto p = real.begin();
  for (; r != real_root.end(); ++r, ++p) {
    if (p == real.end() || *r != *p) return false;
  }
  return true;
}

// The extension of a file name: after the last dot unless that dot opens
// the name; lower-cased ASCII.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

struct SharedState {
  ObjectMap objects;
  std::vector<api::SyncMediaRef> refs;  // rows whose object exists, in row order
  std::vector<media_db::MediaRefRow> dangling;
};

Result<SharedState, AppError> read_shared(const fs::path& root) {
  auto conn = media_db::open(root);
  if (!conn) return fail(io_error("打开 media.db 失败：" + conn.error().message));
  auto objects = media_db::list_objects(*conn);
  if (!objects) return fail(io_error("读 media_objects 失败：" + objects.error().message));
  SharedState out;
  for (auto& o : *objects) {
    UploadObject u{.hash = o.hash, .ext = o.ext, .mime = o.mime, .path = shared_path(root, o.hash, o.ext),
                   .size = o.size < 0 ? 0 : static_cast<std::uint64_t>(o.size)};
    out.objects.emplace(o.hash, std::move(u));
  }
  auto rows = media_db::list_refs(*conn);
  if (!rows) return fail(io_error("读 media_refs 失败：" + rows.error().message));
  for (auto& row : *rows) {
    auto it = out.objects.find(row.hash);
    if (it == out.objects.end()) {
      out.dangling.push_back(std::move(row));
      continue;
    }
    out.refs.push_back({.question_id = row.question_id, .filename = row.filename, .hash = row.hash,
                        .ext = it->second.ext, .size = it->second.size, .mime = it->second.mime,
                        .placement = api::MediaPlacement::shared});
  }
  return out;
}

}  // namespace

fs::path shared_path(const fs::path& root, std::string_view hash, std::string_view ext) {
  const std::string dir(hash.substr(0, std::min<std::size_t>(2, hash.size())));
  std::string name(hash);
  if (!ext.empty()) name.append(".").append(ext);
  return root / "shared" / "media" / dir / name;
}

namespace {

// The reference of the entity file `filename` (its name below `assets`),
// open as `file`.
Result<void, AppError> add_entity(os::OpenedFile& file, const std::string& name, const std::string& filename,
                                  std::string_view qid, std::vector<api::SyncMediaRef>& out) {
  auto hash = media_ingest::hash_fd(file.fd.get());
  if (!hash) return fail(io_error("计算实体媒体 hash 失败：" + ingest_text(hash.error())));
  const std::string ext = extension_of(name);
  if (!std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }))
    return fail(io_error("实体媒体扩展名含非法字符：" + filename));
  if (ext.size() > 16) return fail(io_error("实体媒体扩展名超过 16 字符：" + filename));
  const std::uint64_t size = file.size;
  const std::string mime(media_classify::guess_mime(ext));
  out.push_back({.question_id = std::string(qid), .filename = filename, .hash = std::move(*hash), .ext = ext,
                 .size = size, .mime = mime, .placement = api::MediaPlacement::entity});
  return {};
}

bool is_stub(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "mediaref") == 0;
}

}  // namespace

Result<void, AppError> collect_entity_files(const os::UniqueFd& dir, std::string_view prefix, std::string_view qid,
                                            std::vector<api::SyncMediaRef>& out, bool* folders) {
  auto entries = os::list_dir(dir);
  if (!entries) return fail(io_error("读取实体媒体条目失败：" + entries.error().code.message()));
  for (const auto& entry : *entries) {
    const std::string& name = entry.path.native();
    if (entry.type == fs::file_type::directory) {
      if (folders) *folders = true;
      auto sub = os::open_dir_beneath(dir, entry.path);
      // Gone, or swapped for a link, since the listing: passed over as a link is.
      if (!sub) continue;
      TRY(collect_entity_files(*sub, std::string(prefix) + name + "/", qid, out));
      continue;
    }
    if (entry.type != fs::file_type::regular || is_stub(name)) continue;

    const std::string filename = std::string(prefix) + name;
    if (filename.empty() || filename.size() > 256)
      return fail(io_error("实体媒体相对路径为空或超过 256 字符：" + filename));
    // Opened below the walked folder with no link followed: a file swapped
    // for a link after the listing is not read through it.
    auto file = os::open_regular_beneath(dir, entry.path);
    if (!file && file.error().code == std::errc::too_many_symbolic_link_levels) continue;
    if (!file) return fail(io_error("计算实体媒体 hash 失败：" + file.error().code.message()));
    TRY(add_entity(*file, name, filename, qid, out));
  }
  return {};
}

namespace {

constexpr std::string_view kFolderKey = "media_folder:";

// A record: the folder's inode and change time, then "/" and a name for
// each of its entity files. Only a folder without sub-folders, whose files
// are all it holds of media, and whose names are text, has one.
std::string folder_record(const os::DirStamp& stamp, std::span<const api::SyncMediaRef> refs) {
  std::string out = fmt::format("{} {} {}", stamp.inode, stamp.ctime_sec, stamp.ctime_nsec);
  for (const auto& r : refs) out.append("/").append(r.filename);
  return out;
}

struct FolderRecord {
  os::DirStamp stamp;
  std::vector<std::string> names;
};

std::optional<FolderRecord> read_folder_record(std::string_view text) {
  FolderRecord out;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  auto number = [&](auto& v) {
    auto [next, ec] = std::from_chars(at, end, v);
    at = next;
    return ec == std::errc();
  };
  if (!number(out.stamp.inode) || at == end || *at++ != ' ' || !number(out.stamp.ctime_sec) || at == end ||
      *at++ != ' ' || !number(out.stamp.ctime_nsec))
    return std::nullopt;
  for (std::string_view rest(at, static_cast<std::size_t>(end - at)); !rest.empty();) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    if (slash == 0) return std::nullopt;
    out.names.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash);
  }
  return out;
}

// The entity files of `folder`/assets (below the items folder, open as
// `items_dir`) as its record names them, while the folder keeps the stamp
// it had then. False, with nothing added to `out`, when it does not, or
// when a named file cannot be read as the listing would read it: the
// listing decides.
bool from_record(const os::UniqueFd& items_dir, const std::string& folder, std::string_view qid,
                 std::string_view record, std::vector<api::SyncMediaRef>& out) {
  const auto recorded = read_folder_record(record);
  if (!recorded) return false;
  const std::string assets = folder + "/assets";
  if (auto stamp = os::dir_stamp_at(items_dir, assets); !stamp || *stamp != recorded->stamp) return false;
  const std::size_t first = out.size();
  for (const auto& name : recorded->names) {
    auto file = os::open_regular_below(items_dir, assets + "/" + name);
    if (!file || !add_entity(*file, name, name, qid, out)) {
      out.resize(first);
      return false;
    }
  }
  return true;
}

}  // namespace

Result<AssetsMemory, AppError> assets_memory(db::SyncDb& db) {
  AssetsMemory out;
  auto rows = db.meta_with_prefix(kFolderKey);
  if (!rows) return fail(io_error(rows.error()));
  out.known.reserve(rows->size());
  for (auto& [qid, value] : *rows) out.known.emplace(std::move(qid), std::move(value));
  return out;
}

namespace {

// The entity files of the question folder `name` from the listing of its
// `assets` (an `assets` link is followed while its real path lies in the
// library), in name order; with `record`, the record that the folder can
// have: one reached without a link, without sub-folders, whose stamp has
// settled by `started_sec` (the file system's time as the scan began) and
// whose names are text.
Result<std::optional<std::string>, AppError> listed_assets(const os::UniqueFd& items_dir, const fs::path& root,
                                                           const std::string& name, const std::string& qid,
                                                           bool record, std::int64_t started_sec,
                                                           std::optional<fs::path>& real_root,
                                                           std::vector<api::SyncMediaRef>& out) {
  const fs::path items = root / "items";
  const auto first = static_cast<std::ptrdiff_t>(out.size());
  const fs::path rel = name + "/assets";
  auto assets = os::open_dir_beneath(items_dir, rel);
  // The folder's stamp before its listing.
  std::optional<os::DirStamp> stamp;
  if (assets && record) stamp = os::dir_stamp_at(*assets, "").value_or(os::DirStamp{});
  if (!assets) {
    // No folder, or something other than a folder; only a link needs a second look.
    if (assets.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    std::error_code ec;
    const fs::path path = items / rel;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || !fs::is_directory(path, ec))
      return std::optional<std::string>();
    // A link may point anywhere; only media that live in the library are its media.
    if (!real_root) real_root = fs::canonical(root, ec);
    const auto real = fs::canonical(path, ec);
    if (ec || !real_root || !inside(*real_root, real)) {
      log::warn(kLogTarget, "[media_push] 跳过指向题库之外的 assets 链接", {{"dir", name}});
      return std::optional<std::string>();
    }
    assets = os::open_dir_beneath(real, "");
    if (!assets) return fail(io_error("读取实体媒体目录失败：" + assets.error().code.message()));
  }
  bool folders = false;
  TRY(collect_entity_files(*assets, "", qid, out, &folders));
  std::sort(out.begin() + first, out.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
  const std::span<const api::SyncMediaRef> mine(out.begin() + first, out.end());
  if (!stamp || stamp->inode == 0 || folders || !os::settled(*stamp, started_sec) ||
      !std::all_of(mine.begin(), mine.end(), [](const auto& r) { return utf8::is_valid(r.filename); }))
    return std::optional<std::string>();
  return std::optional<std::string>(folder_record(*stamp, mine));
}

}  // namespace

Result<EntityScan, AppError> scan_entity_assets(const fs::path& root, AssetsMemory* memory) {
  EntityScan out;
  const fs::path items = root / "items";
  // Every question folder is reached from this one descriptor, so each
  // `assets` costs one lookup below it rather than a walk of its full path.
  auto items_dir = os::open_dir_beneath(items, "");
  if (!items_dir) return out;
  auto entries = os::list_dir(*items_dir);
  if (!entries) return fail(io_error("读取 items 目录失败：" + entries.error().code.message()));
  // Question folders in id order, so the references come out grouped by
  // question already and only each question's own need sorting.
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    if (entry.type != fs::file_type::directory) continue;
    std::string name = std::move(entry.path).native();
    if (name.size() <= 2 || !name.ends_with(".q")) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& x, const std::string& y) { return x.compare(0, x.size() - 2, y, 0, y.size() - 2) < 0; });
  std::optional<fs::path> real_root;
  const std::int64_t started_sec = memory ? os::FileClock(root / ".index").now_secs() : 0;
  for (const auto& name : names) {
    const std::string qid = name.substr(0, name.size() - 2);
    if (sync::strip_conflict_suffix(qid)) {
      log::warn(kLogTarget, "[media_push] 跳过目录级冲突副本题目目录", {{"dir", name}});
      continue;
    }
    if (auto v = save::validate_question_id(qid); !v)
      return fail(io_error(fmt::format("非法题目目录 {}：{}", name, v.error().message)));
    out.question_ids.push_back(qid);

    const std::string* known = nullptr;  // what the sync database recorded of the folder
    if (memory)
      if (auto it = memory->known.find(qid); it != memory->known.end()) known = &it->second;
    if (known && from_record(*items_dir, name, qid, *known, out.refs)) continue;
    const auto record = TRY(listed_assets(*items_dir, root, name, qid, memory != nullptr, started_sec, real_root, out.refs));
    // A record that no longer holds is kept empty, which needs no look at
    // the folder to fail.
    if (known ? *known != record.value_or("") : record.has_value())
      memory->learnt.emplace_back(std::string(kFolderKey) + qid, record.value_or(""));
  }
  return out;
}

Result<std::map<std::string, std::string>, AppError> local_media_snapshots(const fs::path& root) {
  auto shared = TRY(read_shared(root));
  auto scan = TRY(scan_entity_assets(root));
  std::map<std::string, std::vector<api::SyncMediaRef>> lists;
  for (const auto& qid : scan.question_ids) lists[qid];
  std::set<std::string> marked;
  for (auto& r : shared.refs) lists[r.question_id].push_back(r);
  for (const auto& row : shared.dangling) marked.insert(row.question_id);
  for (auto& r : scan.refs) lists[r.question_id].push_back(r);
  std::map<std::string, std::string> out;
  for (const auto& [qid, refs] : lists)
    if (!marked.contains(qid)) out.emplace(qid, media_snapshot(refs));
  return out;
}

nlohmann::ordered_json to_json(const MediaPushSummary& s) {
  nlohmann::ordered_json j;
  j["uploaded"] = s.uploaded;
  j["deduped"] = s.deduped;
  j["refsRegistered"] = s.refs_registered;
  auto failed = nlohmann::ordered_json::array();
  for (const auto& f : s.failed) {
    nlohmann::ordered_json o;
    o["hash"] = f.hash;
    o["filename"] = f.filename;
    o["reason"] = f.reason;
    failed.push_back(std::move(o));
  }
  j["failed"] = std::move(failed);
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string one_line(const AppError& e) {
  if (const auto* c = e.as<error::Command>()) return c->code + ": " + c->detail;
  return e.to_string();
}

namespace {

// The push's view of the questions: which references go to the service,
// and which questions have their references replaced there as a whole.
struct Classified {
  std::vector<const api::SyncMediaRef*> pushable;
  std::vector<std::string> replaced;  // in id order
  std::map<std::string, std::vector<const api::SyncMediaRef*>> by_question;  // of the replaced questions
  std::map<std::string, std::string> current;                               // their snapshots
};

// Sorts each question's references by what the sync database knows of it:
// blocked (left out, a failure), unchanged since its stored snapshot (left
// out), without a snapshot (pushed as they are) or changed (replaced).
// References of a question without a folder, or one with a broken shared
// reference, are pushed as they are.
Result<Classified, AppError> classify(const std::vector<std::string>& question_ids,
                                      const std::vector<const api::SyncMediaRef*>& all,
                                      const std::set<std::string>& broken, db::SyncDb& db,
                                      MediaPushSummary& summary) {
  // Each question's references, in the order of `all`, found by walking the
  // references sorted by question beside the sorted question ids: no map
  // keyed by id for ten thousand questions.
  std::vector<std::size_t> grouped(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) grouped[i] = i;
  std::stable_sort(grouped.begin(), grouped.end(),
                   [&](std::size_t x, std::size_t y) { return all[x]->question_id < all[y]->question_id; });

  // What the sync database holds of the questions, read as two ranges of
  // keys rather than two reads a question.
  auto by_question = [&](std::string_view prefix) -> Result<std::unordered_map<std::string, std::string>, AppError> {
    auto rows = db.meta_with_prefix(prefix);
    if (!rows) return fail(io_error(rows.error()));
    std::unordered_map<std::string, std::string> out;
    out.reserve(rows->size());
    for (auto& [qid, value] : *rows) out.emplace(std::move(qid), std::move(value));
    return out;
  };
  const auto blocked = TRY(by_question("media_sync_blocked:"));
  const auto snapshots = TRY(by_question("media_snapshot:"));

  enum class Class { blocked, unchanged, fresh, replaced };
  std::vector<std::optional<Class>> class_of(all.size());  // by index into `all`; none: no folder
  Classified out;
  std::size_t at = 0;
  for (const auto& qid : question_ids) {
    while (at < grouped.size() && all[grouped[at]]->question_id < qid) ++at;
    const std::size_t first = at;
    while (at < grouped.size() && all[grouped[at]]->question_id == qid) ++at;
    const std::span<const std::size_t> mine(grouped.data() + first, at - first);
    if (broken.contains(qid)) continue;
    auto set_class = [&](Class c) {
      for (const auto i : mine) class_of[i] = c;
    };
    if (blocked.contains(qid)) {
      set_class(Class::blocked);
      summary.failed.push_back({"", qid, std::string(kBlocked)});
      continue;
    }
    std::vector<MediaSnapshotEntry> entries;
    for (const auto i : mine)
      entries.push_back({all[i]->filename, all[i]->hash, all[i]->ext, std::string(placement_text(all[i]->placement))});
    std::string snap = media_snapshot(std::move(entries));
    const auto stored = snapshots.find(qid);
    Class c = Class::replaced;
    if (stored == snapshots.end()) c = Class::fresh;
    else if (stored->second == snap || legacy_media_snapshot(snap) == stored->second) c = Class::unchanged;
    set_class(c);
    if (c == Class::replaced) {
      out.replaced.push_back(qid);
      auto& refs = out.by_question[qid];
      for (const auto i : mine) refs.push_back(all[i]);
      out.current.emplace(qid, std::move(snap));
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    if (class_of[i] != Class::blocked && class_of[i] != Class::unchanged) out.pushable.push_back(all[i]);
  return out;
}

// The objects the service lacks among those of the pushable references,
// asked for in batches; the rest count as deduplicated.
struct Missing {
  std::set<std::string> hashes;
  std::string key_template;  // of the objects' keys in the store
};
Result<Missing, AppError> find_missing(api::SyncApi& api, std::string_view library_uuid,
                                       const std::vector<const api::SyncMediaRef*>& pushable,
                                       MediaPushSummary& summary) {
  std::set<std::string> hashes;
  for (const auto* r : pushable) hashes.insert(r->hash);
  Missing out;
  const std::vector<std::string> sorted(hashes.begin(), hashes.end());
  for (std::size_t i = 0; i < sorted.size(); i += kExistsBatch) {
    std::vector<std::string> batch(sorted.begin() + static_cast<std::ptrdiff_t>(i),
                                   sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), i + kExistsBatch)));
    auto reply = TRY(api.media_exists(library_uuid, batch));
    out.hashes.insert(reply.missing.begin(), reply.missing.end());
    out.key_template = std::move(reply.cos_key_template);
  }
  summary.deduped = hashes.size() > out.hashes.size() ? hashes.size() - out.hashes.size() : 0;
  return out;
}

// Uploads the missing objects with one set of store credentials, until they
// expire; returns the hashes uploaded. Each one that fails, or that the
// credentials no longer cover, is a failure of the summary.
Result<std::set<std::string>, AppError> upload_missing(api::SyncApi& api, std::string_view library_uuid,
                                                       const Missing& missing, const fs::path& root,
                                                       ObjectMap& objects, const EntityScan& scan,
                                                       const std::vector<const api::SyncMediaRef*>& pushable,
                                                       MediaPushSummary& summary) {
  std::set<std::string> uploaded;
  if (missing.hashes.empty()) return uploaded;
  // A missing object is the media store's, else the first entity file with
  // its bytes, found here rather than for every file of every push.
  for (const auto& r : scan.refs) {
    if (!missing.hashes.contains(r.hash)) continue;
    if (const auto it = objects.lower_bound(r.hash); it == objects.end() || it->first != r.hash)
      objects.emplace_hint(it, r.hash,
                           UploadObject{.hash = r.hash, .ext = r.ext, .mime = r.mime,
                                        .path = root / "items" / (r.question_id + ".q") / "assets" / r.filename,
                                        .size = r.size});
  }
  auto credentials = TRY(api.media_sts(library_uuid));
  const auto expires = credentials.expired_time;
  CosMediaBackend backend(std::move(credentials));
  std::map<std::string, std::string> filename_of;
  for (const auto* r : pushable) filename_of[r->hash] = r->filename;
  auto filename = [&](const std::string& h) {
    auto it = filename_of.find(h);
    return it == filename_of.end() ? std::string() : it->second;
  };
  for (auto it = missing.hashes.begin(); it != missing.hashes.end(); ++it) {
    if (sync_now() >= expires) {
      for (auto rest = it; rest != missing.hashes.end(); ++rest)
        if (objects.contains(*rest)) summary.failed.push_back({*rest, filename(*rest), std::string(kExpired)});
      break;
    }
    auto obj = objects.find(*it);
    if (obj == objects.end()) continue;
    const auto key = api::object_key(missing.key_template, obj->second.hash, obj->second.ext);
    if (auto put = backend.put_object(key, obj->second.path, obj->second.mime); put) {
      uploaded.insert(*it);
      ++summary.uploaded;
    } else {
      summary.failed.push_back({*it, filename(*it), one_line(put.error())});
    }
  }
  return uploaded;
}

// What the service left of the references sent to it.
struct Unregistered {
  std::uint64_t rejected = 0, deferred = 0;
};

// Registers the references whose objects the service holds: those of the
// questions without a replacement in batches, then the replaced questions'
// in batches of whole questions, whose snapshots are stored once the
// service took all of a batch.
Result<Unregistered, AppError> register_refs(api::SyncApi& api, std::string_view library_uuid,
                                             Classified& classified, const Missing& missing,
                                             const std::set<std::string>& uploaded, db::SyncDb& db,
                                             MediaPushSummary& summary) {
  auto registrable = [&](const api::SyncMediaRef& r) {
    return !missing.hashes.contains(r.hash) || uploaded.contains(r.hash);
  };
  Unregistered left;
  auto send = [&](api::MediaRefsRequest request) -> Result<api::MediaRefsResponse, AppError> {
    auto reply = TRY(api.media_upsert_refs(library_uuid, request));
    summary.refs_registered += reply.accepted;
    left.rejected += reply.rejected;
    left.deferred += reply.deferred;
    return reply;
  };

  std::vector<api::SyncMediaRef> plain;
  for (const auto* r : classified.pushable)
    if (registrable(*r) && !classified.by_question.contains(r->question_id)) plain.push_back(*r);
  for (std::size_t i = 0; i < plain.size(); i += kRefsBatch) {
    api::MediaRefsRequest request;
    request.refs.assign(plain.begin() + static_cast<std::ptrdiff_t>(i),
                        plain.begin() + static_cast<std::ptrdiff_t>(std::min(plain.size(), i + kRefsBatch)));
    TRY(send(std::move(request)));
  }

  api::MediaRefsRequest pending;
  pending.replace_question_ids.emplace();
  auto flush = [&]() -> Result<void, AppError> {
    auto ids = *pending.replace_question_ids;
    auto reply = TRY(send(std::move(pending)));
    pending = {};
    pending.replace_question_ids.emplace();
    if (reply.rejected == 0 && reply.deferred == 0) {
      for (const auto& qid : ids)
        if (auto w = db.set_media_snapshot(qid, classified.current[qid]); !w) return fail(io_error(w.error()));
    }
    return {};
  };
  for (const auto& qid : classified.replaced) {
    const auto& refs = classified.by_question[qid];
    if (std::any_of(refs.begin(), refs.end(), [&](const auto* r) { return !registrable(*r); })) continue;
    std::vector<api::SyncMediaRef> mine;
    for (const auto* r : refs)
      if (r->placement == api::MediaPlacement::entity) mine.push_back(*r);
    for (const auto* r : refs)
      if (r->placement == api::MediaPlacement::shared) mine.push_back(*r);
    if (mine.size() > kRefsPerQuestion)
      return fail(io_error(fmt::format("题目 {} 的媒体引用超过 1000 条，请拆分题目资源", qid)));
    const auto held = pending.replace_question_ids->size();
    if (held > 0 && (held >= kReplaceBatch || (!mine.empty() && pending.refs.size() + mine.size() > kRefsBatch)))
      TRY(flush());
    pending.replace_question_ids->push_back(qid);
    pending.refs.insert(pending.refs.end(), mine.begin(), mine.end());
  }
  if (!pending.replace_question_ids->empty()) TRY(flush());
  return left;
}

// The summary's error when the service did not take every reference.
std::optional<std::string> incomplete(const Unregistered& left) {
  const std::string tail = "媒体引用，媒体未完整登记，请重试同步";
  if (left.rejected > 0 && left.deferred > 0)
    return fmt::format("服务端拒绝 {} 条、wallclock 预算内未处理完延后 {} 条", left.rejected, left.deferred) + tail;
  if (left.rejected > 0) return fmt::format("服务端拒绝 {} 条", left.rejected) + tail;
  if (left.deferred > 0) return fmt::format("服务端 wallclock 预算内未处理完延后 {} 条", left.deferred) + tail;
  return std::nullopt;
}

}  // namespace

Result<MediaPushSummary, AppError> media_push_impl(api::SyncApi& api, std::string_view library_uuid,
                                                   const fs::path& root, db::SyncDb& db) {
  MediaPushSummary summary;
  auto shared = TRY(read_shared(root));
  std::set<std::string> broken;
  for (const auto& row : shared.dangling) {
    summary.failed.push_back({row.hash, row.filename, std::string(kBrokenRef)});
    broken.insert(row.question_id);
  }
  // The folders the sync database knows unchanged are not listed again.
  auto memory = TRY(assets_memory(db));
  auto scan = TRY(scan_entity_assets(root, &memory));
  // Only spares later pushes their listings: a failure to keep it costs no more.
  (void)db.meta_set_all(memory.learnt);

  std::vector<const api::SyncMediaRef*> all;
  for (const auto& r : shared.refs) all.push_back(&r);
  for (const auto& r : scan.refs) all.push_back(&r);
  auto classified = TRY(classify(scan.question_ids, all, broken, db, summary));
  if (classified.pushable.empty() && classified.replaced.empty()) return summary;

  const auto missing = TRY(find_missing(api, library_uuid, classified.pushable, summary));
  const auto uploaded =
      TRY(upload_missing(api, library_uuid, missing, root, shared.objects, scan, classified.pushable, summary));
  const auto left = TRY(register_refs(api, library_uuid, classified, missing, uploaded, db, summary));
  summary.error = incomplete(left);
  return summary;
}

}  // namespace lorvix::cloud_sync::media_push
