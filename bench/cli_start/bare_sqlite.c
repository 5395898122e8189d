/* The floor of a command-line start: open the index and run statements read
   from a file (separated by lines holding only ";;"), stepping every row.
   The statements may gather rowids with lorvix_row_bytes, which the index's
   connections have; it is defined here the same way.
   bare_sqlite <database> <statements file> */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct row_bytes {
  unsigned char* bytes;
  sqlite3_int64 size, capacity;
};

static void row_bytes_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  (void)argc;
  struct row_bytes* s = sqlite3_aggregate_context(ctx, sizeof *s);
  sqlite3_int64 id = sqlite3_value_int64(argv[0]);
  if (!s || id < 0 || id >= (1 << 24)) return;
  if (id >= s->capacity) {
    sqlite3_int64 capacity = id + 1 > s->capacity * 2 ? id + 1 : s->capacity * 2;
    if (capacity < 4096) capacity = 4096;
    unsigned char* grown = sqlite3_realloc64(s->bytes, (sqlite3_uint64)capacity);
    if (!grown) return;
    memset(grown + s->capacity, 0, (size_t)(capacity - s->capacity));
    s->bytes = grown;
    s->capacity = capacity;
  }
  s->bytes[id] = 1;
  if (id + 1 > s->size) s->size = id + 1;
}

static void row_bytes_final(sqlite3_context* ctx) {
  struct row_bytes* s = sqlite3_aggregate_context(ctx, 0);
  if (!s || s->size == 0) {
    if (s) sqlite3_free(s->bytes);
    sqlite3_result_zeroblob(ctx, 0);
    return;
  }
  sqlite3_result_blob64(ctx, s->bytes, (sqlite3_uint64)s->size, sqlite3_free);
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* f = fopen(argv[2], "rb");
  if (!f) return 2;
  static char text[1 << 22];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  sqlite3* db = NULL;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  sqlite3_create_function_v2(db, "lorvix_row_bytes", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL, NULL, row_bytes_step,
                             row_bytes_final, NULL);
  long rows = 0;
  for (char* sql = text; *sql;) {
    char* end = strstr(sql, "\n;;\n");
    if (end) *end = 0;
    sqlite3_stmt* st = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK) {
      fprintf(stderr, "%s\n", sqlite3_errmsg(db));
      return 1;
    }
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
    if (!end) break;
    sql = end + 4;
  }
  sqlite3_close(db);
  printf("%ld\n", rows);
  return 0;
}
