// libFuzzer target: an index file image opened, walked, searched and
// changed (see index_fuzz_body.h). CI replays the corpus in
// fuzz/corpus/index_btree/ through tests/index/damaged_index_test.cc.
#include <cstddef>
#include <cstdint>

#include "index_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kes::fuzz::FuzzIndexFile(data, size)) __builtin_trap();
  return 0;
}
