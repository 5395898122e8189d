// The deep-link facility: registers the application as the desktop's
// handler of its URL schemes (a .desktop entry and xdg-mime) and hands out
// the URLs the process was started with. On Linux a link opened while the
// application runs arrives as a new launch, which the single-instance
// facility routes; "deep-link://new-url" is never emitted for it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/error.hpp"
#include "core/base/result.hpp"
#include "core/base/url.hpp"

namespace lorvix::shell::deep_link {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The arguments, in order, that parse as absolute URLs of one of `schemes`
// (the parsed scheme is lower case, so "LORVIX:" counts as "lorvix:").
std::vector<url::Url> scheme_urls(const std::vector<std::string>& argv, const std::vector<std::string>& schemes);

// The desktop entry that names `exe` as the handler of `schemes`.
std::string desktop_entry(const std::filesystem::path& exe, const std::vector<std::string>& schemes);

class DeepLinks {
 public:
  DeepLinks(std::vector<std::string> schemes, std::vector<std::string> argv, std::filesystem::path exe)
      : schemes_(std::move(schemes)), argv_(std::move(argv)), exe_(std::move(exe)) {}

  // Writes the desktop entry into <data home>/applications and makes it the
  // default handler of every scheme (xdg-mime, waited for); the first
  // failure ends the attempt. Nothing happens without schemes.
  Result<void, Error> register_all() const;

  // The start-up arguments that are URLs of the schemes, or none when there are none.
  Result<std::optional<std::vector<url::Url>>, Error> get_current() const;

  // Subscribes to "deep-link://new-url" (a JSON array of URL strings).
  void listen_open_url(std::function<void(std::string payload)> callback);

  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> argv_;
  std::filesystem::path exe_;
  std::mutex mutex_;
  std::vector<std::function<void(std::string)>> listeners_;  // guarded by mutex_
};

// The desktop entry's file name.
inline constexpr std::string_view kDesktopFile = "lorvix-local-url-handler.desktop";

}  // namespace lorvix::shell::deep_link
