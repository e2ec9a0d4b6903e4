// libFuzzer target: a memo file image opened with its data file, values
// read, rewritten, deleted and added along its blocks and free chain (see
// file_fuzz_bodies.h). CI replays fuzz/corpus/memo_file/ through
// tests/fuzz/file_corpus_test.cc.
#include <cstddef>
#include <cstdint>

#include "file_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kes::fuzz::FuzzMemoFile(data, size)) __builtin_trap();
  return 0;
}
