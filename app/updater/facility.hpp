// The updater's commands as the window's pages call them
// ("plugin:updater|check", "download", "install", "download_and_install"):
// a found update is kept under a number the page names in the later calls,
// a downloaded one until it is installed or the next check forgets it.
// Shared by the window shell and the interface's test host; calls block.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/updater/install.hpp"
#include "app/updater/updater.hpp"

namespace lorvix::updater {

// The event every download reports to the window `main`.
inline constexpr std::string_view kDownloadEvent = "updater://download";

class Facility {
 public:
  // `prefix` is where the running program is installed.
  Facility(Options options, fs::path prefix, InstallOptions install = {});

  // `command` is the part after "plugin:updater|". Download events go to `on_event`
  // as {"event": "Started", "data": {"contentLength"}} | "Progress" {"chunkLength"} | "Finished".
  // A failed check names its cause by its code (`to_app_error`); every
  // other failure is an `updater_error` with the text.
  Result<nlohmann::json, AppError> run(std::string_view command, const nlohmann::json& args,
                                       const std::function<void(nlohmann::json)>& on_event);

  static nlohmann::json event_json(const DownloadEvent& e);

 private:
  Result<nlohmann::json, CheckError> check();
  Result<void> download(std::uint64_t rid, const std::function<void(nlohmann::json)>& on_event);
  Result<void> install(std::uint64_t rid);

  Updater updater_;
  fs::path prefix_;
  InstallOptions install_options_;
  std::mutex mu_;
  std::uint64_t next_rid_ = 1;                                  // guarded by mu_
  std::map<std::uint64_t, Update> found_;                       // guarded by mu_
  std::map<std::uint64_t, std::shared_ptr<Downloaded>> ready_;  // guarded by mu_
};

}  // namespace lorvix::updater
