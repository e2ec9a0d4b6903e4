// libFuzzer target: the kesdb tool's CSV parser and import (see
// csv_fuzz_body.h). CI replays fuzz/corpus/csv_import/ through
// tests/fuzz/file_corpus_test.cc.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "csv_fuzz_body.h"

// The tool keeps one iconv descriptor per conversion for the whole run, by
// design; they are never closed, which is not a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:iconv_open\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The import reports what it did on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kes::fuzz::FuzzCsvImport(data, size)) __builtin_trap();
  return 0;
}
