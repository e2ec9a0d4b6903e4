// A test directory in memory-backed files where the system has them
// (/dev/shm), else in the usual temporary directory. The thread tests race
// on locks, and every header write-back commits its file: on a disk those
// commits, not the locks, would set the pace.
#ifndef KESDB_TESTS_THREADS_MEMORY_DIR_H_
#define KESDB_TESTS_THREADS_MEMORY_DIR_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace kes::testing {

// Made before any thread of the test starts: it sets TMPDIR for a moment.
inline std::unique_ptr<TempDir> MakeMemoryTempDir() {
  constexpr const char* kMemoryDir = "/dev/shm";
  struct stat st;
  const bool usable =
      stat(kMemoryDir, &st) == 0 && S_ISDIR(st.st_mode) && access(kMemoryDir, W_OK) == 0;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_text = saved != nullptr ? saved : "";
  if (usable) setenv("TMPDIR", kMemoryDir, 1);
  auto dir = std::make_unique<TempDir>();
  if (saved != nullptr) {
    setenv("TMPDIR", saved_text.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return dir;
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_THREADS_MEMORY_DIR_H_
