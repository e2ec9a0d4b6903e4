// libFuzzer target: a data file image opened, its records read, rewritten,
// marked, added and withdrawn (see file_fuzz_bodies.h). CI replays the
// corpus in fuzz/corpus/data_file/ through tests/fuzz/file_corpus_test.cc.
#include <cstddef>
#include <cstdint>

#include "file_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kes::fuzz::FuzzDataFile(data, size)) __builtin_trap();
  return 0;
}
