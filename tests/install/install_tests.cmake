# Install tests: `cmake --install` into a prefix under the build tree, then
# programs built against that prefix alone, one through find_package(kesdb32)
# and one through pkg-config. Not registered in a sanitizer build, whose
# libraries need the sanitizer runtimes in every consumer.
if(KES_SANITIZE OR NOT KES_INSTALL)
  return()
endif()

set(kes_install_work ${CMAKE_CURRENT_BINARY_DIR}/install_test)
set(kes_install_args
    -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${kes_install_work} -DCONFIG=$<CONFIG> -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCONSUMER_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer
    -DWITH_TOOL=$<TARGET_EXISTS:kesdb>)
foreach(step install find_package pkg_config)
  add_test(NAME install_${step}
           COMMAND ${CMAKE_COMMAND} ${kes_install_args} -DSTEP=${step}
                   -P ${CMAKE_CURRENT_LIST_DIR}/install_test.cmake)
  set_tests_properties(install_${step} PROPERTIES SKIP_REGULAR_EXPRESSION "^SKIPPED:")
endforeach()
set_tests_properties(install_install PROPERTIES FIXTURES_SETUP kes_installed)
set_tests_properties(install_find_package install_pkg_config
                     PROPERTIES FIXTURES_REQUIRED kes_installed)
