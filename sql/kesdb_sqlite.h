// Registering the kesdb virtual-table module with a SQLite connection.
//
//   CREATE VIRTUAL TABLE people USING kesdb('people.dbf', 'people_name.ix4');
//
// makes a table of the data file whose columns are its fields and whose
// rowid is the record number, with the named indexes (with none named: the
// indexes listed in the index-list file beside the data file, people.kix).
// Programs that link SQLite call KesSqliteRegister; the loadable extension
// (libkesdb32_sqlite.so, extension.cc) does the same from its entry point.
#ifndef KESDB_SQL_KESDB_SQLITE_H_
#define KESDB_SQL_KESDB_SQLITE_H_

struct sqlite3;

namespace kes_sql {

// Registers the module "kesdb" with `db`; a SQLite result code.
int KesSqliteRegister(sqlite3* db);

}  // namespace kes_sql

#endif  // KESDB_SQL_KESDB_SQLITE_H_
