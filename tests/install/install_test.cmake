# One step of the install test, run as `cmake -DSTEP=... -P install_test.cmake`:
#   install       install the build into WORK_DIR/stage and check that no
#                 installed text file or run path names the build or source
#                 tree; run the installed kesdb tool when it was built
#   find_package  configure and build consumer/ with CMAKE_PREFIX_PATH set
#                 to the stage alone, and consumer_cpp/ (kesdb32.hpp) the
#                 same way; run their shared and static programs
#   pkg_config    compile consumer/consumer.c with the flags of
#                 `pkg-config --cflags --libs kesdb32` (and --static against
#                 libkesdb32.a); run both
# Each program creates a table, reopens it and reads its record back.
set(stage ${WORK_DIR}/stage)
set(data ${WORK_DIR}/data-${STEP})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${WORK_DIR})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage} --config ${CONFIG})
  foreach(file include/kesdb32.h include/kesdb32.hpp ${LIBDIR}/libkesdb32.a
               ${LIBDIR}/libkesdb32.so ${LIBDIR}/libkesdb32.so.3 ${LIBDIR}/pkgconfig/kesdb32.pc
               ${LIBDIR}/cmake/kesdb32/kesdb32Config.cmake
               ${LIBDIR}/cmake/kesdb32/kesdb32ConfigVersion.cmake)
    if(NOT EXISTS ${stage}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  # The tool runs from the prefix: it finds the shared library beside it.
  if(WITH_TOOL)
    run(${stage}/bin/kesdb --help)
  endif()
  file(GLOB_RECURSE texts ${stage}/*.cmake ${stage}/*.pc ${stage}/*.h)
  foreach(file IN LISTS texts)
    file(READ ${file} text)
    # The stage itself lies in the build tree; its own paths are fine.
    string(REPLACE "${stage}" "" text "${text}")
    foreach(tree ${BUILD_DIR} ${SOURCE_DIR})
      string(FIND "${text}" "${tree}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} names ${tree}")
      endif()
    endforeach()
  endforeach()
  file(GLOB binaries ${stage}/${LIBDIR}/libkesdb32.so* ${stage}/bin/*)
  foreach(file IN LISTS binaries)
    execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE dynamic)
    string(REPLACE "${stage}" "" dynamic "${dynamic}")
    foreach(tree ${BUILD_DIR} ${SOURCE_DIR})
      string(FIND "${dynamic}" "${tree}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} has a run path into ${tree}")
      endif()
    endforeach()
  endforeach()

elseif(STEP STREQUAL "find_package")
  set(build ${WORK_DIR}/consumer-cmake)
  file(REMOVE_RECURSE ${build} ${data})
  file(MAKE_DIRECTORY ${data})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${stage}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  file(STRINGS ${build}/CMakeCache.txt found REGEX "^kesdb32_DIR:")
  if(NOT found MATCHES "=${stage}/")
    message(FATAL_ERROR "find_package found another kesdb32: ${found}")
  endif()
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/consumer_shared ${data})
  run(${build}/consumer_static ${data})
  set(build_cpp ${WORK_DIR}/consumer-cpp)
  file(REMOVE_RECURSE ${build_cpp})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}_cpp -B ${build_cpp} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${stage}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  run(${CMAKE_COMMAND} --build ${build_cpp})
  run(${build_cpp}/consumer_cpp_shared ${data} shared)
  run(${build_cpp}/consumer_cpp_static ${data} static)
  execute_process(COMMAND readelf -d ${build_cpp}/consumer_cpp_static OUTPUT_VARIABLE dynamic)
  if(dynamic MATCHES "libkesdb32")
    message(FATAL_ERROR "the static C++ program loads libkesdb32.so")
  endif()

elseif(STEP STREQUAL "pkg_config")
  find_program(pkg_config NAMES pkg-config pkgconf)
  if(NOT pkg_config)
    message("SKIPPED: pkg-config not found")
    return()
  endif()
  file(REMOVE_RECURSE ${data})
  file(MAKE_DIRECTORY ${data})
  set(ENV{PKG_CONFIG_PATH} ${stage}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${pkg_config} --cflags --libs kesdb32 OUTPUT_VARIABLE flags
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${pkg_config} --static --cflags --libs kesdb32
                  OUTPUT_VARIABLE static_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT flags MATCHES "-I${stage}/include")
    message(FATAL_ERROR "pkg-config --cflags --libs kesdb32 gave (${rc}): ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The static link names the archive so that the linker cannot take the
  # shared library beside it.
  string(REPLACE "-lkesdb32" "-l:libkesdb32.a" static_flags "${static_flags}")
  separate_arguments(static_flags UNIX_COMMAND "${static_flags}")
  set(c99 -std=c99 -pedantic-errors -Wall -Wextra -Werror)
  run(${C_COMPILER} ${c99} ${CONSUMER_DIR}/consumer.c ${flags}
      -Wl,-rpath,${stage}/${LIBDIR} -o ${WORK_DIR}/pc_shared)
  run(${C_COMPILER} ${c99} ${CONSUMER_DIR}/consumer.c ${static_flags} -o ${WORK_DIR}/pc_static)
  run(${WORK_DIR}/pc_shared ${data})
  run(${WORK_DIR}/pc_static ${data})
  execute_process(COMMAND readelf -d ${WORK_DIR}/pc_static OUTPUT_VARIABLE dynamic)
  if(dynamic MATCHES "libkesdb32")
    message(FATAL_ERROR "the static program loads libkesdb32.so")
  endif()

else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
