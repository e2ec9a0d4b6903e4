# kesdb32.hpp is compiled by every C++ user with that user's warnings: a
# program that uses most of it must build without a warning under GCC and
# Clang alike, with the strict flags on (each compiler that is installed).
file(GLOB kes_cpp_sources ${CMAKE_CURRENT_LIST_DIR}/*_test.cc)
set_source_files_properties(${kes_cpp_sources} TARGET_DIRECTORY cpp_test
                            PROPERTIES COMPILE_OPTIONS -Wpedantic)
foreach(compiler g++ clang++)
  find_program(kes_cpp_${compiler} NAMES ${compiler})
  if(kes_cpp_${compiler})
    add_test(NAME cpp_header_warnings_${compiler}
             COMMAND ${kes_cpp_${compiler}} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic
                     -Wshadow -Wconversion -Wsign-conversion -Werror
                     -I${CMAKE_SOURCE_DIR}/include
                     ${CMAKE_SOURCE_DIR}/tests/install/consumer_cpp/consumer.cc)
  endif()
endforeach()
# GCC 12 with the sanitizers warns falsely that the string or vector inside
# a std::variant of a braced list of values may be used uninitialized
# (-Wmaybe-uninitialized within the standard library); GCC 13 and Clang do
# not, and keep the warning.
set(kes_gcc12 "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>")
target_compile_options(cpp_test PRIVATE "$<${kes_gcc12}:-Wno-maybe-uninitialized>")
