/*
 * Readies one store for use in three steps: parent folder, connection, table. The first step that
 * fails ends the call with its message wrapped in a kv error, and reopening an existing store
 * keeps its rows.
 */
#include "app/plugin_host/kv.hpp"

#include <fmt/format.h>

namespace lorvix::plugin::kv {

Result<sqlite::Connection, Error> open(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::kv("创建插件目录失败：" + ec.message()));
  auto db = sqlite::Connection::open(path.string());
  if (!db) return fail(Error::kv(fmt::format("打开 \"{}\" 失败：{}", path.string(), db.error().message)));
  if (auto made = db->exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)"); !made)
    return fail(Error::kv("建表失败：" + made.error().message));
  return std::move(*db);
}

}  // namespace lorvix::plugin::kv
