// The snapshot writer: GNU tar entries streamed through raw deflate inside a
// gzip frame whose header bytes we write ourselves.
#include "app/storage/snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/logging/log.hpp"
#include "app/storage/library_walk.hpp"
#include "app/storage/save.hpp"
#include "app/storage/sync.hpp"
#include "core/base/number_text.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::snapshot {
namespace {

// gzip member: fixed header, raw deflate at level 6, CRC-32 and length trailer.
class GzipFile {
 public:
  // The descriptor is borrowed: this class writes to it but does not close it.
  explicit GzipFile(int fd) : fd_(fd) {}
  ~GzipFile() {
    // Runs only after a successful deflateInit2. It frees the zlib state and writes nothing, so an
    // archive is complete only if finish was called.
    if (open_) deflateEnd(&zs_);
  }
  library::LibResult<void> start() {
    // Negative window bits ask zlib for raw deflate with no frame of its own, which is why start
    // and finish write the header and trailer.
    if (deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail(library::Error::io("deflate 初始化失败"));
    open_ = true;
    return write_raw(kGzipHeader, sizeof kGzipHeader);
  }
  library::LibResult<void> write(const void* data, std::size_t size) {
    // The checksum and the length cover the bytes before compression, as the gzip trailer
    // requires.
    crc_ = crc32_z(crc_, static_cast<const Bytef*>(data), size);
    length_ += size;
    zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs_.avail_in = static_cast<uInt>(size);
    return pump(Z_NO_FLUSH);
  }
  library::LibResult<void> finish() {
    // Flushes what deflate still holds; the trailer must follow the last compressed byte.
    TRY(pump(Z_FINISH));
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    // Low byte first, and only the low 32 bits of the length. A length of 1536 is 0x600 and
    // becomes the bytes 00 06 00 00.
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(length_ >> (8 * i));
    return write_raw(trailer, sizeof trailer);
  }

 private:
  library::LibResult<void> pump(int flush) {
    std::array<unsigned char, 64 * 1024> out;
    int rc;
    // A full output buffer means that more may be waiting, so the loop goes on until deflate
    // leaves room. By then the input is used up, and the caller may reuse its memory. With
    // Z_FINISH it also goes on until the stream end is reported.
    do {
      zs_.next_out = out.data();
      zs_.avail_out = out.size();
      rc = deflate(&zs_, flush);
      // Z_BUF_ERROR is let through: it only says that no progress was possible, which happens when
      // the previous round filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) return fail(library::Error::io("deflate 失败"));
      TRY(write_raw(out.data(), out.size() - zs_.avail_out));
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return {};
  }
  library::LibResult<void> write_raw(const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
      // A write may take fewer bytes than asked, so the loop advances by what was taken; an
      // interrupted call is simply repeated.
      ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(library::Error::io(os::errno_text(errno)));
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  int fd_;
  z_stream zs_{};
  bool open_ = false;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::uint64_t length_ = 0;
};

using Block = std::array<char, 512>;

// Octal digits with leading zeros and a final NUL; base-256 when too large.
void put_number(char* field, std::size_t width, std::uint64_t value) {
  // One byte is kept for the NUL and each digit holds 3 bits. Width 8 therefore reaches 2097151,
  // and width 12 anything below 8 GiB.
  if (value >= (std::uint64_t{1} << (3 * (width - 1)))) {
    std::memset(field, 0, width);
    // Fills from the last byte backwards, high byte first; index 0 is left for the 0x80 that marks
    // the binary form.
    for (std::size_t i = width; i-- > 1 && value;) {
      field[i] = static_cast<char>(value & 0xff);
      value >>= 8;
    }
    field[0] = static_cast<char>(0x80);
    return;
  }
  // Mode 0644 in a field of width 8 becomes "0000644" and a NUL.
  auto text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), width - 1);
  field[width - 1] = '\0';
}

Block gnu_header(std::string_view name, char type, std::uint64_t size, const struct stat* st) {
  Block b{};
  // A longer name is cut here; append_entry writes the full one in an entry ahead of this header.
  std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_number(&b[100], 8, st ? st->st_mode & 07777 : 0);
  put_number(&b[108], 8, st ? st->st_uid : 0);
  put_number(&b[116], 8, st ? st->st_gid : 0);
  put_number(&b[124], 12, size);
  // Times before 1970 are stored as 0, because the field is written from an unsigned value.
  put_number(&b[136], 12, st && st->st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st->st_mtim.tv_sec) : 0);
  b[156] = type;
  std::memcpy(&b[257], "ustar  ", 8);  // GNU magic and version
  put_number(&b[329], 8, 0);
  put_number(&b[337], 8, 0);
  // The checksum is defined with its own field read as eight spaces, so they go in before the sum
  // and the digits replace them afterwards. All other fields must be set by this point. The sum is
  // at most 512 * 255 = 130560, which fits six octal digits.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  auto text = fmt::format("{:06o}", sum);
  std::memcpy(&b[148], text.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

library::LibResult<void> append_padded(GzipFile& gz, std::string_view data) {
  TRY(gz.write(data.data(), data.size()));
  static const Block zero{};
  // Tar data fills whole 512-byte blocks: 1000 bytes leave a rest of 488 and get 24 zeros, while
  // 1024 bytes get none.
  if (auto rest = data.size() % 512) TRY(gz.write(zero.data(), 512 - rest));
  return {};
}

library::LibResult<void> append_entry(GzipFile& gz, const fs::path& path, const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(library::Error::io(fmt::format("{} when getting metadata for {}", os::errno_text(errno), path.string())));
  auto bytes = os::read_regular_file(path);
  if (!bytes) return fail(library::Error::io(bytes.error().message));
  // The name field holds 100 bytes. A longer name first goes out as the data of an 'L' entry, its
  // final NUL counted in the size, and the reader applies it to the entry that follows.
  if (name.size() > 100) {
    std::string long_name = name + '\0';
    Block h = gnu_header("././@LongLink", 'L', long_name.size(), nullptr);
    TRY(gz.write(h.data(), h.size()));
    TRY(append_padded(gz, long_name));
  }
  // The size comes from the bytes in hand, not from the earlier lstat, so header and data agree
  // even if the file changed in between.
  Block h = gnu_header(name, '0', bytes->size(), &st);
  TRY(gz.write(h.data(), h.size()));
  return append_padded(gz, *bytes);
}

library::LibResult<void> write_archive(int fd, const fs::path& root) {
  GzipFile gz(fd);
  TRY(gz.start());
  std::vector<fs::path> sources;
  library_walk::collect_lrq_inner(root, sources, 0);
  for (const auto& path : sources) TRY(append_entry(gz, path, sync::rel_of(root, path)));
  // Two zero blocks mark the end of a tar archive.
  static const std::array<char, 1024> end{};
  TRY(gz.write(end.data(), end.size()));
  return gz.finish();
}

bool is_snapshot_name(std::string_view name) {
  // 27 is 20 digits plus the 7 characters of ".tar.gz"; the lock file and other names in the
  // folder are not counted or deleted.
  if (name.size() != 27 || !name.ends_with(".tar.gz")) return false;
  return std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; });
}

library::LibResult<void> prune(const fs::path& dir) {
  auto entries = os::list_dir(dir);
  if (!entries) {
    if (entries.error().code == std::errc::no_such_file_or_directory) return {};
    return fail(library::Error::io(std::move(entries).error().message));
  }
  std::vector<fs::path> snapshots;
  for (auto& e : *entries)
    if (is_snapshot_name(e.path.filename().native())) snapshots.push_back(std::move(e.path));
  std::error_code ec;
  if (snapshots.size() <= kKept) return {};
  // The paths share one folder and the digits have a fixed width, so sorted order is oldest first.
  std::sort(snapshots.begin(), snapshots.end());
  // A snapshot that cannot be removed does not fail the call; it is counted again at the next
  // pruning.
  for (std::size_t i = 0; i + kKept < snapshots.size(); ++i) fs::remove(snapshots[i], ec);
  return {};
}

// One mutex per library root in this process; the file lock covers other processes.
std::mutex& library_mutex(const fs::path& root) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::error_code ec;
  // The canonical path is the key, so different spellings of one root share a mutex.
  auto key = fs::weakly_canonical(fs::absolute(root, ec), ec).string();
  std::lock_guard lock(guard);
  auto& slot = mutexes[key];
  // The mutex sits behind a pointer and entries are never erased, so the returned reference stays
  // valid after the guard is released.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

std::string snapshot_name(std::uint64_t seconds) { return fmt::format("{:020}.tar.gz", seconds); }

library::LibResult<fs::path> snapshot_library(const fs::path& root) { return snapshot_library_at(root, os::now_secs()); }

library::LibResult<fs::path> snapshot_library_at(const fs::path& root, std::uint64_t now) {
  fs::path dir = root / ".index" / "snapshot";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(library::Error::io(save::IoError::from_code(ec).message));

  // Two snapshots in one second share a file name: never write it twice at once.
  std::lock_guard in_process(library_mutex(root));
  // Both locks are held before the sweep and the write, so two processes do not work in this
  // folder at once.
  auto lock = os::FileLock::open(dir / ".lock", {.mode = 0644});
  if (!lock) return fail(library::Error::io(std::move(lock).error().message));
  if (auto held = lock->lock(); !held) return fail(library::Error::io(std::move(held).error().message));
  // What a snapshot killed half-way left is of no use: it never had a snapshot's name.
  os::sweep_stale_tmps(dir);

  // The archive takes its name only once it is complete and on the device.
  fs::path target = dir / snapshot_name(now);
  {
    // The inner scope ends the life of the output file before pruning starts. If write_archive
    // fails, TRY returns before the commit, and the target name is not taken.
    auto out = os::AtomicFile::create(target, 0644);
    if (!out) return fail(library::Error::io(std::move(out).error().message));
    TRY(write_archive(out->fd(), root));
    if (auto placed = out->commit(); !placed) return fail(library::Error::io(std::move(placed).error().message));
  }
  // Runs after the commit, so the new snapshot is among those counted.
  TRY(prune(dir));
  // The time is recorded last, so a failed archive or pruning leaves the old one and snapshot_due
  // still goes by it. A failure to record it is only logged, because the snapshot itself is in
  // place.
  if (auto marked = save::atomic_write(root / ".index" / ".last-snapshot", std::to_string(now)); !marked)
    log::warn("snapshot", "[snapshot] 写 .last-snapshot 失败（忽略）：" + marked.error().message);
  return target;
}

bool snapshot_due(const fs::path& root, std::uint64_t now) {
  auto text = os::read_regular_file(root / ".index" / ".last-snapshot");
  // A missing, unreadable or unparsable time counts as due, so a new library gets its first
  // snapshot.
  if (!text) return true;
  auto last = number_text::parse_u64(utf8::trim(*text));
  if (!last) return true;
  // A clock behind the recorded time gives 0 instead of wrapping to a huge unsigned value, which
  // would make a snapshot due at once.
  std::uint64_t elapsed = now > *last ? now - *last : 0;
  return elapsed > kBackgroundInterval;
}

}  // namespace lorvix::snapshot
