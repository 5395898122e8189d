// The media database `.index/media.db` of a library: the objects of the
// shared media store and the question files that refer to them, with a
// reference count per object. Callers open a fresh connection per piece of work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/sqlite.hpp"

namespace lorvix::media_db {

struct MediaObject {
  std::string hash;
  std::string ext;
  std::int64_t size = 0;
  std::string mime;
  std::int64_t ref_count = 0;
};

struct MediaRefRow {
  std::string question_id;
  std::string filename;
  std::string hash;
};

// Creates `.index/` and the tables when missing; busy or locked while opening
// is retried every 20 ms for up to 2 s.
sqlite::SqlResult<sqlite::Connection> open(const std::filesystem::path& root);

// 1 when the row was inserted, 0 when the hash was already present.
sqlite::SqlResult<std::int64_t> upsert_object(sqlite::Connection& db, std::string_view hash, std::string_view ext,
                                              std::int64_t size, std::string_view mime, std::int64_t created_at);
// An existing (question, file name) pair is left as it is, whatever its hash.
sqlite::SqlResult<void> add_ref(sqlite::Connection& db, std::string_view question_id, std::string_view filename,
                                std::string_view hash);
// A missing pair is no error; the count never goes below 0.
sqlite::SqlResult<void> remove_ref(sqlite::Connection& db, std::string_view question_id, std::string_view filename);

sqlite::SqlResult<std::vector<MediaObject>> list_objects(sqlite::Connection& db);
sqlite::SqlResult<std::vector<MediaRefRow>> list_refs(sqlite::Connection& db);

}  // namespace lorvix::media_db
