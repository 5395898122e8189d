// File extension → MIME type and media kind, for stubs, the media store and
// the media server.
#pragma once

#include <string_view>

namespace lorvix::media_classify {

enum class MediaKind { Image, Audio, Video, Other };

// Leading dots are ignored and ASCII case folded; unknown gives
// "application/octet-stream".
std::string_view guess_mime(std::string_view extension);
MediaKind classify_by_ext(std::string_view extension);

}  // namespace lorvix::media_classify
