// libFuzzer target: the key builder and comparison over arbitrary key descriptions.
// The body lives in key_fuzz_bodies.h so that CI can replay the corpus
// (fuzz/corpus/key_builder/) without libFuzzer.
#include <cstddef>
#include <cstdint>

#include "key_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kes::fuzz::FuzzKeyBuilder(data, size)) __builtin_trap();
  return 0;
}
