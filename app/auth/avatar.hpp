// The account picture: taken from the verified identity token's "picture"
// (https only), fetched through the guarded public agent, kept as one file
// in the "avatar" folder of the application cache, and handed to the
// interface as a data URL. Network and content failures end in none, with
// a warning; only the keychain and the token's verification are errors.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::avatar {

inline constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kTimeoutSecs = 5;
inline constexpr std::string_view kFolder = "avatar";
// The extensions, in the order the cache is looked through.
inline constexpr std::string_view kExtensions[] = {"png", "jpg", "gif", "webp"};

// "data:<type>;base64,<standard Base64 of the bytes>"; the type by the
// extension (jpg, png, gif, webp), "application/octet-stream" for any other.
std::string to_data_url(std::string_view ext, std::string_view bytes);

// The extension of a "Content-Type" value: taken only if every byte is a tab
// or printable ASCII, cut at ";", trimmed, lower-cased; none for other types.
std::optional<std::string_view> extension_for(std::string_view content_type);

// 64 lower-case hex digits of SHA-256 over sub, a line feed and the URL.
std::string cache_key(std::string_view sub, std::string_view picture_url);

// The blocking work of auth_get_avatar; `cache_dir` is the application cache
// directory (none: no picture).
Result<std::optional<std::string>, AppError> get_avatar(const std::optional<std::filesystem::path>& cache_dir);

}  // namespace lorvix::avatar
