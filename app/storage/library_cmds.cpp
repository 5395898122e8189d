// Library commands: thin wrappers over the library store.
#include "app/storage/library_cmds.hpp"

#include "app/storage/library.hpp"

namespace lorvix::commands::library_cmds {

namespace {
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

Result<library::CreateLibraryResult, AppError> create_library(const std::string& location, const std::string& name,
                                                              const std::string& subject, const std::string& stage,
                                                              bool force) {
  return library::create_library_in(location, name, subject, stage, force);
}

std::vector<library::LibraryEntry> list_libraries(const std::vector<std::string>& paths) {
  std::vector<library::LibraryEntry> out;
  for (const auto& path : paths) {
    library::LibraryEntry entry{.path = path};
    auto meta = library::read_library(path);
    if (meta) entry.meta = std::move(*meta);
    else entry.error = meta.error().text();
    out.push_back(std::move(entry));
  }
  return out;
}

Result<library::LibraryMeta, AppError> read_library(const std::string& path) {
  auto meta = library::read_library(path);
  if (!meta) return fail(AppError::from(meta.error()));
  return std::move(*meta);
}

Result<library::LibraryMeta, AppError> update_library_meta(const std::string& path,
                                                           const std::optional<std::string>& name,
                                                           const std::optional<std::string>& subject,
                                                           const std::optional<std::string>& stage) {
  return library::update_library_meta(path, view(name), view(subject), view(stage));
}

}  // namespace lorvix::commands::library_cmds

namespace lorvix::commands {

void register_storage_commands(Registry& registry) {
  registry.add("create_library", Mode::Sync, {"location", "name", "subject", "stage", "force"},
               library_cmds::create_library);
  registry.add("list_libraries", Mode::Sync, {"paths"}, library_cmds::list_libraries);
  registry.add("read_library", Mode::Sync, {"path"}, library_cmds::read_library);
  registry.add("update_library_meta", Mode::Sync, {"path", "name", "subject", "stage"},
               library_cmds::update_library_meta);
}

}  // namespace lorvix::commands
