// Which SQLite the module's sources call. Built into the loadable extension
// (KES_SQLITE_LOADABLE) they call through the routine table the loading
// SQLite hands to the entry point, so that the extension works in any host
// (the sqlite3 shell, Python's sqlite3) without linking a second SQLite;
// built into a program that links SQLite itself (the kesdb tool, the tests)
// they call it directly.
#ifndef KESDB_SQL_SQLITE_API_H_
#define KESDB_SQL_SQLITE_API_H_

#ifdef KES_SQLITE_LOADABLE
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT3
#else
#include <sqlite3.h>
#endif

#endif  // KESDB_SQL_SQLITE_API_H_
