/* The floor of a command-line start: open the index and run statements read
   from a file (separated by lines holding only ";;"), stepping every row.
   bare_sqlite <database> <statements file> */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
