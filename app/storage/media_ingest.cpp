// Media ingest: validation, the stale-temporary sweep of the shard folders,
// and the two placements. Every file is written through the file layer's
// atomic writer: a temporary in its destination folder, flushed, then renamed.
#include "app/storage/media_ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/file_clock.hpp"
#include "app/storage/media.hpp"
#include "app/storage/media_db.hpp"
#include "app/storage/save.hpp"
#include "core/base/ascii.hpp"
#include "core/base/hex.hpp"
#include "core/base/utf8.hpp"
#include "core/media_classify.hpp"
#include "core/mediaref.hpp"

namespace lorvix::media_ingest {

namespace {

// Reads errno, so it must be called straight after the failing call; any library call in between
// may overwrite the value.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// Discards the error code: a temporary that can't be removed doesn't fail the ingest that
// triggered the sweep.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Wall-clock seconds for the object's database record. The sweep doesn't use this clock; it judges
// age by the file clock.
std::int64_t unix_now() { return static_cast<std::int64_t>(os::now_secs()); }

// --- stale-temporary sweep -------------------------------------------------

bool all_digits(std::string_view s) {
  // An empty string is refused, so a name with a missing number, such as ".a.tmp--7", is not taken
  // for a temporary.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accepts two name forms: anything ending in ".tmp-ingest", and a dot file ending in
// ".tmp-<pid>-<number>". For ".a.png.tmp-4242-7" the tail is "4242-7", which gives pid 4242, so
// the name is a candidate unless this process is 4242.
bool is_sweep_candidate(std::string_view name) {
  constexpr std::string_view kIngestSuffix = ".tmp-ingest";
  if (utf8::count_scalars(name) >= 11 && name.ends_with(kIngestSuffix)) return true;
  if (!name.starts_with('.')) return false;
  const std::string_view rest = name.substr(1);
  // Searches from the right because the name before the marker may itself contain ".tmp-"; only
  // the last one introduces the numbers.
  const auto at = rest.rfind(".tmp-");
  if (at == std::string_view::npos) return false;
  const std::string_view tail = rest.substr(at + 5);
  const auto dash = tail.find('-');
  // Exactly one dash may follow the marker: "4242-7" passes, "4242" and "4242-7-1" don't.
  if (dash == std::string_view::npos || tail.find('-', dash + 1) != std::string_view::npos) return false;
  const std::string_view a = tail.substr(0, dash), b = tail.substr(dash + 1);
  if (!all_digits(a) || !all_digits(b)) return false;
  std::uint32_t pid = 0;
  const auto [end, err] = std::from_chars(a.data(), a.data() + a.size(), pid);
  // A digit string too large for 32 bits fails to parse, and the file is then left alone.
  if (err != std::errc() || end != a.data() + a.size()) return false;
  // A temporary file of this process may be a copy in progress.
  return pid != static_cast<std::uint32_t>(::getpid());
}

// Looks one level deep, at the entries of each folder under shared/media. A missing media folder
// or an unreadable shard is skipped without an error, so a new root costs nothing.
void sweep_stale_tmps(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator shards(root / "shared" / "media", ec);
  if (ec) return;
  // The temporaries' own clock: a copy in progress is young by it whatever
  // this machine's clock says.
  const std::int64_t now = os::FileClock(root / "shared" / "media").now_secs();
  for (const auto& shard : shards) {
    std::error_code sec;
    fs::directory_iterator files(shard.path(), sec);
    if (sec) continue;
    for (const auto& file : files) {
      const std::string name = file.path().filename().string();
      // Names that aren't valid UTF-8 are skipped before the pattern test, so such files are left
      // in place.
      if (!utf8::is_valid(name) || !is_sweep_candidate(name)) continue;
      struct stat st {};
      // lstat doesn't follow a symbolic link, so the age tested is that of the entry that would be
      // removed.
      if (::lstat(file.path().c_str(), &st) != 0) continue;
      const std::int64_t mtime = st.st_mtim.tv_sec;
      // A time in the future says nothing about age, so the file stays.
      if (mtime > now) continue;
      // One hour or older is stale: with now at 10000, a file from 6400 is removed and one from
      // 6401 is kept. The margin protects copies still being written by other processes.
      if (now - mtime >= 3600) remove_quietly(file.path());
    }
  }
}

// Runs the sweep at most once per root in this process. Roots are compared as written, so two
// spellings of one folder count as two roots.
void sweep_once(const fs::path& root) {
  static std::mutex swept_mutex;
  static std::vector<fs::path> swept;  // guarded by swept_mutex; only grows
  {
    std::lock_guard lock(swept_mutex);
    for (const auto& r : swept)
      if (r == root) return;
    // Recorded before the sweep and outside its result: a second thread with the same root returns
    // at once instead of waiting, and a sweep that found nothing isn't repeated.
    swept.push_back(root);
  }
  sweep_stale_tmps(root);
}

// --- file helpers ----------------------------------------------------------

// A copy of `source` with its permission bits under a fresh temporary beside
// `target`, placed only by its commit.
// The source is read from its start each time: a shared placement hashes it first.
IngestResult<void> rewind(const os::UniqueFd& in) {
  if (::lseek(in.get(), 0, SEEK_SET) != 0) return fail(IngestError::read(last_errno()));
  return {};
}

// Returns an unplaced temporary; nothing appears at `target` until the caller places it. A failed
// rewind is reported as Read, all later failures as Write.
IngestResult<os::AtomicFile> copy_beside(const os::UniqueFd& in, const fs::path& target) {
  TRY(rewind(in));
  auto file = os::AtomicFile::create_as(unique_tmp_for(target), target);
  if (!file) return fail(IngestError::write(file.error().code));
  struct stat st {};
  // The mask drops the file type bits and keeps the permission bits: 0100644 becomes 0644. The
  // short circuit leaves errno set by whichever call failed.
  if (::fstat(in.get(), &st) != 0 || ::fchmod(file->fd(), st.st_mode & 07777) != 0)
    return fail(IngestError::write(last_errno()));
  if (auto copied = file->copy_from(in); !copied) return fail(IngestError::write(copied.error().code));
  return std::move(*file);
}

IngestResult<os::UniqueFd> open_source(const fs::path& source) {
  auto in = os::open_regular(source);
  if (!in) return fail(IngestError::read(in.error().code));
  return std::move(*in);
}

// `sync` chooses between commit() and place() for files in the assets folder. Shared objects don't
// come through here; they are published with commit_new() whatever `sync` says.
IngestResult<void> place(os::AtomicFile& file, AssetsSync sync) {
  auto placed = sync == AssetsSync::Now ? file.commit() : file.place();
  if (!placed) return fail(IngestError::write(placed.error().code));
  return {};
}

IngestResult<void> write_atomically(const fs::path& target, std::string_view bytes, AssetsSync sync) {
  auto file = os::AtomicFile::create_as(unique_tmp_for(target), target);
  if (!file) return fail(IngestError::write(file.error().code));
  if (auto written = file->write(bytes); !written) return fail(IngestError::write(written.error().code));
  return place(*file, sync);
}

// A lookup error counts as "doesn't exist". The caller then makes a copy, and commit_new() settles
// whether the object was there.
bool exists_no_error(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Entries here and in kSensitiveDirs must be lower case, because they are compared with a lowered
// path component.
constexpr std::array<std::string_view, 8> kSensitiveNames = {
    ".netrc", ".npmrc", "id_rsa", "id_dsa", ".pgpass", "id_ecdsa", "id_ed25519", ".git-credentials"};
constexpr std::array<std::string_view, 5> kSensitiveDirs = {".ssh", ".aws", ".kube", ".gnupg", ".docker"};

}  // namespace

// An empty `text` falls back to the message of `ec`, so `detail` normally holds the system's
// wording.
IngestError IngestError::read(std::error_code ec, std::string text) {
  return {Kind::Read, ec, text.empty() ? ec.message() : std::move(text)};
}
IngestError IngestError::write(std::error_code ec, std::string text) {
  return {Kind::Write, ec, text.empty() ? ec.message() : std::move(text)};
}
IngestError IngestError::db(const sqlite::Error& e) { return {Kind::Db, {}, e.message}; }

std::string IngestError::message() const {
  // The switch has no default, so a compiler that checks enum switches can point out a Kind added
  // without a message. The two refusals carry no detail and give a bare code.
  switch (kind) {
    case Kind::Read: return fmt::format("E-MEDIA-INGEST-READ: {}", detail);
    case Kind::Write: return fmt::format("E-MEDIA-INGEST-WRITE: {}", detail);
    case Kind::Db: return fmt::format("E-MEDIA-INGEST-DB: {}", detail);
    case Kind::InvalidName: return "E-MEDIA-INVALID-NAME";
    case Kind::SensitiveSource: return "E-MEDIA-INGEST-SENSITIVE-SOURCE";
  }
  return {};
}

// The function-local static gives one lock for the whole process, built on first use.
PoisonMutex<>& media_store_lock() {
  static PoisonMutex<> lock;
  return lock;
}

// The name becomes a single component below the assets folder, so separators and the two dot names
// are refused. "a/b" and ".." fail, while "..a" passes.
IngestResult<void> validate_logical_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return fail(IngestError{IngestError::Kind::InvalidName, {}, {}});
  for (char c : name)
    if (c == '\0' || c == '/' || c == '\\' || c == '\n' || c == '\r')
      return fail(IngestError{IngestError::Kind::InvalidName, {}, {}});
  return {};
}

bool source_path_is_sensitive(const fs::path& path) {
  std::error_code ec;
  // Resolves links first, so a link called photo.png that leads to id_rsa is judged by its target.
  // If resolving fails, for example because the file is missing, the path is checked as given.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;

  // File names must match in full after lowering: "ID_RSA" matches, "id_rsa.pub" doesn't.
  const std::string last = media::final_component(resolved);
  if (!last.empty() && utf8::is_valid(last)) {
    const std::string lower = ascii::to_lower(last);
    for (auto s : kSensitiveNames)
      if (lower == s) return true;
  }
  // Any component may match, not just the direct parent, so /home/u/.ssh/old/notes.txt is refused.
  for (const auto& part : resolved) {
    const std::string text = part.string();
    if (!utf8::is_valid(text)) continue;
    const std::string lower = ascii::to_lower(text);
    for (auto s : kSensitiveDirs)
      if (lower == s) return true;
  }
  return false;
}

// Hashes from the descriptor's current offset to the end and leaves the offset there, so a caller
// must rewind before hashing and again before copying. The result is 64 lower-case hex digits; an
// empty file gives the digest of no bytes.
IngestResult<std::string> stream_sha256_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(IngestError::read(std::make_error_code(std::errc::not_enough_memory), "SHA-256 unavailable"));
  std::array<unsigned char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return fail(IngestError::read(last_errno()));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  // The buffer fits the largest OpenSSL digest; `len` cuts it to the 32 bytes SHA-256 fills.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  return hex::lower(std::span(md.data(), len));
}

IngestResult<std::string> stream_sha256(const fs::path& path) {
  auto in = os::open_regular(path);
  if (!in) return fail(IngestError::read(in.error().code));
  return stream_sha256_fd(in->get());
}

// Keeps the first 12 hex digits, 48 bits, of the digest. hash_fd must cut at the same length, and
// changing it would give stored content new object names.
IngestResult<std::string> hash_file(const fs::path& path) {
  std::string full = TRY(stream_sha256(path));
  return full.substr(0, 12);
}

IngestResult<std::string> hash_fd(int fd) {
  std::string full = TRY(stream_sha256_fd(fd));
  return full.substr(0, 12);
}

// The temporary goes in the target's own folder, because a rename is atomic only within one
// filesystem. A bare "a.png" uses ".", and a name that is empty or not UTF-8 is replaced by
// "media".
fs::path unique_tmp_for(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) name = "media";
  return save::unique_tmp(dir, name);
}

namespace {

// The plain placement: a full copy under the logical name, with no hash, no database record and no
// stub. The name is joined to `assets` unchecked, so it must have been validated already.
IngestResult<IngestOutcome> entity_from(const os::UniqueFd& in, const fs::path& assets, std::string_view logical_name,
                                        AssetsSync sync) {
  const fs::path target = assets / logical_name;
  os::AtomicFile copy = TRY(copy_beside(in, target));
  TRY(place(copy, sync));
  return IngestOutcome{std::string(logical_name), target, std::nullopt, false, false};
}

// Stores the content once under its hash and leaves a small stub in `assets` that points to it.
// The order is object, object row, reference, stub, so a stub is written only after what it refers
// to exists. If a later step fails the object stays, and a repeated ingest finds it and completes
// the records.
IngestResult<IngestOutcome> shared_from(const fs::path& root, std::string_view question_id, const os::UniqueFd& in,
                                        const fs::path& assets, std::string_view logical_name, std::string_view ext,
                                        std::uint64_t size, AssetsSync sync) {
  TRY(rewind(in));
  const std::string hash = TRY(hash_fd(in.get()));
  // The first two hex digits pick the shard: hash "ab12cd34ef56" with extension "mp4" becomes
  // shared/media/ab/ab12cd34ef56.mp4.
  const fs::path shard = root / "shared" / "media" / hash.substr(0, 2);
  if (auto made = os::create_dirs_durable(shard); !made) return fail(IngestError::write(made.error().code));

  const std::string object_name = ext.empty() ? hash : fmt::format("{}.{}", hash, ext);
  const fs::path object = shard / object_name;
  const std::string mime(media_classify::guess_mime(ext));

  // The long copy happens before the lock; the lock covers only the publish
  // and the records.
  std::optional<os::AtomicFile> pending;
  // Set by the check made before the lock, so it tells whether this call skipped the copy.
  bool deduped = true;
  if (!exists_no_error(object)) {
    deduped = false;
    pending = TRY(copy_beside(in, object));
  }

  // Held until the function returns, so the stub is also written under it. Moving the copy below
  // this line would make other ingests wait for it.
  auto store_lock = media_store_lock().lock_or_recover();
  if (pending) {
    // An ingest of the same content may have won the race: its object stays.
    if (auto placed = pending->commit_new(); !placed && !placed.error().is_already_exists())
      return fail(IngestError::write(placed.error().code));
  }

  auto db = media_db::open(root);
  if (!db) return fail(IngestError::db(db.error()));
  // Clamped because the database takes a signed size; a plain cast of a value above the signed
  // maximum would turn negative. The stub keeps the unclamped size.
  const auto isize = static_cast<std::int64_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max()));
  if (auto up = media_db::upsert_object(*db, hash, ext, isize, mime, unix_now()); !up)
    return fail(IngestError::db(up.error()));
  if (auto ref = media_db::add_ref(*db, question_id, logical_name, hash); !ref)
    return fail(IngestError::db(ref.error()));

  mediaref::MediaRef stub;
  stub.hash = hash;
  stub.size = size;
  stub.mime = mime;
  // The extension comes from the source, not from the logical name, so it agrees with the stored
  // object. Without one the logical name is used whole.
  stub.original = ext.empty() ? std::string(logical_name) : fmt::format("{}.{}", media::stem_of(logical_name), ext);

  TRY(write_atomically(assets / mediaref::with_mediaref_suffix(logical_name), stub.to_text(), sync));
  return IngestOutcome{std::string(logical_name), object, hash, true, deduped};
}

// The checks of `source` (the path it was named by) done, its open file
// placed for `question_id`.
IngestResult<IngestOutcome> ingest_checked(const fs::path& root, std::string_view question_id, const fs::path& source,
                                           std::string_view logical_name, AssetsSync sync,
                                           const std::function<IngestResult<os::UniqueFd>()>& open) {
  // Comes before the checks, so even an ingest that is then refused has swept the root.
  sweep_once(root);
  TRY(validate_logical_name(logical_name));
  // The id becomes a folder name below, so it must be checked before any path is built from it.
  if (!media::is_valid_question_id(question_id)) return fail(IngestError{IngestError::Kind::InvalidName, {}, {}});
  if (source_path_is_sensitive(source)) return fail(IngestError{IngestError::Kind::SensitiveSource, {}, {}});

  const std::string ext = media::extension_of(source);
  // Called only after the checks, so a refused source is never opened here. Size, hash and copy
  // then all use this one descriptor rather than looking the path up again.
  const os::UniqueFd in = TRY(open());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(IngestError::read(last_errno()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A source without an extension counts as Other and is therefore copied into the assets folder.
  const auto kind = ext.empty() ? media_classify::MediaKind::Other : media_classify::classify_by_ext(ext);

  const fs::path assets = root / "items" / (std::string(question_id) + ".q") / "assets";
  if (auto made = os::create_dirs_durable(assets); !made) return fail(IngestError::write(made.error().code));

  // Video is shared at any size, audio from kSharedAudioBytes upwards including that exact size,
  // and everything else is placed as a plain copy.
  const bool shared = kind == media_classify::MediaKind::Video ||
                      (kind == media_classify::MediaKind::Audio && size >= kSharedAudioBytes);
  if (shared) return shared_from(root, question_id, in, assets, logical_name, ext, size, sync);
  return entity_from(in, assets, logical_name, sync);
}

}  // namespace

// Goes straight to the copy: the sweep, the name and source checks and the creation of `assets`
// are done only in ingest_checked, so they are up to the caller.
IngestResult<IngestOutcome> ingest_entity(const fs::path& source, const fs::path& assets,
                                          std::string_view logical_name, AssetsSync sync) {
  const os::UniqueFd in = TRY(open_source(source));
  return entity_from(in, assets, logical_name, sync);
}

// Takes `ext` and `size` as given and records them without comparing them with the opened file. As
// with ingest_entity, the checks are up to the caller.
IngestResult<IngestOutcome> ingest_shared(const fs::path& root, std::string_view question_id, const fs::path& source,
                                          const fs::path& assets, std::string_view logical_name, std::string_view ext,
                                          std::uint64_t size, AssetsSync sync) {
  const os::UniqueFd in = TRY(open_source(source));
  return shared_from(root, question_id, in, assets, logical_name, ext, size, sync);
}

IngestResult<IngestOutcome> ingest_media(const fs::path& root, std::string_view question_id, const fs::path& source,
                                         std::string_view logical_name, AssetsSync sync) {
  // The lambda captures by reference, which holds because ingest_checked calls it before returning
  // and doesn't keep it.
  return ingest_checked(root, question_id, source, logical_name, sync, [&] { return open_source(source); });
}

IngestResult<IngestOutcome> ingest_media_beneath(const fs::path& root, std::string_view question_id,
                                                 const fs::path& dir, const fs::path& rel,
                                                 std::string_view logical_name, AssetsSync sync) {
  // The joined path serves only the sensitivity check and the extension; the file itself is opened
  // from `dir` and `rel` separately. The return type is spelled out because the two returns have
  // different types.
  return ingest_checked(root, question_id, dir / rel, logical_name, sync, [&]() -> IngestResult<os::UniqueFd> {
    auto in = os::open_regular_beneath(dir, rel);
    if (!in) return fail(IngestError::read(in.error().code));
    return std::move(*in);
  });
}

}  // namespace lorvix::media_ingest
