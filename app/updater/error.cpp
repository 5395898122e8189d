// The update error's words.
#include "app/updater/error.hpp"

#include <fmt/format.h>

namespace lorvix::updater {

// Puts the fixed words of the kind around `detail`, which holds only the variable part: kind
// download with detail "timeout" reads "download failed: timeout".
std::string Error::text() const {
  switch (kind) {
    case Kind::not_configured: return std::string(kNotConfigured);
    case Kind::manifest: return "manifest: " + detail;
    case Kind::signature: return "update signature: " + detail;
    case Kind::download: return "download failed: " + detail;
    case Kind::refused: return "update refused: " + detail;
    case Kind::staging: return "cannot stage the update: " + detail;
    case Kind::swap: return "the update could not be put in place: " + detail;
    case Kind::unknown_update: return fmt::format("no update {} was found", detail);
    case Kind::not_downloaded: return fmt::format("update {} has not been downloaded", detail);
    case Kind::no_rid: return fmt::format("{} needs the update's rid", detail);
    case Kind::not_implemented: return fmt::format("plugin:updater|{} is not implemented", detail);
    // The detail of these kinds is already a full message and gets no prefix.
    case Kind::key:
    case Kind::io:
    case Kind::artefact: return detail;
  }
  // Reached only if `kind` holds a value outside the enumeration, as every enumerator returns
  // above.
  return detail;
}

}  // namespace lorvix::updater
