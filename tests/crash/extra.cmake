# The long forms of the crash and soak tests, registered only when asked for
# so that the default run stays short:
#   cmake -S . -B build -DKES_LONG_TESTS=ON
#   ctest --test-dir build -L long   50 kills of the writer; 25 per variant of
#                                    the writer killed, then repaired online
#   ctest --test-dir build -L soak   4 writers and 4 readers for 3 minutes
option(KES_LONG_TESTS "Register the long crash (label long) and soak (label soak) tests" OFF)
if(KES_LONG_TESTS)
  add_test(NAME crash_test_long COMMAND crash_test --gtest_filter=CrashTest.*)
  set_tests_properties(crash_test_long PROPERTIES LABELS long ENVIRONMENT KES_CRASH_RUNS=50
                                                  TIMEOUT 1200)
  add_test(NAME after_crash_test_long COMMAND crash_test --gtest_filter=AfterCrashKillTest.*)
  set_tests_properties(after_crash_test_long PROPERTIES LABELS long
                                                        ENVIRONMENT KES_AFTER_CRASH_RUNS=25
                                                        TIMEOUT 1200)
  add_test(NAME soak_test_long COMMAND crash_test --gtest_filter=SoakTest.*)
  set_tests_properties(soak_test_long PROPERTIES LABELS soak ENVIRONMENT KES_SOAK_SECONDS=180
                                                 TIMEOUT 1200)
endif()
