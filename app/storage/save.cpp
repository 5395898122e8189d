// Question backups with their retention and quarantine, and the
// compare-then-write of cloud sync.
#include "app/storage/save.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/clock.hpp"
#include "app/logging/log.hpp"
#include "core/base/debug_text.hpp"
#include "core/base/sha256.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::save {

namespace {

// Keeps earlier texts of a question as files named by a 20-digit second count, and replaces a file
// only when its hash is the expected one. Saving a backup picks a name above the existing ones,
// writes it and then prunes; pruning moves copies that are not valid UTF-8 to quarantine and
// deletes the oldest of the rest beyond kBackupsKept. No state is held in memory: the directory is
// listed afresh, and the fixed-width names carry the order. The compare-then-write uses none of
// the backup functions.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// True for an empty view as well, so callers check the length themselves.
bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entries of a backup directory; `missing` tells a directory that does not exist.
IoResult<std::vector<fs::path>> list_backup_entries(const fs::path& dir, bool* missing) {
  std::vector<fs::path> out;
  auto entries = os::list_dir(dir);
  if (!entries) {
    // A question that was never backed up has no directory; callers treat that as an empty
    // history, while other listing errors go up to them.
    if (entries.error().code == std::errc::no_such_file_or_directory) {
      *missing = true;
      return out;
    }
    return fail(std::move(entries).error());
  }
  *missing = false;
  for (auto& e : *entries) out.push_back(std::move(e.path));
  return out;
}

// A backup's bytes: true when they read and are not valid UTF-8.
bool is_corrupt_backup(const fs::path& p) {
  // A file that cannot be read counts as not corrupt, so a read error alone does not send a backup
  // to quarantine.
  auto bytes = os::read_regular_file(p);
  return bytes && !utf8::is_valid(*bytes);
}

}  // namespace

IoResult<> validate_question_id(std::string_view id) {
  // The id becomes one path component below .index, so '/' and '.' are left out: "../x" fails here
  // instead of naming another folder.
  const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (ok) return {};
  return fail(IoError::invalid_input("非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：" +
                                     debug_text::quoted(id)));
}

IoResult<> validate_backup_timestamp(std::string_view ts) {
  if (ts.size() == 20 && is_digits(ts)) return {};
  return fail(IoError::invalid_input("非法备份时间戳（应为 20 位数字）：" + debug_text::quoted(ts)));
}

fs::path backup_dir(const fs::path& root, std::string_view qid) {
  return root / ".index" / "backup" / fs::path(std::string(qid));
}

fs::path backup_file(const fs::path& root, std::string_view qid, std::string_view ts) {
  return backup_dir(root, qid) / (std::string(ts) + ".lrq");
}

IoResult<std::optional<fs::path>> backup_question(const fs::path& root, std::string_view qid,
                                                  std::string_view previous) {
  TRY(validate_question_id(qid));
  // The id is checked first, so a bad one fails even when there is no previous text to keep.
  if (previous.empty()) return std::optional<fs::path>{};
  const fs::path dir = backup_dir(root, qid);
  TRY(os::create_dirs_durable(dir));
  // Never below the newest backup: after pruning frees an old name, a save in
  // the same second would otherwise take it and sort as the oldest, and the
  // next pruning would delete the newest history first.
  std::uint64_t secs = os::now_secs();
  if (auto entries = os::list_dir(dir)) {
    for (const auto& entry : *entries) {
      const std::string name = entry.path.filename().native();
      if (name.size() != 24 || !name.ends_with(".lrq")) continue;
      std::string_view ts = std::string_view(name).substr(0, 20);
      if (!validate_backup_timestamp(ts)) continue;
      std::uint64_t taken = 0;
      auto [end, parsed] = std::from_chars(ts.data(), ts.data() + ts.size(), taken);
      // Twenty digits can exceed 64 bits; from_chars then reports an error and the name is
      // ignored. The largest value is skipped because adding 1 would wrap to 0. With a newest
      // backup at 120 and the clock at 100, secs becomes 121.
      if (parsed == std::errc() && taken < UINT64_MAX) secs = std::max(secs, taken + 1);
    }
  }
  fs::path file;
  // A name taken since the listing moves the attempt on by one second; other write errors end the
  // call.
  for (;; ++secs) {
    file = dir / fmt::format("{:020}.lrq", secs);
    // Backups go without a device flush.
    auto written = os::write_new_file(file, previous, false);
    if (written) break;
    if (written.error().code != std::errc::file_exists) return fail(std::move(written).error());
  }
  TRY(prune_question_backups(root, qid));
  return std::optional<fs::path>{file};
}

IoResult<> prune_question_backups(const fs::path& root, std::string_view qid) {
  TRY(validate_question_id(qid));
  bool missing = false;
  const auto entries = TRY(list_backup_entries(backup_dir(root, qid), &missing));
  if (missing) return {};

  struct Candidate {
    bool good;
    fs::path path;
  };
  std::vector<fs::path> paths;
  for (const auto& p : entries) {
    const std::string name = p.filename().native();
    if (!utf8::is_valid(name) || name.size() < 4 || !name.ends_with(".lrq")) continue;
    if (!validate_backup_timestamp(std::string_view(name).substr(0, name.size() - 4))) continue;
    paths.push_back(p);
  }
  // Corrupt copies count here too: with 20 candidates or fewer, no content is read and nothing is
  // quarantined.
  if (paths.size() <= kBackupsKept) return {};

  std::vector<Candidate> left;
  for (const auto& p : paths) {
    if (!is_corrupt_backup(p)) {
      left.push_back({true, p});
      continue;
    }
    const std::string name = p.filename().native();
    auto moved = quarantine_backup(root, qid, std::string_view(name).substr(0, 20));
    if (moved) continue;
    log::warn("lorvix::save", "[prune_question_backups] quarantine 失败：" + moved.error().message);
    left.push_back({false, p});
  }
  if (left.size() <= kBackupsKept) return {};
  // False sorts before true, so a corrupt copy that could not be moved is deleted ahead of the
  // good ones; within each group the oldest name comes first.
  std::sort(left.begin(), left.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.good, a.path) < std::tie(b.good, b.path);
  });
  // Adding to i instead of subtracting from the size keeps the unsigned arithmetic from wrapping.
  // With 22 left, indices 0 and 1 go.
  for (std::size_t i = 0; i + kBackupsKept < left.size(); ++i) remove_quietly(left[i].path);
  return {};
}

IoResult<fs::path> quarantine_backup(const fs::path& root, std::string_view qid, std::string_view ts) {
  TRY(validate_question_id(qid));
  TRY(validate_backup_timestamp(ts));
  const fs::path dir = root / ".index" / "corrupt" / fs::path(std::string(qid));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(IoError::from_code(ec));
  const fs::path to = dir / (std::string(ts) + ".lrq");
  std::error_code renamed;
  // The rename takes the file out of the backup listing with its bytes unchanged; on POSIX it
  // replaces a quarantined file of the same name.
  fs::rename(backup_file(root, qid, ts), to, renamed);
  if (renamed) return fail(IoError::from_code(renamed));
  return to;
}

IoResult<std::vector<std::string>> list_question_revisions(const fs::path& root, std::string_view qid) {
  TRY(validate_question_id(qid));
  bool missing = false;
  const auto entries = TRY(list_backup_entries(backup_dir(root, qid), &missing));
  std::vector<std::string> out;
  for (const auto& p : entries) {
    const std::string name = p.filename().native();
    if (name.size() != 24 || !name.ends_with(".lrq") || !is_digits(std::string_view(name).substr(0, 20)))
      continue;
    // Corrupt copies are hidden from the result but stay where they are; moving them is left to
    // pruning.
    if (is_corrupt_backup(p)) continue;
    out.push_back(name.substr(0, 20));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

IoResult<WriteIfUnchangedOutcome> write_if_unchanged(const fs::path& target, std::string_view bytes,
                                                     std::string_view expected_hash) {
  // The new bytes are on disk before the file is compared, so the window
  // between the compare and the rename stays as short as it can be.
  os::AtomicFile file = TRY(os::AtomicFile::create(target));
  TRY(file.write(bytes));
  const std::string current = TRY(os::read_text(target));
  std::string found = sha256::hex_lf(current);
  // A mismatch is a normal result, not an error: the caller gets the hash that was found, and the
  // new bytes are never committed.
  if (found != expected_hash) return WriteIfUnchangedOutcome{.written = false, .found_hash = std::move(found)};
  TRY(file.commit());
  return WriteIfUnchangedOutcome{.written = true};
}

}  // namespace lorvix::save
