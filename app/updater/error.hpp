// The failure of an update step: which step and what went wrong, in the
// words the window's update dialog shows ("manifest: …", "download failed: …").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::updater {

inline constexpr std::string_view kNotConfigured = "updater is not configured";

struct Error : KindAndWords<Error> {
  enum class Kind : std::uint8_t {
    not_configured,   // "updater is not configured" (the page knows these words)
    manifest,         // "manifest: <detail>"
    key,              // the build's public key is unusable: its own words
    signature,        // "update signature: <detail>"
    download,         // "download failed: <detail>"
    refused,          // "update refused: <detail>": the signature does not match
    io,               // the system's words
    artefact,         // what is wrong inside the artefact, in words of its own
    staging,          // "cannot stage the update: <detail>"
    swap,             // "the update could not be put in place: <detail>"
    unknown_update,   // "no update <detail> was found"
    not_downloaded,   // "update <detail> has not been downloaded"
    no_rid,           // "<detail> needs the update's rid"
    not_implemented,  // "plugin:updater|<detail> is not implemented"
  };
  Kind kind = Kind::io;
  std::string detail;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T = void>
using UpdateResult = Result<T, Error>;

}  // namespace lorvix::updater
