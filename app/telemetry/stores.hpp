// Opening the three analytics stores: from their files in the configuration
// directory when that works, else in memory, so telemetry code never has to
// handle a missing store.
#pragma once

#include <filesystem>
#include <string>

#include "app/base/sqlite.hpp"
#include "app/telemetry/history.hpp"
#include "app/telemetry/perf_daily.hpp"
#include "app/telemetry/queue.hpp"
#include "core/base/result.hpp"

namespace lorvix::telemetry::stores {

// Read-write, create, URI names, no connection mutex (each store is used
// under its own mutex), in memory and on disk alike.
sqlite::OpenOptions open_options();

// SQLite's message of a failed statement, the text every store operation fails with.
inline std::string text_of(const sqlite::Error& e) { return e.message; }

template <class Store>
Result<Store> init_from(sqlite::SqlResult<sqlite::Connection> conn) {
  if (!conn) return fail(text_of(conn.error()));
  return Store::init(std::move(*conn));
}

template <class Store>
Result<Store> open_file(const std::filesystem::path& path) {
  return init_from<Store>(sqlite::Connection::open(path.string(), open_options()));
}

template <class Store>
Result<Store> open_memory() {
  return init_from<Store>(sqlite::Connection::open(":memory:", open_options()));
}

struct Opened {
  queue::Queue queue;
  history::History history;
  perf_daily::PerfDaily perf;
};

// Each store from its file in `dir`, falling back to memory on its own with a
// line on standard error; without a directory all three in memory. Fails only
// when a store cannot be had even in memory.
Result<Opened> open_all(const std::filesystem::path* dir);

}  // namespace lorvix::telemetry::stores
