// The one writer of the META block of a new import candidate (AI split
// results, spreadsheet rows). Pure text: no I/O, no errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/import_model/detect.hpp"

namespace lorvix::import::detect {

struct MetaFields {
  std::string id;  // a fresh ulid::issue id
  std::string type;
  std::string subject;
  std::optional<std::string> answer;
  std::optional<std::uint8_t> difficulty;
  std::optional<std::string> source;
  std::vector<std::string> tags;
  std::vector<std::string> media;
};

// "%%LORVIX-META v=0.1", the id, type and subject lines, then answer,
// difficulty, source, tags and media when present (empty lists left out),
// and "%%END-META", every line ending in a line feed. Values are written as
// given, except that each run of carriage returns and line feeds in a value
// or list item becomes one blank: a value must not add META lines.
std::string build_meta_block(const MetaFields& fields);

}  // namespace lorvix::import::detect
