// Runs a test binary with its caches set from the environment, so that the
// same tests run with the caches on (the defaults: write-back inside an
// exclusive lock), off, tiny, writing every node through, or with the model
// tests' files opened denying writers (every call in a scope):
// KES_TEST_CACHE=off|tiny|writethrough|writeback|denywrite|denywrite_tiny.
// Linked into every test binary (not through the support library, which
// would drop an object that nothing calls).
#include "support/cache_mode.h"

#include <cstdlib>
#include <cstring>

#include "frame/vars.h"
#include "kesdb32.h"

namespace {

bool g_deny_write = false;

struct CacheMode {
  CacheMode() {
    const char* mode = std::getenv("KES_TEST_CACHE");
    if (mode == nullptr) return;
    auto set = [](int32_t number, uint32_t value) { (void)KesSetVar(&value, number); };
    if (std::strcmp(mode, "off") == 0) {
      set(VAR_NODE_CACHE_SIZE, 0);
      set(VAR_RECORD_CACHE_SIZE, 0);
    } else if (std::strcmp(mode, "tiny") == 0 || std::strcmp(mode, "denywrite_tiny") == 0) {
      set(VAR_NODE_CACHE_SIZE, 16 * 1024);
      set(VAR_RECORD_CACHE_SIZE, 96 * 1024);
    } else if (std::strcmp(mode, "writethrough") == 0) {
      set(VAR_WRITE_BACK, 0);
    } else if (std::strcmp(mode, "writeback") == 0) {
      set(VAR_WRITE_BACK, 1);  // the default now; kept so older recipes still say what they mean
    }
    g_deny_write = std::strncmp(mode, "denywrite", 9) == 0;
    // Tests that put the variables back put them back to these.
    kes::KeepVarsAsStartValuesForTesting();
  }
} g_cache_mode;

}  // namespace

namespace kes::testing {

uint32_t TestShareMode() {
  return g_deny_write ? KES_OPEN_SHARE_DENY_WRITE : KES_OPEN_SHARE_DENY_NONE;
}

}  // namespace kes::testing
