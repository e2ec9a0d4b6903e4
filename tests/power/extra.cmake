# The long power-cut sweep (every write a cut point, four images each),
# registered with the other long runs:
#   cmake -S . -B build -DKES_LONG_TESTS=ON && ctest --test-dir build -L long
if(KES_LONG_TESTS)
  add_test(NAME power_test_long COMMAND power_test)
  set_tests_properties(power_test_long PROPERTIES LABELS long
                       ENVIRONMENT "KES_POWER_WRITE_STRIDE=1;KES_POWER_VARIANTS=4" TIMEOUT 3600)
endif()
