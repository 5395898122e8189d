// Finding the file behind a question's media file name: the file in the
// question's assets or folder, the shared object a stub stands for, or the
// name with a common image extension added. Also the name rules shared by
// the media store (extension, stem, question id).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/media_classify.hpp"

namespace lorvix::media {

namespace fs = std::filesystem;

enum class ResolveError { InvalidName, NotFound, BrokenMediaref };

// "E-MEDIA-INVALID-NAME", "E-MEDIA-NOT-FOUND", "E-MEDIA-BROKEN-MEDIAREF".
std::string_view code(ResolveError e);

Result<fs::path, ResolveError> resolve_media(const fs::path& root, std::string_view question_id,
                                             std::string_view file_name);

// Non-empty, ASCII letters, digits, "-" and "_" only.
bool is_valid_question_id(std::string_view id);

// Text after the last "." of the final component, when that dot is not the
// component's first character; empty when none or not valid UTF-8.
std::string extension_of(const fs::path& path);
// The name before its last ".", a leading "." not counting as a separator.
std::string_view stem_of(std::string_view name);
// The final component as the system gives it ("" for "..", "." and roots).
std::string final_component(const fs::path& path);

media_classify::MediaKind kind_of(const fs::path& path);
// A regular file (links followed) whose kind is not Other.
bool is_media_file(const fs::path& path);

// Path bytes as UTF-8 text, invalid sequences replaced.
std::string path_text(const fs::path& path);

}  // namespace lorvix::media
