/*
 * Carries out the page's updater commands by number. A check stores the update it finds under a
 * new rid, a download turns that rid into an artefact in ready_, and an install uses the artefact
 * up and forgets the rid. The mutex guards only the maps and the counter: checking, downloading
 * and installing run outside it, on copies or shared pointers taken under it.
 */
#include "app/updater/facility.hpp"

#include <fmt/format.h>

namespace lorvix::updater {

using nlohmann::json;

Facility::Facility(Options options, fs::path prefix, InstallOptions install)
    : updater_(std::move(options)), prefix_(std::move(prefix)), install_options_(std::move(install)) {}

json Facility::event_json(const DownloadEvent& e) {
  switch (e.kind) {
    case DownloadEvent::Kind::started: return {{"event", "Started"}, {"data", {{"contentLength", e.length}}}};
    case DownloadEvent::Kind::progress: return {{"event", "Progress"}, {"data", {{"chunkLength", e.length}}}};
    case DownloadEvent::Kind::finished: return {{"event", "Finished"}};
  }
  return nullptr;
}

Result<json, CheckError> Facility::check() {
  auto found = TRY(updater_.check());
  std::lock_guard lock(mu_);
  // Reached only when the check succeeded; a failed one returns above and leaves the earlier rids
  // usable.
  found_.clear();
  ready_.clear();  // a new check forgets what the last one downloaded
  if (!found) return json(nullptr);
  // The counter is never reset, so a rid from an earlier check cannot come to name a newer update.
  const std::uint64_t rid = next_rid_++;
  json out = {{"rid", rid},
              {"currentVersion", config::to_string(updater_.options().current)},
              {"version", found->manifest.version},
              {"date", found->manifest.pub_date},
              {"body", found->manifest.notes}};
  found_.emplace(rid, std::move(*found));
  return out;
}

Result<void> Facility::download(std::uint64_t rid, const std::function<void(json)>& on_event) {
  Update update;
  {
    std::lock_guard lock(mu_);
    auto it = found_.find(rid);
    if (it == found_.end()) return fail(fmt::format("no update {} was found", rid));
    // A copy, because a check on another thread may clear found_ while the download runs.
    update = it->second;
  }
  auto done = TRY(updater_.download(update, [&](const DownloadEvent& e) { on_event(event_json(e)); }));
  std::lock_guard lock(mu_);
  // Stored only after the whole download succeeded; downloading the same rid again replaces the
  // artefact.
  ready_[rid] = std::make_shared<Downloaded>(std::move(done));
  return {};
}

Result<void> Facility::install(std::uint64_t rid) {
  std::shared_ptr<Downloaded> artefact;
  {
    std::lock_guard lock(mu_);
    auto it = ready_.find(rid);
    if (it == ready_.end()) return fail(fmt::format("update {} has not been downloaded", rid));
    // Sharing ownership keeps the artefact alive during the install even if a check clears ready_.
    artefact = it->second;
  }
  TRY(updater::install(*artefact, prefix_, install_options_));
  std::lock_guard lock(mu_);
  // A failed install returns before this, so it can be tried again without a new download.
  ready_.erase(rid);
  found_.erase(rid);
  return {};
}

Result<json, AppError> Facility::run(std::string_view command, const json& args,
                                     const std::function<void(json)>& on_event) {
  if (command == "check") {
    auto found = check();
    if (!found) return fail(to_app_error(found.error()));
    return std::move(*found);
  }
  auto done = [&]() -> Result<void> {
    auto rid = args.find("rid");
    // Parsed JSON stores 7 as unsigned, while -1, 7.0 and "7" are refused. This comes before the
    // command is looked at, so an unknown command without a rid gets this error.
    if (rid == args.end() || !rid->is_number_unsigned()) return fail(fmt::format("{} needs the update's rid", command));
    const std::uint64_t id = rid->get<std::uint64_t>();
    if (command == "download") return download(id, on_event);
    if (command == "install") return install(id);
    if (command == "download_and_install") {
      // A failed download returns here, and nothing is installed.
      TRY(download(id, on_event));
      return install(id);
    }
    return fail(fmt::format("plugin:updater|{} is not implemented", command));
  }();
  if (!done) return fail(updater_error(std::move(done).error()));
  return json(nullptr);
}

}  // namespace lorvix::updater
