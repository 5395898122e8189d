// Our own reader of Word documents (.docx): the container is checked against
// fixed limits before anything in it is trusted, then the main document part
// becomes question source — one line per paragraph (a line break within one
// starts another) or table row, its text written to print as typed, notes
// where the sentence refers to them, pictures as "[图片: name]" placeholders,
// formulas as inline LaTeX.
//
// For callers that only need the text (the import, the window estimate):
//
//   auto bytes = word::read_docx_file(path);     // size limit, one capped read, ZIP magic
//   auto doc = word::read_docx(*bytes);          // bounds check, document, notes and relationships, text, media names
//   use(doc->extract.text, doc->media);
//
// Every failure is a CodedError "E-CMD-IMPORT-WORD_PARSE: …" with the texts
// the interface shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/zipfile.hpp"
#include "app/import/ooxml.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::word {

namespace fs = std::filesystem;

inline constexpr std::string_view kErrorCode = "E-CMD-IMPORT-WORD_PARSE";


// Relationship id (rId5) → file name of an image part (image1.png).
using RelationshipMap = std::unordered_map<std::string, std::string>;

struct WordExtract {
  std::string text;  // lines joined by "\n", no trailing line feed
};

// What the import needs of one document.
struct DocxContent {
  WordExtract extract;
  // The names below "word/media/" (no deeper folders), in byte order.
  std::vector<std::string> media;
};

// Metadata, the 50 MiB limit, one read of at most 50 MiB + 1 byte (a file
// that grew past the limit meanwhile is refused by what was read), and the
// ZIP magic. The bytes returned are the ones every later step uses.
Result<std::string, CodedError> read_docx_file(const fs::path& path);

// The container bounds check, the document and relationships parts, the
// text and the media list, all from `bytes`.
Result<DocxContent, CodedError> read_docx(std::string_view bytes);

// Checks a leading ZIP local header; the "not what its name says" failure.
Result<void, CodedError> check_zip_magic(std::string_view bytes);

// The shared container check (ooxml.hpp) with this reader's texts.
Result<void, CodedError> check_docx_zip_bounds(std::string_view bytes, ooxml::KeptParts* keep = nullptr);

// The entry named exactly `name`, or nothing when it is missing, cannot be
// inflated, fails its checksum or exceeds its declared size.
std::optional<std::string> read_zip_bytes(const zipfile::Reader& zip, std::string_view name);

// Never fails: malformed XML ends the map early.
RelationshipMap parse_image_rels(std::string_view rels_xml);

// A note's id → its text on one line.
using NoteTexts = std::unordered_map<std::string, std::string>;
// The notes at the foot of the pages and at the end of the document.
struct DocumentNotes {
  NoteTexts footnotes;
  NoteTexts endnotes;
};

// The notes of a notes part (`part` names it in a failure); pictures in them
// are named by `rels`, the part's own relationships.
Result<NoteTexts, CodedError> parse_notes(std::string_view notes_xml, std::string_view part, const RelationshipMap& rels);

// Malformed XML fails with its position rather than passing the text before
// the fault off as the whole document. A note's text stands where the
// document refers to it.
Result<WordExtract, CodedError> linearize_document(std::string_view document_xml, const RelationshipMap& rels,
                                                   const DocumentNotes& notes = {});

// The entries "word/media/<name>" with no further '/', names in byte order.
std::vector<std::string> list_media(const zipfile::Reader& zip);

}  // namespace lorvix::import::word
