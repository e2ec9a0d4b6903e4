# Install rules: the shared library (with its SONAME links), the static
# library, the public headers (C and C++), the kesdb tool when it is built, a
# pkg-config file and a CMake package with the targets kesdb32::kesdb32 and
# kesdb32::kesdb32_static. Every path is relative to the prefix given to
# `cmake --install` (GNUInstallDirs), so nothing installed points into the
# build or source tree.
include(CMakePackageConfigHelpers)

set(KES_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kesdb32)

install(TARGETS kesdb32 kesdb32_static
        EXPORT kesdb32Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kesdb32.h ${PROJECT_SOURCE_DIR}/include/kesdb32.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The command-line tool, once tools/kesdb/ defines the target. It finds the
# shared library beside it in any prefix.
if(TARGET kesdb)
  file(RELATIVE_PATH kes_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(kesdb PROPERTIES INSTALL_RPATH "$ORIGIN/${kes_bin_to_lib}")
  install(TARGETS kesdb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/kesdb/kesdb.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/kesdb/kesdb.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kesdb)
endif()

# The SQLite extension, beside the library it loads (its RPATH is $ORIGIN).
if(TARGET kesdb32_sqlite)
  install(TARGETS kesdb32_sqlite LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# CMake package. The static library's link interface names ICU's targets,
# so the package looks for ICU as the build did.
install(EXPORT kesdb32Targets NAMESPACE kesdb32:: DESTINATION ${KES_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kesdb32Config.cmake.in
                              ${PROJECT_BINARY_DIR}/kesdb32Config.cmake
                              INSTALL_DESTINATION ${KES_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kesdb32ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kesdb32Config.cmake
              ${PROJECT_BINARY_DIR}/kesdb32ConfigVersion.cmake
        DESTINATION ${KES_CMAKE_DIR})

# pkg-config file. The prefix is the one `cmake --install --prefix` is given,
# known only at install time; the rest is filled in now.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KES_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KES_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(KES_PC_PREFIX "@KES_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kesdb32.pc.in ${PROJECT_BINARY_DIR}/kesdb32.pc.in @ONLY)
install(CODE "
  set(KES_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/kesdb32.pc.in\" \"${PROJECT_BINARY_DIR}/kesdb32.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/kesdb32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
