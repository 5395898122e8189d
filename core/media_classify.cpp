// One table serves both lookups so MIME type and kind never disagree.
#include "core/media_classify.hpp"

#include <array>
#include <string>

#include "core/base/ascii.hpp"

namespace lorvix::media_classify {

namespace {

// Maps a file extension to a MIME type and a media kind through a fixed table. Both public
// functions normalise and search by way of the same lookup, then take one field of the row found
// or their own fallback when there is none.
struct Entry {
  std::string_view ext;
  std::string_view mime;
  MediaKind kind;
};

// Extensions must be lower case and without a dot, because the search compares them with a folded
// key. The array size is deduced, so a new row needs no count changed.
constexpr std::array kTable = {
    Entry{"png", "image/png", MediaKind::Image},        Entry{"jpg", "image/jpeg", MediaKind::Image},
    Entry{"jpeg", "image/jpeg", MediaKind::Image},      Entry{"gif", "image/gif", MediaKind::Image},
    Entry{"webp", "image/webp", MediaKind::Image},      Entry{"svg", "image/svg+xml", MediaKind::Image},
    Entry{"pdf", "application/pdf", MediaKind::Image},  Entry{"mp3", "audio/mpeg", MediaKind::Audio},
    Entry{"m4a", "audio/mp4", MediaKind::Audio},        Entry{"aac", "audio/mp4", MediaKind::Audio},
    Entry{"wav", "audio/wav", MediaKind::Audio},        Entry{"ogg", "audio/ogg", MediaKind::Audio},
    Entry{"flac", "audio/flac", MediaKind::Audio},      Entry{"mp4", "video/mp4", MediaKind::Video},
    Entry{"m4v", "video/mp4", MediaKind::Video},        Entry{"mov", "video/quicktime", MediaKind::Video},
    Entry{"mkv", "video/x-matroska", MediaKind::Video}, Entry{"avi", "video/x-msvideo", MediaKind::Video},
    Entry{"webm", "video/webm", MediaKind::Video},
};

const Entry* lookup(std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  // Measured after the dots are gone. The longest extension in the table has four characters, so a
  // new row longer than eight would never be found.
  if (extension.empty() || extension.size() > 8) return nullptr;
  const std::string folded = ascii::to_lower(extension);
  for (const Entry& e : kTable) {
    // The table has static storage, so the pointer stays valid after the return.
    if (e.ext == folded) return &e;
  }
  return nullptr;
}

}  // namespace

std::string_view guess_mime(std::string_view extension) {
  const Entry* e = lookup(extension);
  return e ? e->mime : "application/octet-stream";
}

MediaKind classify_by_ext(std::string_view extension) {
  const Entry* e = lookup(extension);
  return e ? e->kind : MediaKind::Other;
}

}  // namespace lorvix::media_classify
