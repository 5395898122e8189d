/*
 * Guards the reading of ZIP-packed office documents: it loads a file up to a size limit, measures
 * the archive's entries against further limits, and hands out single parts as bytes. check_bounds
 * inflates the entries one by one and can leave the XML parts in a KeptParts map, from which
 * take_entry later serves them without inflating again. read_entry counts nothing against the
 * limits, so the bounds check belongs before it. Failures travel as typed values, and describe
 * turns those of the bounds check into text for the user. The append_ functions resolve XML
 * character references and stand apart from the archive code.
 */
#include "app/import/ooxml.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/zipfile.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::ooxml {

namespace {

// Sticks at the largest value instead of wrapping, since a wrapped total would be small and pass
// the limit checks. The test subtracts rather than adds so that it cannot overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using Kind = BoundsError::Kind;

}  // namespace

// A failed open and a failed fstat both come back as Meta. The size is tested twice: from fstat
// before any buffer is allocated, and by the bytes actually read, because the file may change in
// between.
Result<std::string, FileError> read_capped(const std::filesystem::path& path) {
  auto fd = os::open_regular(path);
  if (!fd) return fail(FileError{.kind = FileError::Kind::Meta, .message = fd.error().message});
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return fail(FileError{.kind = FileError::Kind::Meta, .message = os::IoError::from_errno(errno).message});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxFileBytes) return fail(FileError{.kind = FileError::Kind::TooBig, .size = size});

  std::string bytes;
  // One byte more than the file holds: a 1000-byte file gets 1001, so the loop comes round again
  // and sees the end as a read of 0. For a file at the limit, that byte is what reveals an excess.
  bytes.resize(static_cast<std::size_t>(std::min(size, kMaxFileBytes) + 1));
  std::size_t got = 0;
  // Ends at a read of 0, or with the buffer full at the limit plus one, which is then reported as
  // TooBig below.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(FileError{.kind = FileError::Kind::Read, .message = os::IoError::from_errno(errno).message});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // The file grew since fstat: read on, but never past the limit + 1.
    if (got == bytes.size() && bytes.size() <= kMaxFileBytes)
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() + 65536, kMaxFileBytes + 1)));
  }
  // Drops the part of the buffer that was never filled.
  bytes.resize(got);
  if (got > kMaxFileBytes) return fail(FileError{.kind = FileError::Kind::TooBig, .size = got});
  return bytes;
}

// Gives the first entry of that exact name. A missing entry, one that does not open and one that
// fails midway all give nullopt, with no partial bytes; an empty entry gives an empty string.
std::optional<std::string> read_entry(const zipfile::Reader& zip, std::string_view name) {
  const std::uint64_t count = zip.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = zip.entry(i);
    if (!info || info->name != name) continue;
    auto stream = zip.open(i);
    if (!stream) return std::nullopt;
    std::string out;
    // The size is only what the archive declares, so the reservation is capped; the string still
    // grows with what is really read.
    out.reserve(static_cast<std::size_t>(std::min(info->size, kMaxEntryBytes)));
    std::array<char, 8192> chunk;
    for (;;) {
      auto n = stream->read(chunk.data(), chunk.size());
      if (!n) return std::nullopt;
      if (*n == 0) return out;
      out.append(chunk.data(), *n);
    }
  }
  return std::nullopt;
}

// Moves the bytes out and erases the entry, so a part is held in memory once. A second call for
// the same name goes back to the archive.
std::optional<std::string> take_entry(KeptParts& kept, const zipfile::Reader& zip, std::string_view name) {
  if (auto at = kept.find(std::string(name)); at != kept.end()) {
    std::string bytes = std::move(at->second);
    kept.erase(at);
    return bytes;
  }
  return read_entry(zip, name);
}

// Open and InflatedTotal give an empty string, so a caller must have its own words for them. The
// limits are written into the texts as digits: changing the constants that check_bounds tests does
// not change them here.
std::string describe(const BoundsError& e, std::string_view what) {
  using K = BoundsError::Kind;
  switch (e.kind) {
    case K::Open:
    case K::InflatedTotal:
      return {};
    case K::EntryCount:
      return fmt::format("{} 内 zip entry 数 {} 超上限 10000，出于安全考虑拒绝解析（zip bomb 防护）", what, e.count);
    case K::EntryMeta:
      return fmt::format("读 zip entry #{} 元数据失败：{}", e.index, e.reader);
    case K::DeclaredEntry:
      return fmt::format("{} entry `{}` CD 声明未压缩 {} MiB > 单 entry 上限 20 MiB，出于安全考虑拒绝解析（zip bomb 防护）",
                         what, e.name, whole_mib(e.declared));
    case K::Ratio:
      return fmt::format("{} entry `{}` 压缩比 {}:1 > 上限 100:1（疑似 zip bomb），出于安全考虑拒绝解析", what, e.name,
                         e.ratio);
    case K::DeclaredTotal:
      return fmt::format("{} 累计 CD 声明未压缩 {} MiB > 上限 100 MiB，出于安全考虑拒绝解析（zip bomb 防护）", what,
                         whole_mib(e.declared_total));
    case K::Name:
      return "读 zip entry 名称失败：" + e.reader;
    case K::OpenEntry:
      return fmt::format("解压 zip entry `{}` 失败：{}", e.name, e.reader);
    case K::InflatedEntry:
      return fmt::format(
          "{} entry `{}` 实际解压 >{} MiB > 单 entry 上限 20 MiB（CD 声明 {} MiB，疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝解析",
          what, e.name, whole_mib(e.inflated), whole_mib(e.declared));
    case K::OverDeclared:
      return fmt::format("{} entry `{}` 实际解压超过 CD 声明 {} MiB（疑似 CD 撒谎的 zip bomb），出于安全考虑拒绝解析", what,
                         e.name, whole_mib(e.declared));
    case K::Read:
      return fmt::format("读 zip entry `{}` 解压流失败：{}", e.name, e.reader);
  }
  return {};
}

// Takes the reference without its "&" and ";", so "#x4E2D" is read as hexadecimal 4E2D. On failure
// nothing is appended to `out`.
Result<void, ReferenceFault> append_reference(std::string& out, std::string_view ref) {
  if (ref.starts_with('#')) {
    std::string_view digits = ref.substr(1);
    int base = 10;
    if (digits.starts_with('x')) {
      digits.remove_prefix(1);
      base = 16;
    }
    // A number past 32 bits is out of range, never wrapped round to a character.
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Zero, the surrogate range and anything past 0x10FFFF are not characters that UTF-8 text may
    // hold here.
    const bool scalar = value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    // from_chars stops at the first foreign character and still reports success, so "12a" is
    // caught only by comparing `end`.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !scalar)
      return fail(ReferenceFault::NoCharacter);
    utf8::append(out, static_cast<char32_t>(value));
    return {};
  }
  // The five names XML itself defines; others, such as "nbsp", need a declaration and are refused.
  if (ref == "quot") out += '"';
  else if (ref == "apos") out += '\'';
  else if (ref == "amp") out += '&';
  else if (ref == "lt") out += '<';
  else if (ref == "gt") out += '>';
  else return fail(ReferenceFault::UnknownEntity);
  return {};
}

// In "a&amp;b" the "&" is at 1 and the ";" at 5, so `ref` is "amp" and the scan resumes at 6. On
// failure `out` keeps the text added before the bad reference.
Result<void, BadReference> append_resolved(std::string& out, std::string_view raw) {
  constexpr std::size_t kShown = 16;  // characters of a bad reference in a message
  for (std::size_t pos = 0;;) {
    const auto amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      return {};
    }
    out.append(raw.substr(pos, amp - pos));
    const auto semi = raw.find(';', amp + 1);
    const std::string_view ref = raw.substr(amp + 1, semi == std::string_view::npos ? 0 : semi - amp - 1);
    // No name holds blanks or another "&": such an "&" begins no reference.
    if (semi == std::string_view::npos || ref.empty() || ref.find_first_of(" \t\r\n&<") != std::string_view::npos)
      return fail(BadReference{ReferenceFault::Unclosed, "&"});
    if (auto added = append_reference(out, ref); !added) {
      std::string written(1, '&');
      written += utf8::cut_scalars(ref, kShown);
      // The ";" is put back only if the whole reference fitted; a cut one ends in an ellipsis.
      written += written.size() == ref.size() + 1 ? ";" : "…";
      return fail(BadReference{added.error(), std::move(written)});
    }
    // Resumes behind the ";" so that resolved text is not read again: "&amp;lt;" becomes "&lt;",
    // not "<".
    pos = semi + 1;
  }
}

// Text without "&" is appended after a single scan. `raw` must be a NUL-terminated string, not
// null.
Result<void, BadReference> append_resolved(std::string& out, const char* raw) {
  const std::size_t plain = std::strcspn(raw, "&");
  if (raw[plain] == '\0') {
    out.append(raw, plain);
    return {};
  }
  return append_resolved(out, std::string_view(raw));
}

// The signature of a ZIP's local file header. An archive without entries begins with its end
// record instead and does not match.
bool has_zip_magic(std::string_view bytes) { return bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

std::string not_an_office_file(std::string_view extension, std::string_view kind, std::string_view app,
                               std::string_view legacy) {
  // Placeholders are numbered because the extension appears three times and the legacy name comes
  // before the app.
  return fmt::format("{0} 文件里装的不是 {1}：文件可能已损坏，或是别的文件改成了 {0} 的名字；若是旧版 {3} 文件，请在 {2} 中另存为 {0} 后重试",
                     extension, kind, app, legacy);
}

// Declared sizes are tested before an entry is inflated, then the real bytes are counted, since
// the declaration may be false. On failure `keep` may already hold some parts, the last perhaps
// incomplete, so use it only after success.
Result<void, BoundsError> check_bounds(std::string_view bytes, KeptParts* keep) {
  auto zip = zipfile::Reader::from_bytes(bytes);
  if (!zip) return fail(BoundsError{.kind = Kind::Open, .reader = zip.error()});
  const std::uint64_t count = zip->entry_count();
  if (count > kMaxEntries) return fail(BoundsError{.kind = Kind::EntryCount, .count = count});

  std::uint64_t declared_total = 0;
  std::uint64_t inflated_total = 0;
  std::array<char, 8192> chunk;  // reused for every entry
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = zip->entry(i);
    if (!info) return fail(BoundsError{.kind = Kind::EntryMeta, .reader = info.error(), .index = i});
    const std::uint64_t declared = info->size;
    if (declared > kMaxEntryBytes)
      return fail(BoundsError{.kind = Kind::DeclaredEntry, .name = info->name, .declared = declared});
    // A compressed size of zero is skipped to avoid dividing by it. The division drops the
    // remainder: 1009 bytes from 10 count as 100, 1010 as 101.
    if (info->compressed_size != 0 && declared / info->compressed_size > kMaxRatio)
      return fail(BoundsError{.kind = Kind::Ratio, .name = info->name, .ratio = declared / info->compressed_size});
    declared_total = saturating_add(declared_total, declared);
    if (declared_total > kMaxTotalBytes)
      return fail(BoundsError{.kind = Kind::DeclaredTotal, .declared_total = declared_total});

    auto stream = zip->open(i);
    if (!stream) return fail(BoundsError{.kind = Kind::OpenEntry, .name = info->name, .reader = stream.error()});
    std::string* kept = nullptr;
    if (keep && (info->name.ends_with(".xml") || info->name.ends_with(".rels"))) {
      // Of entries sharing a name the first is kept, the same one read_entry would find; later
      // ones are still inflated and counted.
      auto [at, fresh] = keep->try_emplace(info->name);
      if (fresh) {
        kept = &at->second;
        // `declared` has passed the entry limit by now, so this reservation is bounded.
        kept->reserve(static_cast<std::size_t>(declared));
      }
    }
    std::uint64_t inflated = 0;
    for (;;) {
      auto n = stream->read(chunk.data(), chunk.size());
      if (!n) {
        // The stream reports an entry that runs past its declared size as Oversize, which gets its
        // own kind apart from other read failures.
        if (n.error().kind == zipfile::ReadError::Kind::Oversize)
          return fail(BoundsError{.kind = Kind::OverDeclared, .name = info->name, .declared = declared});
        return fail(BoundsError{.kind = Kind::Read, .name = info->name, .reader = n.error().message});
      }
      if (*n == 0) break;
      if (kept) kept->append(chunk.data(), *n);
      inflated = saturating_add(inflated, *n);
      inflated_total = saturating_add(inflated_total, *n);
      // Tested after each chunk, so an entry overshoots its limit by no more than one chunk before
      // it is refused.
      if (inflated > kMaxEntryBytes)
        return fail(BoundsError{
            .kind = Kind::InflatedEntry, .name = info->name, .declared = declared, .inflated = inflated});
      if (inflated_total > kMaxTotalBytes)
        return fail(BoundsError{.kind = Kind::InflatedTotal,
                                .name = info->name,
                                .declared_total = declared_total,
                                .inflated_total = inflated_total});
    }
  }
  return {};
}

}  // namespace lorvix::import::ooxml
