# The public surface: the symbol test reads the shared library and the
# header; the C test compiles the header as strict C99 and calls the library
# the way a C application does.
target_compile_definitions(api_test PRIVATE KES_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                            KES_SHARED_LIBRARY="$<TARGET_FILE:kesdb32>")
add_dependencies(api_test kesdb32)

add_executable(api_c99_test ${CMAKE_CURRENT_LIST_DIR}/c99_test.c)
set_target_properties(api_c99_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                              C_EXTENSIONS OFF)
target_compile_options(api_c99_test PRIVATE -std=c99 -pedantic-errors -Wall -Wextra -Werror)
target_include_directories(api_c99_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(api_c99_test PRIVATE kesdb32)
add_test(NAME api_c99_test COMMAND api_c99_test ${CMAKE_CURRENT_BINARY_DIR}/c99_test.dat)
