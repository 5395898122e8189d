// Finding the file behind a question's media file name: the file in the
// question's assets or folder, the shared object a stub stands for, or the
// name with a common image extension added. Also the name rules shared by
// the media store (extension, stem, question id).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/media_classify.hpp"

namespace lorvix::media {

namespace fs = std::filesystem;

enum class ResolveError { InvalidName, NotFound, BrokenMediaref };

// "E-MEDIA-INVALID-NAME", "E-MEDIA-NOT-FOUND", "E-MEDIA-BROKEN-MEDIAREF".
std::string_view code(ResolveError e);

// Only files whose real path (links resolved) lies in the library are found,
// and a stub's object only in its shared/media: a link out of the library
// counts as no file at all.
Result<fs::path, ResolveError> resolve_media(const fs::path& root, std::string_view question_id,
                                             std::string_view file_name);

// `path` with every link resolved, when that lies in `real_base` (a folder's
// canonical path); none when it lies elsewhere or does not exist.
std::optional<fs::path> real_path_within(const fs::path& path, const fs::path& real_base);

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
