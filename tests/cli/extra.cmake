# The end-to-end tests run the built kesdb tool; build it first and tell the
# tests where it is.
if(TARGET kesdb)
  add_dependencies(cli_test kesdb)
  target_compile_definitions(cli_test PRIVATE KESDB_TOOL_PATH="$<TARGET_FILE:kesdb>")
endif()
