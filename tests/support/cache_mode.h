// The cache settings a test binary runs with (see cache_mode.cc).
#ifndef KESDB_TESTS_SUPPORT_CACHE_MODE_H_
#define KESDB_TESTS_SUPPORT_CACHE_MODE_H_

#include <cstdint>

namespace kes::testing {

// The share mode model tests open their files with: deny-none normally,
// deny-write under KES_TEST_CACHE=denywrite[_tiny], which puts every call
// in a scope and so through the caches.
uint32_t TestShareMode();

}  // namespace kes::testing

#endif  // KESDB_TESTS_SUPPORT_CACHE_MODE_H_
