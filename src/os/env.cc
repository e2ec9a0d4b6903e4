// Selection of the Env in use.
#include "os/env.h"

#include <atomic>

namespace kes {
namespace {
std::atomic<Env*> g_env{nullptr};
}  // namespace

Env* CurrentEnv() {
  Env* env = g_env.load(std::memory_order_acquire);
  return env != nullptr ? env : PosixEnv();
}

void SetEnvForTesting(Env* env) { g_env.store(env, std::memory_order_release); }

}  // namespace kes
