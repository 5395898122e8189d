// Opening the three analytics stores: from their files in the configuration
// directory when that works, else in memory, so telemetry code never has to
// handle a missing store.
#pragma once

#include <filesystem>
#include <string>

#include "app/base/sqlite.hpp"
#include "app/telemetry/history.hpp"
#include "app/telemetry/perf_daily.hpp"
#include "app/telemetry/error.hpp"
#include "app/telemetry/queue.hpp"
#include "core/base/result.hpp"

namespace lorvix::telemetry::stores {

// Read-write, create, URI names, no connection mutex (each store is used
// under its own mutex), in memory and on disk alike.
sqlite::OpenOptions open_options();

template <class Store>
sqlite::SqlResult<Store> init_from(sqlite::SqlResult<sqlite::Connection> conn) {
  if (!conn) return fail(std::move(conn).error());
  return Store::init(std::move(*conn));
}

template <class Store>
sqlite::SqlResult<Store> open_file(const std::filesystem::path& path) {
  return init_from<Store>(sqlite::Connection::open(path.string(), open_options()));
}

template <class Store>
sqlite::SqlResult<Store> open_memory() {
  return init_from<Store>(sqlite::Connection::open(":memory:", open_options()));
}

struct Opened {
  queue::Queue queue;
  history::History history;
  perf_daily::PerfDaily perf;
};

// Each store from its file in `dir`, falling back to memory on its own with a
// line on standard error; without a directory all three in memory. Fails
// (`unavailable`) only when a store cannot be had even in memory.
Result<Opened, Error> open_all(const std::filesystem::path* dir);

}  // namespace lorvix::telemetry::stores
