// Media commands: the rebuild of the media database from disk under the media
// store lock, the read-only integrity scan, and thin wrappers over ingest,
// resolution and the media server.
#include "app/storage/media_cmds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "app/storage/library.hpp"
#include "app/storage/media.hpp"
#include "app/storage/media_db.hpp"
#include "app/storage/shared_check.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"

namespace lorvix::commands::media_cmds {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Carries out the media commands and turns their failures into AppError, with replies as small
// structs that to_json renders. ensure_media_db collects the shared objects first, then the stubs
// that point at them, and rebuild writes both in one transaction. scan_media_integrity walks the
// same folders but reports what does not match, without opening the database. The server commands
// share the one slot in MediaServerState and reach it through its lock. register_media_commands
// binds the command names and argument names to these functions.
bool is_dir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

AppError not_a_directory(const std::string& library) { return AppError::io(fmt::format("路径不是目录：{}", library)); }

// The form a shared object's stem must have to enter the database: "aaaaaaaaaaaa" passes, while
// "AB12CD34EF56" and a 13-character stem do not.
bool is_lower_hex12(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What a media_objects row needs besides the hash, which is the map key; mtime, in seconds, is
// stored as created_at.
struct ObjectEntry {
  std::string ext;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// The name of a stub without ".mediaref", and the question id of the folder
// two levels up; empty when either does not qualify.
std::optional<std::pair<std::string, std::string>> stub_names(const fs::path& stub) {
  constexpr std::string_view kSuffix = ".mediaref";
  const std::string name = stub.filename().string();
  // The size must exceed the suffix, so a file named just ".mediaref" is refused instead of giving
  // an empty file name.
  if (!utf8::is_valid(name) || name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  // For items/q1.q/assets/a.mp4.mediaref the result is {"q1", "a.mp4"}. A stub lying directly in
  // items/q1.q has "items" two levels up and does not qualify.
  const std::string qdir = stub.parent_path().parent_path().filename().string();
  if (!utf8::is_valid(qdir) || qdir.size() <= 2 || !qdir.ends_with(".q")) return std::nullopt;
  return std::pair{qdir.substr(0, qdir.size() - 2), name.substr(0, name.size() - kSuffix.size())};
}

// Replaces the content of both tables and returns the number of refs written. TRY returns at the
// first failing statement, so the commit is reached only when all rows went in.
sqlite::SqlResult<std::size_t> rebuild(sqlite::Connection& db, const std::map<std::string, ObjectEntry>& objects,
                                       const std::vector<media_db::MediaRefRow>& refs) {
  auto tx = TRY(db.transaction());
  // Refs name objects by hash, so they are deleted before the objects and inserted after them; at
  // no step does a ref written here lack its object row.
  TRY(db.exec("DELETE FROM media_refs"));
  TRY(db.exec("DELETE FROM media_objects"));
  for (const auto& [hash, o] : objects) {
    auto st = TRY(db.prepare(
        "INSERT INTO media_objects(hash, ext, size, mime, ref_count, created_at) VALUES (?1, ?2, ?3, ?4, 0, ?5)"));
    TRY(st.bind_all(hash, o.ext, o.size, media_classify::guess_mime(o.ext), o.mtime));
    TRY(st.run());
  }
  for (const auto& r : refs) {
    auto st = TRY(db.prepare("INSERT INTO media_refs(question_id, filename, hash) VALUES (?1, ?2, ?3)"));
    TRY(st.bind_all(r.question_id, r.filename, r.hash));
    TRY(st.run());
  }
  // The objects went in with ref_count 0; the real count is taken here from the refs just
  // inserted. Two stubs of one hash give 2, and an object without stubs keeps 0.
  TRY(db.exec(
      "UPDATE media_objects SET ref_count = "
      "(SELECT COUNT(*) FROM media_refs WHERE media_refs.hash = media_objects.hash)"));
  TRY(tx.commit());
  return refs.size();
}

}  // namespace

MediaServerInfo MediaServerInfo::from_handle(const media_http::MediaServerHandle& handle) {
  return {handle.addr_text(), handle.token()};
}

void to_json(ordered_json& j, const MediaServerInfo& info) { j = ordered_json{{"addr", info.addr}, {"token", info.token}}; }

// Every kind but Write has its own command error. Write leaves the switch and is told apart by its
// errno value, so a full disk or a denied access reaches the interface as a file event of its own.
AppError ingest_error_to_app(const media_ingest::IngestError& e) {
  using Kind = media_ingest::IngestError::Kind;
  const std::string detail = e.message();
  switch (e.kind) {
    case Kind::Read: return AppError::command("E-MEDIA-INGEST-READ", "errors.media.ingest_read", detail);
    case Kind::Db: return AppError::command("E-MEDIA-INGEST-DB", "errors.media.ingest_db", detail);
    case Kind::InvalidName: return AppError::command("E-MEDIA-INVALID-NAME", "errors.media.invalid_name", detail);
    case Kind::SensitiveSource:
      return AppError::command("E-MEDIA-INGEST-SENSITIVE-SOURCE", "errors.media.ingest_sensitive_source", detail);
    case Kind::Write: break;
  }
  // e.io must hold an errno value for these comparisons to work. The event's path stays empty; the
  // ingest message goes into the detail.
  const int err = e.io.value();
  if (err == ENOSPC || err == EDQUOT)
    return AppError::file_event(error::FileEventKind::DiskFull, "", "E-FILE-DISKFULL", detail);
  if (err == EACCES || err == EPERM)
    return AppError::file_event(error::FileEventKind::Locked, "", "E-FILE-LOCKED", detail);
  return AppError::file_event(error::FileEventKind::WriteFailed, "", "E-FILE-WRITE", detail);
}

void to_json(ordered_json& j, const MediaDbCounts& c) { j = ordered_json{{"objects", c.objects}, {"refs", c.refs}}; }

void to_json(ordered_json& j, const MediaIntegrityReport& r) {
  // ordered_json keeps the order of insertion, so the order written here is the order of the keys
  // in the reply.
  j = ordered_json{{"broken", r.broken},
                   {"invalid", r.invalid},
                   {"orphan", r.orphan},
                   {"brokenExamples", r.broken_examples},
                   {"invalidExamples", r.invalid_examples},
                   {"orphanExamples", r.orphan_examples}};
}

IngestReply IngestReply::of(const media_ingest::IngestOutcome& o) {
  return {.placement = o.shared ? "shared" : "entity",
          .logical_name = o.logical_name,
          .written_at = media::path_text(o.written_path),
          .deduped = o.deduped,
          .hash = o.hash};
}

void to_json(ordered_json& j, const IngestReply& r) {
  j = ordered_json{{"placement", r.placement},
                   {"logicalName", r.logical_name},
                   {"writtenAt", r.written_at},
                   {"deduped", r.deduped},
                   {"hash", r.hash ? ordered_json(*r.hash) : ordered_json(nullptr)}};
}

// Makes the media database match the disk. Files that do not qualify are skipped without an error;
// only a bad library path or a database failure makes the command fail.
Result<MediaDbCounts, AppError> ensure_media_db(const std::string& library) {
  // Checked before the database is opened, so a path that is no directory is refused before any
  // database work.
  if (!is_dir(library)) return fail(not_a_directory(library));
  auto db = media_db::open(library);
  if (!db) return fail(AppError::io(db.error().message));
  // Taken before the walk and held until return, so that other holders of this lock cannot change
  // the store between reading the files and writing the rows.
  auto store_lock = media_ingest::media_store_lock().lock_or_recover();

  const fs::path root(library);
  std::map<std::string, ObjectEntry> objects;
  for (const auto& file : shared_check::walk_shared(root / "shared" / "media")) {
    const std::string name = file.filename().string();
    const std::string stem(media::stem_of(name));
    if (!utf8::is_valid(stem) || !is_lower_hex12(stem)) continue;
    struct stat st {};
    // A file that has gone since the walk, or cannot be read by stat, is left out.
    if (::stat(file.c_str(), &st) != 0) continue;
    // The stem alone is the key: two files with the same stem and different extensions make one
    // entry, and the one walked later stays. A time before 1970 is stored as 0.
    objects[stem] = {media::extension_of(file), static_cast<std::int64_t>(st.st_size),
                     st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec)};
  }

  std::vector<media_db::MediaRefRow> refs;
  for (const auto& stub : shared_check::walk_mediarefs(root / "items")) {
    auto names = stub_names(stub);
    if (!names) continue;
    auto ref = shared_check::read_and_parse_mediaref(stub);
    // Needs the finished object map: a stub that cannot be parsed, or whose object was not
    // collected above, gets no row.
    if (!ref || !objects.contains(ref->hash)) continue;
    refs.push_back({names->first, names->second, ref->hash});
  }

  auto inserted = rebuild(*db, objects, refs);
  if (!inserted) return fail(AppError::io(inserted.error().message));
  return MediaDbCounts{.objects = objects.size(), .refs = *inserted};
}

// Sorts the store's mismatches into three kinds: a stub whose object is missing (broken), a stub
// that cannot be parsed (invalid), and an object no stub refers to (orphan). Stubs are read first,
// because the orphan check needs the complete list of references.
Result<MediaIntegrityReport, AppError> scan_media_integrity(const std::string& library) {
  if (!is_dir(library)) return fail(not_a_directory(library));
  const fs::path root(library);
  const fs::path items = root / "items";
  const fs::path shared = root / "shared" / "media";

  enum class Kind { Broken, Invalid, Orphan };
  std::vector<std::pair<Kind, fs::path>> findings;
  std::vector<std::string> referenced;
  std::error_code ec;
  // With the error_code overload a missing folder simply gives false, so a library without items
  // or shared media yields no findings for that part.
  if (fs::is_directory(items, ec)) {
    for (const auto& stub : shared_check::walk_mediarefs(items)) {
      auto ref = shared_check::read_and_parse_mediaref(stub);
      // An invalid stub adds no reference, so the object it was meant for can turn up as an orphan
      // too.
      if (!ref) {
        findings.emplace_back(Kind::Invalid, stub);
        continue;
      }
      std::error_code fec;
      // Unlike the rebuild, this does not ask for a ".q" folder: a stub elsewhere under items
      // still keeps its object from being an orphan. Duplicate hashes in the list do no harm, as
      // only membership is tested.
      if (fs::is_regular_file(shared / ref->shared_relpath(), fec)) referenced.push_back(ref->hash);
      else findings.emplace_back(Kind::Broken, stub);
    }
  }
  if (fs::is_directory(shared, ec)) {
    for (const auto& file : shared_check::walk_shared(shared)) {
      const std::string stem(media::stem_of(file.filename().string()));
      if (stem.empty() || !utf8::is_valid(stem)) continue;
      // The stem is compared as it stands, with no check of its form, so a file with an odd name
      // counts as an orphan.
      if (std::find(referenced.begin(), referenced.end(), stem) == referenced.end())
        findings.emplace_back(Kind::Orphan, file);
    }
  }

  MediaIntegrityReport report;
  for (const auto& [kind, path] : findings) {
    // std::tie makes a tuple of references, so count and examples refer to the report's own fields
    // even though the tuple is held by value; the lines below change the report.
    auto [count, examples] = kind == Kind::Broken    ? std::tie(report.broken, report.broken_examples)
                             : kind == Kind::Invalid ? std::tie(report.invalid, report.invalid_examples)
                                                     : std::tie(report.orphan, report.orphan_examples);
    ++count;
    if (examples.size() < 5) examples.push_back(media::path_text(path));
  }
  return report;
}

Result<IngestReply, AppError> ingest_media(const std::string& library, const std::string& question_id,
                                           const std::string& source_path, const std::string& logical_name) {
  // Media only goes into a library that is one; a mistyped root is not created.
  if (auto lib = library::read_library(library); !lib) return fail(AppError::from(lib.error()));
  auto outcome = media_ingest::ingest_media(library, question_id, source_path, logical_name);
  if (!outcome) return fail(ingest_error_to_app(outcome.error()));
  return IngestReply::of(*outcome);
}

Result<std::string, AppError> resolve_media(const std::string& library, const std::string& question_id,
                                            const std::string& filename) {
  auto path = media::resolve_media(library, question_id, filename);
  if (!path) {
    // The code also picks the message key: "E-MEDIA-INVALID-NAME" becomes
    // "errors.media.media_invalid_name".
    const std::string_view code = media::code(path.error());
    return fail(AppError::command(code, "errors.media." + error::code_slug(code), std::string(code)));
  }
  return media::path_text(*path);
}

Result<MediaServerInfo, AppError> start_media_server(MediaServerState& state, const std::string& library,
                                                     runtime::Runtime* runtime) {
  // Started before the lock is taken and before the old server is touched, so a failed start
  // leaves the running server in place.
  auto handle = media_http::start_impl(library, runtime);
  if (!handle) return fail(std::move(handle).error());
  // Read now, because the handle is moved into the slot further down.
  const MediaServerInfo info = MediaServerInfo::from_handle(*handle);
  // On a poisoned lock the new handle goes out of scope and stops its server.
  auto slot = TRY(sync_util::lock_or_report(state.handle));
  // The new server listens before the old one stops, so their ports differ.
  if (*slot) (*slot)->stop();
  slot->reset();
  slot->emplace(std::move(*handle));
  return info;
}

// Succeeds when no server is held, so it can be called twice.
Result<void, AppError> stop_media_server(MediaServerState& state) {
  auto slot = TRY(sync_util::lock_or_report(state.handle));
  if (*slot) (*slot)->stop();
  slot->reset();
  return {};
}

Result<std::optional<MediaServerInfo>, AppError> media_server_status(MediaServerState& state) {
  auto slot = TRY(sync_util::lock_or_report(state.handle));
  // A server whose loop ended on its own is reported as stopped.
  if (!*slot || !(*slot)->is_running()) return std::optional<MediaServerInfo>();
  // The first star reaches the optional behind the lock, the second the handle inside it.
  return MediaServerInfo::from_handle(**slot);
}

}  // namespace lorvix::commands::media_cmds

namespace lorvix::commands {

void register_media_commands(Registry& registry) {
  registry.add("ensure_media_db", Mode::Async, {"library"}, media_cmds::ensure_media_db);
  registry.add("scan_media_integrity", Mode::Async, {"library"}, media_cmds::scan_media_integrity);
  registry.add("ingest_media", Mode::Async, {"library", "question_id", "source_path", "logical_name"},
               media_cmds::ingest_media);
  registry.add("resolve_media", Mode::Async, {"library", "question_id", "filename"}, media_cmds::resolve_media);
  registry.add("start_media_server", Mode::Sync, {"state", "library"},
               [](AppHandle& app, MediaServerState& state, const std::string& library) {
                 return media_cmds::start_media_server(state, library, app.states.find<runtime::Runtime>());
               });
  registry.add("stop_media_server", Mode::Sync, {"state"}, media_cmds::stop_media_server);
  registry.add("media_server_status", Mode::Sync, {"state"}, media_cmds::media_server_status);
}

}  // namespace lorvix::commands
