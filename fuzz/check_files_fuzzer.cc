// libFuzzer target: a data file, its memo file and an index, checked and
// repaired (see file_fuzz_bodies.h). CI replays fuzz/corpus/check_files/
// through tests/fuzz/file_corpus_test.cc.
#include <cstddef>
#include <cstdint>

#include "file_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kes::fuzz::FuzzCheckFiles(data, size)) __builtin_trap();
  return 0;
}
