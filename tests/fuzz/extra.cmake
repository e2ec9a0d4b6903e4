# The CSV import corpus runs the kesdb tool's commands, which link against
# the library the test already has.
target_include_directories(fuzz_test PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
target_link_libraries(fuzz_test PRIVATE kesdb_commands kesdb32_static)
