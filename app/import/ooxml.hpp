// The container check shared by the Word and workbook readers: before a part
// of an Office document is parsed, the archive must stay within fixed limits
// on entry count, declared sizes, compression ratio and the bytes it really
// inflates to (every entry inflated once, in 8 KiB chunks, and dropped). The
// failure is a value; each reader writes its own texts from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/result.hpp"

namespace lorvix::zipfile { class Reader; }

namespace lorvix::import::ooxml {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kMaxFileBytes = 50 * kMiB;
inline constexpr std::uint64_t kMaxEntries = 10'000;
inline constexpr std::uint64_t kMaxEntryBytes = 20 * kMiB;
inline constexpr std::uint64_t kMaxRatio = 100;
inline constexpr std::uint64_t kMaxTotalBytes = 100 * kMiB;

// An XML name after its prefix ("w:t" → "t"), in one pass over the
// parser's NUL-ended name: every node of a large part asks.
inline std::string_view local_name(const char* name) {
  const char* start = name;
  const char* p = name;
  for (; *p; ++p)
    if (*p == ':') start = p + 1;
  return {start, static_cast<std::size_t>(p - start)};
}

struct BoundsError {
  enum class Kind : std::uint8_t {
    Open,            // reader: the archive could not be opened
    EntryCount,      // count
    EntryMeta,       // index, reader
    DeclaredEntry,   // name, declared
    Ratio,           // name, ratio
    DeclaredTotal,   // declared_total
    Name,            // reader
    OpenEntry,       // name, reader
    InflatedEntry,   // name, inflated, declared
    InflatedTotal,   // name, inflated_total, declared_total
    OverDeclared,    // name, declared (the stream passed its declared size)
    Read,            // name, reader
  };
  Kind kind;
  std::string name;
  std::string reader;  // the ZIP reader's text
  std::uint64_t count = 0;
  std::uint64_t index = 0;
  std::uint64_t declared = 0;
  std::uint64_t ratio = 0;
  std::uint64_t declared_total = 0;
  std::uint64_t inflated = 0;
  std::uint64_t inflated_total = 0;
};

// References in an Office part's text, which the readers resolve themselves
// (their parser leaves them as written): the five entities of XML and
// character references to a Unicode scalar value other than NUL.
enum class ReferenceFault : std::uint8_t {
  NoCharacter,    // a character reference that names no such value ("&#xD800;", "&#0;")
  UnknownEntity,  // a named reference other than the five ("&nbsp;")
  Unclosed,       // an "&" that no reference follows
};

// Appends the text of one reference, given without its "&" and ";" ("amp", "#x41").
Result<void, ReferenceFault> append_reference(std::string& out, std::string_view ref);

// Where a text's references stopped resolving: the fault and the reference
// as written, cut to a few characters.
struct BadReference {
  ReferenceFault fault;
  std::string written;
};
// Appends `raw` with its references resolved; stops at the first one that
// does not resolve.
Result<void, BadReference> append_resolved(std::string& out, std::string_view raw);
// The same of the parser's NUL-ended text, which a large part has by the
// hundred thousand: one pass when it holds no reference.
Result<void, BadReference> append_resolved(std::string& out, const char* raw);

// XML parts (".xml", ".rels") inflated during the check, by entry name, the
// first of a name kept: the readers take them from here instead of
// inflating them a second time.
using KeptParts = std::unordered_map<std::string, std::string>;

// Inflates every entry within the limits; with `keep`, the XML parts are kept there.
Result<void, BoundsError> check_bounds(std::string_view bytes, KeptParts* keep = nullptr);

// The text of a failure after "CODE: " for the kinds both readers word alike,
// `what` naming the format ("docx", "Excel"); Open and InflatedTotal, whose
// texts differ between the readers, are left to the caller (empty here).
std::string describe(const BoundsError& e, std::string_view what);

// Why a document file could not be read: Meta (metadata, or the file could
// not be opened as a regular file), TooBig (size: the file's, or what was
// read when it grew meanwhile), Read.
struct FileError {
  enum class Kind : std::uint8_t { Meta, TooBig, Read };
  Kind kind;
  std::uint64_t size = 0;
  std::string message;  // the system's text
};
// One read of at most kMaxFileBytes + 1 bytes after the size check, so the
// bytes every later step uses are the ones that were checked.
Result<std::string, FileError> read_capped(const std::filesystem::path& path);

// The entry named exactly `name`, whole; nothing when it is missing, cannot
// be inflated, fails its checksum or exceeds its declared size.
std::optional<std::string> read_entry(const zipfile::Reader& zip, std::string_view name);

// The entry taken out of `kept` when it was kept there, else read_entry.
std::optional<std::string> take_entry(KeptParts& kept, const zipfile::Reader& zip, std::string_view name);

// Whole MiB, the fraction dropped, as every size in the messages.
constexpr std::uint64_t whole_mib(std::uint64_t bytes) { return bytes / kMiB; }

// The four bytes of a ZIP local header.
bool has_zip_magic(std::string_view bytes);

// What a teacher is told of a file named `extension` (".docx") whose content
// is no Office file: `kind` what it should hold ("Word 文档"), `app` the
// program and `legacy` the old extension it saves from.
std::string not_an_office_file(std::string_view extension, std::string_view kind, std::string_view app,
                               std::string_view legacy);

}  // namespace lorvix::import::ooxml
