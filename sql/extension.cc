// The entry point of the loadable extension libkesdb32_sqlite: SQLite calls
// it when a connection loads the library (`.load libkesdb32_sqlite` in the
// shell, sqlite3_load_extension, Python's load_extension). The module itself
// is vtab.cc; programs that link SQLite register it without this file.
#include <sqlite3ext.h>

#include "kesdb_sqlite.h"

SQLITE_EXTENSION_INIT1

#define KES_SQLITE_EXPORT extern "C" __attribute__((visibility("default")))

// SQLite finds the entry points by name; no header of ours declares them.
KES_SQLITE_EXPORT int sqlite3_kesdb_init(sqlite3* db, char** error,
                                         const sqlite3_api_routines* api);
KES_SQLITE_EXPORT int sqlite3_kesdbsqlite_init(sqlite3* db, char** error,
                                               const sqlite3_api_routines* api);

KES_SQLITE_EXPORT int sqlite3_kesdb_init(sqlite3* db, char** error,
                                         const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  (void)error;
  return kes_sql::KesSqliteRegister(db);
}

// The name SQLite derives from the file name when `.load` is given no entry
// point: the letters of "libkesdb32_sqlite" after "lib".
KES_SQLITE_EXPORT int sqlite3_kesdbsqlite_init(sqlite3* db, char** error,
                                               const sqlite3_api_routines* api) {
  return sqlite3_kesdb_init(db, error, api);
}
