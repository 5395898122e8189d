/*
 * Brings the local media of a set of questions into line with the manifest the service returns for
 * them, chunk by chunk. Listed entries are downloaded, verified and placed first; then media
 * agreed on earlier but no longer listed is removed; last, the new snapshots and blocked flags go
 * into the sync database. An entity entry ends as a file in the question's assets folder, a shared
 * one as an object, a stub and rows in the media database. Trouble with one question is collected
 * as text in the summary, while a failed manifest request or sync database call ends the run with
 * an error.
 */
#include "app/sync_engine/media_pull.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "app/base/net/http_agent.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/fs_guard.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/storage/media_db.hpp"
#include "app/storage/media_ingest.hpp"
#include "app/storage/save.hpp"
#include "app/storage/sync.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/media.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/sha256.hpp"
#include "core/mediaref.hpp"

namespace lorvix::cloud_sync::media_pull {

namespace {

using commands::io_error;

constexpr std::string_view kNoOverwrite = "本地同名媒体内容不同，拒绝覆盖：";

// The value is initialised on the first call, and being atomic it can be changed by
// set_download_cap while a download on another thread reads it.
std::atomic<std::size_t>& download_cap() {
  static std::atomic<std::size_t> cap{kMaxBody};
  return cap;
}

std::string display(const AppError& e) { return media_push::one_line(e); }

// The hash becomes part of the shared object's path, so the strict form also keeps separators and
// dots out of it. "0a1b2c3d4e5f" passes; the same text in capitals or one digit shorter does not.
bool valid_hash(std::string_view h) {
  return h.size() == 12 && std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// Empty is allowed and means no extension. The unsigned parameter matters: isalnum on a negative
// char is undefined, and the test against 0x80 keeps bytes of multi-byte characters from passing.
// "tar.gz" is refused because of the dot.
bool valid_ext(std::string_view e) {
  return e.size() <= 16 && std::all_of(e.begin(), e.end(), [](unsigned char c) { return c < 0x80 && std::isalnum(c); });
}

// What became of one manifest entry. The defaults describe a success that had nothing to do, which
// is what `return {}` yields in hydrate_entry.
struct Outcome {
  bool ok = true;
  // New media bytes were written, which adds one to the summary's hydrated count.
  bool counted = false;
  // The library or the media database was written to. Together with a failure on the same question
  // this leads to a blocked question.
  bool changed = false;
  // Set only on failure: some step before the failing one had already left its mark, so the
  // question counts as changed too.
  bool partial = false;
  std::string message;
};
Outcome failed(std::string message, bool partial = false) {
  return {.ok = false, .partial = partial, .message = std::move(message)};
}

// One run's connection to the media index, opened on first need.
struct MediaIndex {
  // Held by reference, so the caller's path must outlive this object.
  const fs::path& root;
  std::optional<sqlite::Connection> conn;
  // A failed open leaves `conn` empty, so the next entry that needs the index tries again. The
  // returned pointer is into this object and must not outlive it.
  Result<sqlite::Connection*> get() {
    if (!conn) {
      auto c = media_db::open(root);
      if (!c) return fail("打开 media.db 失败：" + c.error().message);
      conn = std::move(*c);
    }
    return &*conn;
  }
};

// A stub replaced whole and synced: a crash leaves the old one or the new.
media_ingest::IngestResult<void> write_stub(const fs::path& stub, const std::string& text) {
  using media_ingest::IngestError;
  std::error_code ec;
  fs::create_directories(stub.parent_path(), ec);
  if (ec) return fail(IngestError::write(ec));
  if (auto w = os::atomic_write(stub, text); !w) return fail(IngestError::write(w.error().code, w.error().message));
  return {};
}

// (filename, hash, placement) of the media a question's last agreed snapshot lists.
using Agreed = std::set<std::tuple<std::string, std::string, std::string>>;

// The link itself is looked at, so a dangling link counts as present. An error such as denied
// access also gives false, which keeps an unreadable path from being taken for a removal.
bool missing(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// The library's items folder, opened once per run with no link followed, so
// an entity file already in place is checked with one lookup below it.
struct ItemsDir {
  const fs::path& root;
  std::optional<os::UniqueFd> fd;  // empty descriptor: not usable, take the long way
  const os::UniqueFd& get() {
    // Unlike MediaIndex, a failed open is remembered as an empty descriptor and not tried again
    // during the run.
    if (!fd) {
      auto opened = os::open_dir_beneath(root, "items");
      fd = opened ? std::move(*opened) : os::UniqueFd();
    }
    return *fd;
  }
};

enum class Found : std::uint8_t { missing, same, different };

// The path guard and the existing-file check of an entity target in one walk
// below the items folder: every folder on the way opened as a folder and the
// file itself with no link followed, so success or a name that is not there
// answers both as the full-path checks would. Anything else (a link, a file
// where a folder should be, no access) is left to those checks and their texts.
std::optional<Result<Found>> quick_look(ItemsDir& items, const api::MediaManifestEntry& e) {
  const auto& dir = items.get();
  if (!dir) return std::nullopt;
  // Walks the parts of the name without touching the disk. "a/b.png" checks "a" and then "b.png";
  // "a//b.png", "./b.png" and "a/" hold an empty or "." part and go to the full-path checks.
  for (std::string_view rest = e.filename;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == ".") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto file = os::open_regular_beneath(dir, fs::path(e.question_id + ".q") / "assets" / e.filename);
  if (!file) {
    if (file.error().code == std::errc::no_such_file_or_directory) return Result<Found>(Found::missing);
    return std::nullopt;
  }
  // The size comes with the opened file, so a mismatch is settled without reading the content.
  if (file->size != e.size) return Result<Found>(Found::different);
  auto h = media_ingest::hash_fd(file->fd.get());
  // A hash failure is an answer, not a reason to fall back: the optional is filled with the error
  // and hydrate_entry reports it.
  if (!h) return Result<Found>(fail("校验已有媒体 hash 失败：" + h.error().message()));
  return Result<Found>(*h == e.hash ? Found::same : Found::different);
}

// `in_step`: the question's previous snapshot is what the cloud lists now,
// so every entry of it was agreed.
Outcome hydrate_entry(const fs::path& root, const api::MediaManifestEntry& e, MediaIndex& index, ItemsDir& items,
                      bool in_step, const Agreed& agreed) {
  // The id, hash and ext come from the reply and are used to build paths below, so they are
  // checked before any path is made from them.
  if (auto v = save::validate_question_id(e.question_id); !v) return failed("非法 question_id：" + v.error().message);
  if (!valid_hash(e.hash))
    return failed("非法媒体清单字段：hash 必须是 12 位小写十六进制，实得 " + json_strict::debug_quote(e.hash));
  if (!valid_ext(e.ext))
    return failed("非法媒体清单字段：ext 只允许空或 1-16 位字母数字，实得 " + json_strict::debug_quote(e.ext));
  const fs::path assets = root / "items" / (e.question_id + ".q") / "assets";
  auto target = sync::validate_lib_rel(assets, e.filename);
  if (!target) return failed(target.error().text());

  // Gives true when a file was put in place and false when the target already held these very
  // bytes.
  auto download_and_write = [&](const fs::path& path) -> Result<bool> {
    auto bytes = download_verified(e);
    if (!bytes) return fail(bytes.error());
    return write_without_overwrite(root, path, *bytes);
  };
  // The way taken when quick_look has not already judged the target: a matching file spares the
  // download.
  auto fetch_and_write = [&](const fs::path& path) -> Result<bool> {
    auto matches = existing_file_matches(path, e.size, e.hash);
    if (!matches) return fail(matches.error());
    if (*matches) return false;
    return download_and_write(path);
  };

  // Media both sides agreed on that are gone here were removed here: fetching
  // them again would undo the removal before the push can send it.
  const bool removed_here =
      in_step || agreed.contains({e.filename, e.hash, std::string(placement_text(e.placement))});
  if (e.placement == api::MediaPlacement::entity) {
    // An empty result means quick_look could not decide, and control goes on to the guard and
    // checks on the full path below.
    if (auto found = quick_look(items, e)) {
      if (!*found) return failed(found->error());
      if (**found == Found::same || (removed_here && **found == Found::missing)) return {};
      // Reached for a missing file that was not removed here, and also for one that differs. The
      // download is needed even then, because only the full bytes let write_without_overwrite tell
      // a cut-short copy, which it completes, from other content, which it refuses.
      auto written = download_and_write(*target);
      if (!written) return failed(written.error());
      return {.counted = *written, .changed = *written};
    }
    if (auto g = os::fs_guard::ensure_no_symlink_ancestor(root, *target); !g) return failed(g.error());
    // Must follow the guard, so that absence is judged on a path with no link on the way.
    if (removed_here && missing(*target)) return {};
    auto written = fetch_and_write(*target);
    if (!written) return failed(written.error());
    return {.counted = *written, .changed = *written};
  }
  if (auto g = os::fs_guard::ensure_no_symlink_ancestor(root, *target); !g) return failed(g.error());

  // For shared media the missing stub is the sign of removal. The object cannot serve as one,
  // since it is stored under its hash and other references may use it.
  if (removed_here && missing(target->parent_path() / mediaref::with_mediaref_suffix(target->filename().string())))
    return {};
  const fs::path object = media_push::shared_path(root, e.hash, e.ext);
  if (auto g = os::fs_guard::ensure_no_symlink_ancestor(root, object); !g) return failed(g.error());
  // The object goes in before the stub and the rows, so a failure here leaves nothing pointing at
  // an object that was never stored.
  auto written = fetch_and_write(object);
  if (!written) return failed(written.error());

  // Taken only after the download, so a slow transfer does not hold up other users of the media
  // store. From here the stub and the rows change under one lock.
  auto guard = media_ingest::media_store_lock().lock();
  const fs::path stub = target->parent_path() / mediaref::with_mediaref_suffix(target->filename().string());
  // A stub already there that names other media is the teacher's: never
  // replaced. One that already says what would be written stays untouched.
  const mediaref::MediaRef ref{.original = e.filename, .mime = e.mime, .hash = e.hash, .size = e.size};
  const std::string stub_text = ref.to_text();
  bool stub_in_place = false;
  std::error_code ec;
  // The link status is used so that even a dangling link in the stub's place counts as existing
  // and has to get through the guarded read.
  if (fs::exists(fs::symlink_status(stub, ec))) {
    auto text = os::fs_guard::safe_read_to_string(root, stub);
    // A stub that cannot be read is treated like one that cannot be parsed: both end in the
    // refusal below and the stub stays as it is.
    auto parsed = text ? mediaref::parse(*text) : Result<mediaref::MediaRef, mediaref::ParseError>(
                                                      std::unexpected(mediaref::ParseError{}));
    if (!parsed || parsed->hash != e.hash) return failed(std::string(kNoOverwrite) + stub.string(), *written);
    // A stub with the same hash but other text, for instance another mime, is not in place yet and
    // gets rewritten.
    stub_in_place = *text == stub_text;
  }
  if (!stub_in_place)
    if (auto w = write_stub(stub, stub_text); !w) return failed("写媒体引用失败：" + w.error().message(), *written);
  auto conn = index.get();
  // From here on failures are partial whatever `written` says, because the stub is already in
  // place without its rows being complete.
  if (!conn) return failed(conn.error(), true);
  // The database takes a signed 64-bit size. A larger manifest value is stored as INT64_MAX, where
  // a plain cast would turn it negative.
  const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(e.size, INT64_MAX));
  if (auto u = media_db::upsert_object(**conn, e.hash, e.ext, size, e.mime, static_cast<std::int64_t>(os::now_secs())); !u)
    return failed("登记媒体对象失败：" + u.error().message, true);
  if (auto a = media_db::add_ref(**conn, e.question_id, e.filename, e.hash); !a)
    return failed("登记媒体引用失败：" + a.error().message, true);
  // Changed even when the object and the stub were already there, since both rows are written on
  // this path regardless.
  return {.counted = *written, .changed = true};
}

// Removes what the cloud listed at the last agreement but lists no longer,
// when the local copy is still what was agreed.
Result<void> reconcile_removals(const fs::path& root, std::string_view qid,
                                const std::vector<MediaSnapshotEntry>& previous,
                                const std::vector<const api::MediaManifestEntry*>& current, MediaIndex& index) {
  // The ext is not part of the key, so an entry that differs only in ext still counts as listed.
  // Placement is: when "a.png" moves from entity to shared, the old entity file goes while the new
  // stub, which has a different name, stays.
  std::set<std::tuple<std::string, std::string, std::string>> kept;
  for (const auto* e : current) kept.emplace(e->filename, e->hash, std::string(placement_text(e->placement)));
  const fs::path assets = root / "items" / (std::string(qid) + ".q") / "assets";
  for (const auto& [filename, hash, ext, placement] : previous) {
    if (kept.contains({filename, hash, placement})) continue;
    auto path = sync::validate_lib_rel(assets, filename);
    if (!path) return fail(path.error().text());
    TRY(os::fs_guard::ensure_no_symlink_ancestor(root, *path));
    if (placement == "entity") {
      std::error_code ec;
      const auto st = fs::status(*path, ec);
      // Nothing to remove: the file is already gone or something other than a regular file has its
      // place.
      if (ec || !fs::is_regular_file(st)) continue;
      auto h = media_ingest::hash_file(*path);
      if (!h) return fail("校验待删除实体媒体失败：" + h.error().message());
      // Content edited since the agreement is kept, and without an error, so the question can
      // still finish.
      if (*h != hash) continue;
      if (auto r = os::fs_guard::safe_remove_file(root, *path); !r) return fail("删除云端已移除的实体媒体失败：" + r.error());
    } else if (placement == "shared") {
      // Held from the row lookup to the row's removal, so the reference cannot be changed in
      // between by code that takes the same lock.
      auto guard = media_ingest::media_store_lock().lock();
      auto conn = TRY(index.get());
      auto rows = media_db::list_refs(*conn);
      if (!rows) return fail("读取媒体引用失败：" + rows.error().message);
      const bool listed = std::any_of(rows->begin(), rows->end(), [&](const auto& r) {
        return r.question_id == qid && r.filename == filename && r.hash == hash;
      });
      // The row must match question, filename and hash. Without it the stub is not touched either.
      if (!listed) continue;
      const fs::path stub = path->parent_path() / mediaref::with_mediaref_suffix(path->filename().string());
      auto text = os::fs_guard::safe_read_to_string(root, stub);
      if (text) {
        auto ref = mediaref::parse(*text);
        if (!ref) return fail("解析待删除媒体指针失败：" + ref.error().message());
        // Here a local change is an error, unlike for entity files: the row still says the agreed
        // hash while the stub names another, so the question is stopped and blocked.
        if (ref->hash != hash) return fail(std::string("待删除媒体指针已被本地修改，保留并暂停对账"));
        if (auto r = os::fs_guard::safe_remove_file(root, stub); !r) return fail("删除云端已移除的媒体指针失败：" + r.error());
      } else if (text.error().code != std::errc::no_such_file_or_directory) {
        return fail("读取待删除媒体指针失败：" + text.error().message);
      }
      // The row goes last. If this step fails, the next run still finds the row, accepts that the
      // stub is gone and removes the row then. The shared object itself is left alone.
      if (auto r = media_db::remove_ref(*conn, qid, filename); !r)
        return fail("删除云端已移除的共享媒体引用失败：" + r.error().message);
    } else {
      // An unknown placement stops the question instead of being skipped, since its snapshot would
      // otherwise be replaced with that entry never dealt with.
      return fail(std::string("媒体快照包含未知 placement"));
    }
  }
  return {};
}

}  // namespace

// Cheap checks come first: type, then size, and the content is hashed only when the size agrees.
// False covers both an absent file and a different one. Links are followed, so hydrate_entry runs
// the link guard before calling it.
Result<bool> existing_file_matches(const fs::path& path, std::uint64_t size, std::string_view hash) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return fail("读取已有媒体元数据失败：" + ec.message());
  }
  if (!fs::is_regular_file(st)) return false;
  const auto len = fs::file_size(path, ec);
  if (ec) return fail("读取已有媒体元数据失败：" + ec.message());
  if (len != size) return false;
  auto h = media_ingest::hash_file(path);
  if (!h) return fail("校验已有媒体 hash 失败：" + h.error().message());
  return *h == hash;
}

Result<std::string> download_verified(const api::MediaManifestEntry& entry) {
  const auto agent = http_agent::configured_agent(300, false);
  // Read once, so the request limit, the read and the check below agree even if the cap is changed
  // meanwhile. One byte more than the cap is asked for to make an oversized body visible: with a
  // cap of 10, a body of 10 bytes passes, while a longer one shows up as 11 and is refused.
  const std::size_t cap = download_cap().load();
  auto response = agent.call(http_agent::Request::get(entry.url).body_limit(cap + 1));
  if (!response)
    return fail(display(sync_ext_err("E-EXT-SYNC-HTTP", std::nullopt, true, "媒体下载请求失败：" + response.error().message)));
  const auto status = response->status();
  if (status < 200 || status > 299) {
    // Timeouts, throttling and server errors are marked as worth retrying: 503 is, 404 is not.
    const bool retry = status == 408 || status == 429 || status >= 500;
    return fail(display(sync_ext_err("E-EXT-SYNC-HTTP", status, retry, fmt::format("媒体下载失败（HTTP {}）", status))));
  }
  auto body = std::move(*response).into_reader().read_up_to(cap + 1);
  if (!body) return fail(display(io_error("读取媒体响应失败：" + body.error().message)));
  if (body->size() > cap) return fail(display(io_error("媒体响应超过 256 MiB 上限")));
  // Checked before the hash, so a truncated body is reported with both sizes and not as a bare
  // hash mismatch. The hash compared next is the first 12 hex digits of the body's SHA-256.
  if (body->size() != entry.size) return fail(fmt::format("媒体大小不符：期望 {}，实际 {}", entry.size, body->size()));
  if (entry.hash.size() != 12 || sha256::hex(*body).substr(0, 12) != entry.hash)
    return fail(std::string("媒体 hash 校验失败"));
  return std::move(*body);
}

// True means the bytes were put in place, false that the target already held them. Content that is
// neither equal to nor a beginning of `bytes` is never replaced.
Result<bool> write_without_overwrite(const fs::path& root, const fs::path& target, std::string_view bytes) {
  TRY(os::fs_guard::ensure_no_symlink_ancestor(root, target));
  if (!target.has_parent_path() || target.filename().empty()) return fail(std::string("媒体目标没有父目录"));
  const fs::path folder_path = target.parent_path();
  const fs::path rel = folder_path.lexically_relative(root);
  // With root /lib, a target /lib/items/x gives "items" and passes; /other/x gives a path starting
  // with ".." and is refused. A target directly in the root gives ".", which becomes an empty path
  // below.
  if (rel.empty() || *rel.begin() == "..") return fail(std::string("路径逃出题库目录"));
  // Made and opened beneath the library with no link followed: every step
  // below names the file relative to this folder.
  auto folder = os::make_dir_beneath(root, rel == "." ? fs::path() : rel);
  if (!folder) return fail("创建目录失败：" + folder.error().message);
  const std::string name = target.filename().native();

  bool replace = false;
  if (auto existing = os::open_regular_beneath(folder->fd, name)) {
    auto have = os::read_regular_file(existing->fd);
    if (!have) return fail("读取已有媒体失败：" + have.error().message);
    // With incoming bytes "abcdef": "abcdef" on disk ends here, "abc" or an empty file is
    // completed, and "abX" or "abcdefg" is refused.
    if (*have == bytes) return false;
    // What an earlier pull cut short before its write reached the device (an
    // empty file or the start of these very bytes, which matched the
    // manifest's hash) is taken over; any other content is the teacher's.
    if (have->size() >= bytes.size() || !bytes.starts_with(*have)) return fail(std::string(kNoOverwrite) + target.string());
    replace = true;
  } else if (existing.error().code != std::errc::no_such_file_or_directory) {
    return fail("读取已有媒体失败：" + existing.error().message);
  }

  // The temporary of older versions, and those of pulls killed since.
  fs::path legacy_tmp = target;
  legacy_tmp += ".tmp-sync-media";
  (void)os::fs_guard::safe_remove_file(root, legacy_tmp);
  (void)os::sweep_stale_tmps(folder_path);

  auto file = os::AtomicFile::create_in(folder->fd, folder_path, name);
  if (!file) return fail("写媒体临时文件失败：" + file.error().message);
  if (auto w = file->write(bytes); !w) return fail("写媒体临时文件失败：" + w.error().message);
  // A plain commit may replace the cut-short file found above. commit_new fails if the name exists
  // by now, so a file that appeared since the lookup is refused like any other foreign content.
  auto placed = replace ? file->commit() : file->commit_new();
  if (!placed && placed.error().is_already_exists()) return fail(std::string(kNoOverwrite) + target.string());
  if (!placed) return fail("提交媒体文件失败：" + placed.error().message);
  return true;
}

// Zero restores the default.
void set_download_cap(std::size_t bytes) { download_cap() = bytes == 0 ? kMaxBody : bytes; }

Result<MediaHydrateSummary, AppError> hydrate_questions(api::SyncApi& api, std::string_view library_id,
                                                        const fs::path& root,
                                                        const std::vector<std::string>& question_ids,
                                                        const std::map<std::string, std::string>& previous_snapshots,
                                                        db::SyncDb& db) {
  MediaHydrateSummary summary;
  // Both helpers live for the whole run, so the database and the items folder are opened at most
  // once when opening succeeds.
  MediaIndex index{root, std::nullopt};
  ItemsDir items{root, std::nullopt};
  // The end of a chunk is clamped to the list: 5 ids in chunks of 2 would give 0-2, 2-4 and 4-5.
  for (std::size_t start = 0; start < question_ids.size(); start += kManifestChunk) {
    const std::vector<std::string> chunk(
        question_ids.begin() + static_cast<std::ptrdiff_t>(start),
        question_ids.begin() + static_cast<std::ptrdiff_t>(std::min(question_ids.size(), start + kManifestChunk)));
    // An error here ends the run, but the snapshots and flags of earlier chunks are already
    // stored.
    auto manifest = TRY(api.media_manifest(library_id, chunk));

    // The reply's entries by question, in reply order.
    std::map<std::string_view, std::vector<const api::MediaManifestEntry*>> by_question;
    // The map holds views and pointers into `manifest.refs`, which must therefore stay unchanged
    // until the chunk is done.
    for (const auto& e : manifest.refs) by_question[e.question_id].push_back(&e);
    const std::vector<const api::MediaManifestEntry*> no_entries;
    // A question the reply does not mention gets an empty list, so its snapshot becomes "[]" and
    // its formerly agreed media is up for removal.
    auto entries_of = [&](const std::string& qid) -> const std::vector<const api::MediaManifestEntry*>& {
      const auto it = by_question.find(qid);
      return it == by_question.end() ? no_entries : it->second;
    };

    // What the cloud lists for each question of the chunk, as a snapshot. A
    // previous snapshot equal to it lists the same media: all agreed, none
    // removed, so it need not be read entry by entry.
    std::map<std::string, std::string> listed;
    std::set<std::string_view> in_step;
    // The other previous snapshots, read once for both phases; none: unreadable.
    std::map<std::string, std::optional<std::vector<MediaSnapshotEntry>>> previous;
    std::map<std::string, Agreed> agreed;
    for (const auto& qid : chunk) {
      std::vector<MediaSnapshotEntry> entries;
      for (const auto* e : entries_of(qid))
        entries.push_back({e->filename, e->hash, e->ext, std::string(placement_text(e->placement))});
      const auto& snapshot = listed[qid] = media_snapshot(std::move(entries));
      // Without a previous snapshot nothing counts as agreed: absent media is fetched and no local
      // file is removed.
      const auto prev = previous_snapshots.find(qid);
      if (prev == previous_snapshots.end()) continue;
      if (prev->second == snapshot) {
        in_step.insert(qid);
        continue;
      }
      // An unreadable snapshot is kept as an empty optional. Its question still has its listed
      // media fetched, but is blocked in the second phase, as there is no telling what was
      // removed.
      const auto& parsed = previous[qid] = read_media_snapshot(prev->second);
      if (!parsed) continue;
      auto& set = agreed[qid];
      for (const auto& p : *parsed) set.emplace(p.filename, p.hash, p.placement);
    }
    const Agreed none;
    std::set<std::string> changed, failed_q, skipped;
    std::vector<std::pair<std::string, std::string>> entry_failures;
    // A failed entry does not stop the others, so a question may end up with part of its media
    // placed.
    for (const auto& e : manifest.refs) {
      const auto known = agreed.find(e.question_id);
      auto out = hydrate_entry(root, e, index, items, in_step.contains(e.question_id),
                               known == agreed.end() ? none : known->second);
      if (out.ok) {
        if (out.counted) ++summary.hydrated;
        if (out.changed) changed.insert(e.question_id);
      } else {
        failed_q.insert(e.question_id);
        if (out.partial) changed.insert(e.question_id);
        entry_failures.emplace_back(e.question_id, e.filename + "：" + out.message);
      }
    }
    // Questions with a failed entry are neither reconciled nor given a new snapshot, so their last
    // agreement stays the basis for the next run.
    skipped = failed_q;

    // The summary grows over all chunks; this marks where the current one begins, so that only its
    // own snapshots are stored below.
    const std::size_t first_snapshot = summary.written_snapshots.size();
    for (const auto& qid : chunk) {
      if (skipped.contains(qid)) continue;
      std::optional<std::string> problem;
      // Questions in step or without a previous snapshot have no entry here and go straight to
      // their new snapshot.
      if (auto prev = previous.find(qid); prev != previous.end()) {
        const auto& parsed = prev->second;
        if (!parsed) problem = "旧版媒体快照缺少删除明细，已暂停回推；请保留本地文件并重试同步";
        else if (auto r = reconcile_removals(root, qid, *parsed, entries_of(qid), index); !r) problem = r.error();
      }
      if (problem) {
        // Removal may have stopped halfway, so the question is blocked and its new snapshot is not
        // recorded.
        summary.blocked.insert(qid);
        skipped.insert(qid);
        summary.failures.emplace_back(qid, *problem);
        continue;
      }
      summary.written_snapshots.emplace_back(qid, std::move(listed[qid]));
    }

    // A failure after some media had changed leaves the question between two states, hence the
    // block. A failure that changed nothing does not add one.
    for (const auto& qid : changed)
      if (failed_q.contains(qid)) summary.blocked.insert(qid);
    summary.failures.insert(summary.failures.end(), entry_failures.begin(), entry_failures.end());
    // Stored only once the files are settled. If the run ends before this, the old snapshot stands
    // and the next run repeats the work, finding media already in place or already gone.
    for (std::size_t i = first_snapshot; i < summary.written_snapshots.size(); ++i) {
      const auto& [qid, snap] = summary.written_snapshots[i];
      if (auto r = db.set_media_snapshot(qid, snap); !r) return fail(io_error(r.error()));
      if (auto r = db.set_media_sync_blocked(qid, false); !r) return fail(io_error(r.error()));
    }
    for (const auto& qid : chunk) {
      if (!skipped.contains(qid)) continue;
      bool flag = summary.blocked.contains(qid);
      // This run gives no reason to block, so the stored flag is read and kept: a failed attempt
      // must not lift a block set by an earlier run.
      if (!flag) {
        auto was = db.media_sync_blocked(qid);
        if (!was) return fail(io_error(was.error()));
        flag = *was;
      }
      if (auto r = db.set_media_sync_blocked(qid, flag); !r) return fail(io_error(r.error()));
    }
  }
  return summary;
}

}  // namespace lorvix::cloud_sync::media_pull
