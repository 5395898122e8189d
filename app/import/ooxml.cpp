#include "app/import/ooxml.hpp"

#include <array>
#include <limits>

#include "app/base/zipfile.hpp"

namespace lorvix::import::ooxml {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using Kind = BoundsError::Kind;

}  // namespace

bool has_zip_magic(std::string_view bytes) { return bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

Result<void, BoundsError> check_bounds(std::string_view bytes) {
  auto zip = zipfile::Reader::from_bytes(bytes);
  if (!zip) return fail(BoundsError{.kind = Kind::Open, .reader = zip.error()});
  const std::uint64_t count = zip->entry_count();
  if (count > kMaxEntries) return fail(BoundsError{.kind = Kind::EntryCount, .count = count});

  std::uint64_t declared_total = 0;
  std::uint64_t inflated_total = 0;
  std::array<char, 8192> chunk;  // reused for every entry; what is inflated is only counted
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = zip->entry(i);
    if (!info) return fail(BoundsError{.kind = Kind::EntryMeta, .reader = info.error(), .index = i});
    const std::uint64_t declared = info->size;
    if (declared > kMaxEntryBytes)
      return fail(BoundsError{.kind = Kind::DeclaredEntry, .name = info->name, .declared = declared});
    if (info->compressed_size != 0 && declared / info->compressed_size > kMaxRatio)
      return fail(BoundsError{.kind = Kind::Ratio, .name = info->name, .ratio = declared / info->compressed_size});
    declared_total = saturating_add(declared_total, declared);
    if (declared_total > kMaxTotalBytes)
      return fail(BoundsError{.kind = Kind::DeclaredTotal, .declared_total = declared_total});

    auto stream = zip->open(i);
    if (!stream) return fail(BoundsError{.kind = Kind::OpenEntry, .name = info->name, .reader = stream.error()});
    std::uint64_t inflated = 0;
    for (;;) {
      auto n = stream->read(chunk.data(), chunk.size());
      if (!n) {
        if (n.error().kind == zipfile::ReadError::Kind::Oversize)
          return fail(BoundsError{.kind = Kind::OverDeclared, .name = info->name, .declared = declared});
        return fail(BoundsError{.kind = Kind::Read, .name = info->name, .reader = n.error().message});
      }
      if (*n == 0) break;
      inflated = saturating_add(inflated, *n);
      inflated_total = saturating_add(inflated_total, *n);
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
