# The SQL module's tests link the module as programs that link SQLite do;
# the loadable extension and the kesdb tool are run as users run them.
target_link_libraries(sql_test PRIVATE kesdb_sql)
target_include_directories(sql_test PRIVATE ${CMAKE_SOURCE_DIR}/sql)
add_dependencies(sql_test kesdb32_sqlite)
target_compile_definitions(sql_test
                           PRIVATE KESDB_SQLITE_EXTENSION="$<TARGET_FILE:kesdb32_sqlite>")
if(TARGET kesdb)
  add_dependencies(sql_test kesdb)
  target_compile_definitions(sql_test PRIVATE KESDB_TOOL_PATH="$<TARGET_FILE:kesdb>")
endif()
