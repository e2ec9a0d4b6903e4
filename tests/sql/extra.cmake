# The SQL module's tests link the module as programs that link SQLite do.
target_link_libraries(sql_test PRIVATE kesdb_sql)
target_include_directories(sql_test PRIVATE ${CMAKE_SOURCE_DIR}/sql)
